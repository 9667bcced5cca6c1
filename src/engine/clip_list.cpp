#include "engine/clip_list.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include "app/app.h"
#include "engine/engine.h"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace engine {

namespace {

struct Listed {
  int64_t sort_key = 0;
  ClipEntry entry;
};

bool is_directory_entry(const fs::directory_entry& e) {
  std::error_code ec;
  return e.symlink_status(ec).type() == fs::file_type::directory;
}

}  // namespace

bool is_listed_clip_name(const std::string& name) {
  auto dot = name.rfind('.');
  return dot != std::string::npos && dot != 0 && name.compare(dot + 1, std::string::npos, "mp4") == 0;
}

bool is_own_clip_name(const std::string& name) {
  static const std::string prefix = "BrivonClip_", suffix = ".mp4";
  return name.size() >= prefix.size() + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
         name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::vector<ClipEntry> list_clips_scan(app::App& app) {
  app::AppState* state = app.state();
  if (!state || !state->engine) return {};
  const std::string dir = engine_clips_dir(*state->engine);

  std::vector<Listed> listed;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& e = *it;
    std::string name = e.path().filename().string();
    if (!is_listed_clip_name(name)) continue;
    std::error_code tec;
    auto written = e.last_write_time(tec);
    if (tec) continue;
    Listed l;
    l.sort_key = duration_cast<nanoseconds>(written.time_since_epoch()).count();
    l.entry.path = e.path().string();
    l.entry.file_name = name;
    l.entry.created_at = rfc3339_local(time_point_cast<system_clock::duration>(file_clock::to_sys(written)));
    std::error_code sec;
    if (e.is_regular_file(sec)) {
      auto size = e.file_size(sec);
      l.entry.size_bytes = sec ? 0 : size;
    }
    listed.push_back(std::move(l));
  }
  std::stable_sort(listed.begin(), listed.end(),
                   [](const Listed& a, const Listed& b) { return a.sort_key > b.sort_key; });
  if (listed.size() > kListedClips) listed.resize(kListedClips);

  std::vector<ClipEntry> out;
  out.reserve(listed.size());
  for (auto& l : listed) out.push_back(enrich_clip_entry(app, std::move(l.entry)));

  // Cache files of clips that left the list (deleted, older than the 30, or changed size).
  std::set<std::string> keep;
  for (const auto& e : out) keep.insert(thumb_key(e.path));
  const std::string thumbs = state->thumbs_dir;
  if (!thumbs.empty()) {
    std::error_code tec;
    for (fs::directory_iterator it(thumbs, tec), end; !tec && it != end; it.increment(tec)) {
      std::string name = it->path().filename().string();
      auto dot = name.rfind('.');
      std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
      if (keep.count(stem) || is_directory_entry(*it)) continue;
      std::error_code rec;
      fs::remove(it->path(), rec);
    }
  }
  return out;
}

std::string clip_list_json(const std::vector<ClipEntry>& entries) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& e : entries) arr.push_back(clip_entry_json(e));
  return json_text(arr);
}

void clip_retention_pass(app::App& app, system_clock::time_point now) {
  app::AppState* state = app.state();
  if (!state || !state->engine) return;
  uint32_t keep_days;
  {
    std::lock_guard lock(state->settings_lock);
    keep_days = state->settings.keep_days;
  }
  const std::string dir = engine_clips_dir(*state->engine);
  if (keep_days == 0) return;
  const auto limit = seconds(static_cast<int64_t>(keep_days) * 86400);
  const auto file_now = file_clock::from_sys(now);

  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_own_clip_name(it->path().filename().string()) || is_directory_entry(*it)) continue;
    std::error_code tec;
    auto written = it->last_write_time(tec);
    if (tec) continue;
    if (file_now - written > limit) {  // exactly the limit keeps it; a future time never deletes
      std::error_code rec;
      fs::remove(it->path(), rec);
    }
  }
}

ClipRetentionThread::ClipRetentionThread(std::weak_ptr<app::App> app, milliseconds period)
    : shared_(std::make_shared<Shared>()) {
  thread_ = std::thread([app = std::move(app), period, shared = shared_] {
    for (;;) {
      {
        auto a = app.lock();
        if (!a) return;
        clip_retention_pass(*a);
      }  // dropping `a` may end the application and this object's owner: only `shared` is used below
      std::unique_lock l(shared->lock);
      shared->passes++;
      if (shared->wake.wait_for(l, period, [&] { return shared->stop; })) return;
    }
  });
}

ClipRetentionThread::~ClipRetentionThread() {
  {
    std::lock_guard l(shared_->lock);
    shared_->stop = true;
  }
  shared_->wake.notify_all();
  // When the thread itself dropped the last handle to the application, this runs on it and
  // must not wait for itself.
  if (thread_.get_id() == std::this_thread::get_id())
    thread_.detach();
  else
    thread_.join();
}

unsigned ClipRetentionThread::passes() const {
  std::lock_guard l(shared_->lock);
  return shared_->passes;
}

}  // namespace engine
