#include "engine/engine.h"

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>

#include "engine/encoders.h"
#include "platform/paths.h"

namespace engine {
namespace {

#ifdef _WIN32
constexpr const char* kBundledFfmpeg = "ffmpeg.exe";
#else
constexpr const char* kBundledFfmpeg = "ffmpeg";
#endif

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    uint32_t cp = 0;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) { n = 1; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { n = 2; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { n = 3; cp = c & 0x07; }
    else return false;
    for (size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return false;
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

// Ends the process in a slot and waits for it, under the slot's lock.
void end_process_in(ChildSlot& slot) {
  std::lock_guard lock(slot.lock);
  std::unique_ptr<platform::Child> child = std::move(slot.child);
  if (!child) return;
  child->kill();
  child->wait();
}

}  // namespace

std::string choose_ffmpeg_program() {
  if (const char* env = std::getenv("BRIVON_FFMPEG"); env && valid_utf8(env)) return env;
  auto dir = platform::resource_dir();
  if (dir.ok()) {
    std::error_code ec;
    std::filesystem::path beside = std::filesystem::path(dir.value()) / kBundledFfmpeg;
    if (std::filesystem::exists(std::filesystem::symlink_status(beside, ec))) return beside.string();
  }
  return "ffmpeg";
}

std::shared_ptr<Engine> engine_new(const std::string& buffer_dir, const std::string& clips_dir,
                                   uint32_t clip_secs) {
  auto e = std::make_shared<Engine>();
  e->ffmpeg = choose_ffmpeg_program();
  e->buffer_dir = buffer_dir;
  e->clips_dir = clips_dir;
  e->clip_secs = std::make_shared<std::atomic<uint32_t>>(clip_secs);
  e->plan_max_secs = std::make_shared<std::atomic<uint32_t>>(0);
  e->status = std::make_shared<StatusCell>();
  e->child = std::make_shared<ChildSlot>();
  e->probe_child = std::make_shared<ChildSlot>();
  e->clip_lock = std::make_shared<std::mutex>();
  e->stop = std::make_shared<std::atomic<bool>>(true);
  return e;
}

Engine::~Engine() {
  if (stop) engine_stop(*this);
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(threads_lock);
    finished.swap(threads);
  }
  for (auto& t : finished)
    if (t.joinable()) t.join();
}

void engine_stop(Engine& e) {
  {
    std::lock_guard lock(e.stop_lock);
    e.stop->store(true, std::memory_order_relaxed);
  }
  end_process_in(*e.child);
  // A probe checks the flag under this slot's lock before it starts an FFmpeg, so after this
  // no probe of a stopped start can leave one behind.
  end_process_in(*e.probe_child);
  std::lock_guard lock(e.status->lock);
  e.status->status.running = false;
  e.status->status.started_at.reset();
}

bool engine_is_running(const Engine& e) {
  std::lock_guard lock(e.status->lock);
  return e.status->status.running;
}

std::string engine_clips_dir(const Engine& e) {
  std::lock_guard lock(e.clips_dir_lock);
  return e.clips_dir;
}

void engine_set_clips_dir(Engine& e, const std::string& dir) {
  std::lock_guard lock(e.clips_dir_lock);
  e.clips_dir = dir;
}

EngineSnapshot engine_status_snapshot(const Engine& e) {
  std::lock_guard lock(e.status->lock);
  const EngineStatus& st = e.status->status;
  const uint32_t clip = e.clip_secs->load(std::memory_order_relaxed);
  const uint32_t plan = e.plan_max_secs->load(std::memory_order_relaxed);
  EngineSnapshot s;
  if (st.started_at && st.running) {
    auto elapsed = std::chrono::steady_clock::now() - *st.started_at;
    if (elapsed.count() > 0)
      s.recording_secs = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
  }
  s.max_secs = std::max(clip, plan);
  s.buffered_secs = static_cast<uint32_t>(std::min<uint64_t>(s.max_secs, s.recording_secs));
  s.running = st.running;
  s.starting = st.starting;
  if (st.encoder)
    if (auto name = encoder_display_name(*st.encoder)) s.encoder = std::string(*name);
  s.last_error = st.last_error;
  return s;
}

std::string engine_snapshot_json(const EngineSnapshot& s) {
  nlohmann::ordered_json o;
  o["running"] = s.running;
  o["starting"] = s.starting;
  o["encoder"] = s.encoder ? nlohmann::ordered_json(*s.encoder) : nlohmann::ordered_json(nullptr);
  o["recording_secs"] = s.recording_secs;
  o["buffered_secs"] = s.buffered_secs;
  o["max_secs"] = s.max_secs;
  o["last_error"] = s.last_error ? nlohmann::ordered_json(*s.last_error) : nlohmann::ordered_json(nullptr);
  return o.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace engine
