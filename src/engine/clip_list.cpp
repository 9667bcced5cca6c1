/*
 * Builds the page's clip library from the clips folder and runs retention. list_clips_scan gathers
 * every entry whose name ends in ".mp4", keys it by write time, keeps the kListedClips newest,
 * enriches each through enrich_clip_entry_with, then deletes cache files whose stem is no kept
 * clip's thumb_key. clip_retention_pass deletes only files that pass is_own_clip_name and are
 * older than keep_days. ClipRetentionThread runs a pass at once and then once per period, until
 * its destructor sets stop_ under lock_ and wakes it.
 */
#include "engine/clip_list.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>


namespace fs = std::filesystem;
using namespace std::chrono;

namespace engine {

namespace {

// Pairs an entry with its write time in file-clock nanoseconds; the time is used only for
// ordering, before enrichment.
struct Listed {
  int64_t sort_key = 0;
  ClipEntry entry;
};

// symlink_status does not follow links, so a link to a folder is not a directory here.
bool is_directory_entry(const fs::directory_entry& e) {
  std::error_code ec;
  return e.symlink_status(ec).type() == fs::file_type::directory;
}

}  // namespace

// "a.mp4" passes; ".mp4" fails because its dot is first; "a.MP4" fails because the compare is
// case-sensitive.
bool is_listed_clip_name(const std::string& name) {
  auto dot = name.rfind('.');
  return dot != std::string::npos && dot != 0 && name.compare(dot + 1, std::string::npos, "mp4") == 0;
}

bool is_own_clip_name(const std::string& name) {
  static const std::string prefix = "BrivonClip_", suffix = ".mp4";
  return name.size() >= prefix.size() + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
         name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::vector<ClipEntry> list_clips_scan(const ClipFolders& folders) {
  const std::string& dir = folders.clips_dir;

  std::vector<Listed> listed;
  std::error_code ec;
  // An error opening or advancing the iterator ends the loop, so an unreadable folder lists
  // nothing.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& e = *it;
    std::string name = e.path().filename().string();
    if (!is_listed_clip_name(name)) continue;
    std::error_code tec;
    auto written = e.last_write_time(tec);
    // Without a write time there is no sort key, so the file is left out.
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
  // Newest first; stable_sort keeps directory order among equal times.
  std::stable_sort(listed.begin(), listed.end(),
                   [](const Listed& a, const Listed& b) { return a.sort_key > b.sort_key; });
  if (listed.size() > kListedClips) listed.resize(kListedClips);

  std::vector<ClipEntry> out;
  out.reserve(listed.size());
  // Enrichment comes after truncation, so FFmpeg runs for at most kListedClips files.
  for (auto& l : listed) out.push_back(enrich_clip_entry_with(folders.ffmpeg, folders.thumbs_dir, folders.links, std::move(l.entry)));

  // Cache files of clips that left the list (deleted, older than the 30, or changed size).
  std::set<std::string> keep;
  for (const auto& e : out) keep.insert(thumb_key(e.path));
  const std::string& thumbs = folders.thumbs_dir;
  if (!thumbs.empty()) {
    std::error_code tec;
    for (fs::directory_iterator it(thumbs, tec), end; !tec && it != end; it.increment(tec)) {
      std::string name = it->path().filename().string();
      auto dot = name.rfind('.');
      // The stem is the name up to the last dot, so "x-1234.jpg" and "x-1234.txt" both match the
      // key "x-1234".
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

void clip_retention_pass(const std::string& dir, uint32_t keep_days, system_clock::time_point now) {
  if (keep_days == 0) return;
  // Widened to int64 before multiplying: 7 days gives 604800 s, and the largest uint32 still fits.
  const auto limit = seconds(static_cast<int64_t>(keep_days) * 86400);
  // Converted to the file clock so it subtracts directly from last_write_time.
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

ClipRetentionThread::ClipRetentionThread(std::function<void()> pass, milliseconds period)
    : thread_([this, pass = std::move(pass), period] {
        for (;;) {
          pass();
          std::unique_lock l(lock_);
          passes_++;
          // The predicate form returns true once stop_ is set, even if it was set before the wait
          // began, and re-checks after spurious wakeups.
          if (wake_.wait_for(l, period, [&] { return stop_; })) return;
        }
      }) {}

ClipRetentionThread::~ClipRetentionThread() {
  {
    std::lock_guard l(lock_);
    // Set under lock_ so the thread cannot check stop_ and then miss the notification.
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

unsigned ClipRetentionThread::passes() const {
  std::lock_guard l(lock_);
  return passes_;
}

}  // namespace engine
