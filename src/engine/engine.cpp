#include "engine/engine.h"

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>

#include "common/utf8.h"
#include "diag/log.h"
#include "engine/capture.h"
#include "engine/clip_output.h"
#include "engine/encoders.h"
#include "engine/monitors.h"
#include "engine/probe.h"
#include "engine/segments.h"
#include "platform/paths.h"
#include "settings/settings.h"

namespace engine {
namespace {

#ifdef _WIN32
constexpr const char* kBundledFfmpeg = "ffmpeg.exe";
#else
constexpr const char* kBundledFfmpeg = "ffmpeg";
#endif

// Ends the process in a slot and waits for it, under the slot's lock.
void end_process_in(ChildSlot& slot) {
  std::lock_guard lock(slot.lock);
  std::unique_ptr<platform::Child> child = std::move(slot.child);
  if (!child) return;
  child->kill();
  child->wait();
}

constexpr const char* kNoEncoderText =
    "No se pudo capturar la pantalla con ningún codificador. ¿Está instalado FFmpeg y existe ese monitor?";

bool is_set(const StopFlag& f) { return f->load(std::memory_order_relaxed); }

}  // namespace

std::string choose_ffmpeg_program() {
  if (const char* env = std::getenv("BRIVON_FFMPEG"); env && common::is_valid_utf8(env)) return env;
  auto dir = platform::resource_dir();
  if (dir.ok()) {
    std::error_code ec;
    std::filesystem::path beside = std::filesystem::path(dir.value()) / kBundledFfmpeg;
    if (std::filesystem::exists(std::filesystem::symlink_status(beside, ec))) return beside.string();
  }
  return "ffmpeg";
}

CaptureSettings capture_settings(const settings::Settings& s) {
  const auto monitors = enumerate_monitors();
  CaptureSettings p;
  p.monitor = choose_monitor(monitors, s.monitor_device, s.monitor);
  p.area = capture_area(monitors, p.monitor);
  p.fps = s.fps;
  p.bitrate_kbps = video_bitrate_kbps(s.quality, s.fps);
  p.show_cursor = s.show_cursor;
  p.system_audio = s.system_audio;
  p.mic = s.mic;
  p.mic_device = s.mic_device;
  return p;
}

Engine::Engine(std::string buffer_dir, std::string clips_dir, uint32_t clip_secs, EngineEvents* events)
    : events_(events),
      ffmpeg_(choose_ffmpeg_program()),
      buffer_dir_(std::move(buffer_dir)),
      clips_dir_(std::move(clips_dir)),
      clip_secs_(std::make_shared<std::atomic<uint32_t>>(clip_secs)),
      plan_max_secs_(std::make_shared<std::atomic<uint32_t>>(0)),
      mic_gain_(std::make_shared<audio::MicGain>()),
      status_(std::make_shared<StatusCell>()),
      child_(std::make_shared<ChildSlot>()),
      clip_lock_(std::make_shared<std::mutex>()),
      probe_child_(std::make_shared<ChildSlot>()),
      stop_(std::make_shared<std::atomic<bool>>(true)) {
  // A save's FFmpeg dies with the program, so a hidden temporary clip found now was left by a
  // program killed during a save. None of ours is being written while the clip lock is held.
  if (!clips_dir_.empty()) {
    starters_.spawn([clip_lock = clip_lock_, dir = clips_dir_] {
      std::lock_guard cuts(*clip_lock);
      remove_clip_temps(dir);
    });
  }
}

Engine::~Engine() {
  {
    std::lock_guard lock(stop_lock_);
    closing_ = true;
  }
  engine_stop();
  starters_.join_all();
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(threads_lock_);
    finished.swap(threads_);
  }
  for (auto& t : finished)
    if (t.joinable()) t.join();
}

void Engine::start_async(std::function<CaptureSettings()> plan) {
  starters_.spawn([this, plan = std::move(plan)] { engine_start(plan()); });
}

void Engine::engine_start(const CaptureSettings& plan) {
  if (events_) events_->start_requested();

  bool busy = false;
  {
    std::lock_guard lock(status_->lock);
    EngineStatus& st = status_->status;
    busy = st.running || st.starting;
    if (!busy) st.starting = true;
  }
  if (busy) {
    if (events_) events_->start_settled();
    return;
  }

  // The new stop flag goes in before the probe, so a stop during the probe cancels this start.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  bool closing;
  {
    std::lock_guard lock(stop_lock_);
    closing = closing_;
    if (!closing) stop_ = stop;
  }

  const std::optional<std::string> failure = closing ? std::nullopt : start_capture(plan, stop);
  {
    std::lock_guard lock(status_->lock);
    status_->status.starting = false;
    if (failure) status_->status.last_error = failure;
  }
  if (failure) diag::log_line("[app] no se pudo iniciar: " + *failure);
  if (events_) events_->start_settled();
}

// Everything of a start after its check: the probe, the buffer folder and the threads.
// Returns the failure text; nothing when it started or was cancelled by a stop.
std::optional<std::string> Engine::start_capture(const CaptureSettings& plan, const StopFlag& stop) {
  std::optional<uint8_t> encoder;
  {
    std::lock_guard lock(status_->lock);
    const EngineStatus& st = status_->status;
    if (st.encoder && *st.encoder != kNoEncoder && st.monitor == plan.monitor) encoder = st.encoder;
  }
  if (!encoder) {
    ProbeGuard guard{probe_child_, stop};
    const uint8_t found = probe_encoder(ffmpeg_, plan.area, kNoEncoder, &guard);
    if (is_set(stop)) return std::nullopt;
    if (found == kNoEncoder) return std::string(kNoEncoderText);
    encoder = found;
  }
  if (is_set(stop)) return std::nullopt;

  std::error_code ec;
  {
    // A cut of the recording before a pause may still be reading the old buffer.
    std::lock_guard cuts(*clip_lock_);
    std::filesystem::remove_all(buffer_dir_, ec);
    ec.clear();
    std::filesystem::create_directories(buffer_dir_, ec);
  }
  if (ec) return platform::os_error_text(ec.value());

  {
    // Checked and set under one hold of the status lock, which engine_stop takes after setting
    // the flag: either the stop sees `running` and clears it, or this sees the flag.
    std::lock_guard lock(status_->lock);
    if (is_set(stop)) return std::nullopt;
    EngineStatus& st = status_->status;
    st.running = true;
    st.monitor = plan.monitor;
    st.encoder = *encoder;
    st.started_at = std::chrono::steady_clock::now();
    st.closed_segments = 0;
    st.last_error.reset();
  }

  auto reprobe = std::make_shared<std::atomic<bool>>(false);
  CaptureRunContext run;
  run.ffmpeg = ffmpeg_;
  run.buffer_dir = buffer_dir_;
  static_cast<CaptureSettings&>(run) = plan;
  run.encoder = *encoder;
  run.stop = stop;
  run.reprobe = reprobe;
  run.status = status_;
  run.child = child_;
  run.probe_child = probe_child_;
  run.mic_gain = mic_gain_;
  run.clip_lock = clip_lock_;

  WatchdogContext dog;
  dog.buffer_dir = buffer_dir_;
  dog.status = status_;
  dog.stop = stop;
  dog.reprobe = reprobe;
  dog.child = child_;
  dog.clip_lock = clip_lock_;
  dog.clip_secs = clip_secs_;
  dog.plan_max_secs = plan_max_secs_;

  // The threads of earlier starts were told to stop (a start gets here only after the stop
  // that ended the previous one); collect them before adding the new pair.
  std::vector<std::thread> old;
  {
    std::lock_guard lock(threads_lock_);
    old.swap(threads_);
  }
  for (auto& t : old)
    if (t.joinable()) t.join();
  std::lock_guard lock(threads_lock_);
  threads_.emplace_back(capture_run_loop, std::move(run));
  threads_.emplace_back(capture_watchdog, std::move(dog));
  return std::nullopt;
}

void Engine::engine_stop() {
  {
    std::lock_guard lock(stop_lock_);
    stop_->store(true, std::memory_order_relaxed);
  }
  end_process_in(*child_);
  // A probe checks the flag under this slot's lock before it starts an FFmpeg, so after this
  // no probe of a stopped start can leave one behind.
  end_process_in(*probe_child_);
  {
    std::lock_guard lock(status_->lock);
    status_->status.running = false;
    status_->status.started_at.reset();
    status_->status.closed_segments = 0;
  }
  // What a paused streamer wanted hidden leaves the disk now, not at the next start. A start
  // that comes first empties the buffer itself, under the same lock.
  starters_.spawn([clip_lock = clip_lock_, status = status_, dir = buffer_dir_] {
    std::lock_guard cuts(*clip_lock);
    {
      std::lock_guard lock(status->lock);
      if (status->status.running || status->status.starting) return;
    }
    empty_buffer(dir);
  });
}

EngineStatus Engine::raw_status() const {
  std::lock_guard lock(status_->lock);
  return status_->status;
}

void Engine::remember_encoder(uint32_t monitor, uint8_t encoder) {
  std::lock_guard lock(status_->lock);
  status_->status.encoder = encoder;
  status_->status.monitor = monitor;
}

void Engine::edit_status_for_tests(const std::function<void(EngineStatus&)>& edit) {
  std::lock_guard lock(status_->lock);
  edit(status_->status);
}

bool Engine::is_running() const {
  std::lock_guard lock(status_->lock);
  return status_->status.running;
}

std::string Engine::clips_dir() const {
  std::lock_guard lock(clips_dir_lock_);
  return clips_dir_;
}

void Engine::set_clips_dir(const std::string& dir) {
  std::lock_guard lock(clips_dir_lock_);
  clips_dir_ = dir;
}

uint32_t Engine::clip_secs() const { return clip_secs_->load(std::memory_order_relaxed); }
void Engine::set_clip_secs(uint32_t secs) { clip_secs_->store(secs, std::memory_order_relaxed); }
uint32_t Engine::plan_max_secs() const { return plan_max_secs_->load(std::memory_order_relaxed); }
void Engine::set_plan_max_secs(uint32_t secs) { plan_max_secs_->store(secs, std::memory_order_relaxed); }

common::Result<ClipEntry> Engine::cut_clip(uint32_t secs) {
  return cut_clip(secs, std::chrono::duration_cast<std::chrono::milliseconds>(kCutTimeLimit), nullptr);
}

CutSource Engine::cut_source() const {
  CutSource source;
  source.ffmpeg = ffmpeg_;
  source.buffer_dir = buffer_dir_;
  source.clips_dir = clips_dir();
  source.clip_lock = clip_lock_.get();
  source.clip_secs = clip_secs();
  source.plan_max_secs = plan_max_secs();
  source.recording = [this] { return is_running(); };
  return source;
}

common::Result<ClipEntry> Engine::cut_clip(uint32_t secs, std::chrono::milliseconds time_limit, CutStats* stats) {
  return engine::cut_clip(cut_source(), secs, time_limit, stats);
}

std::optional<uint32_t> Engine::seconds_asked_when_short(const ClipEntry& clip, uint32_t requested_secs) const {
  const CutSource source = cut_source();
  if (!clip_shorter_than_asked(clip, source, requested_secs)) return std::nullopt;
  return clip_cut_seconds(requested_secs, source.clip_secs, source.plan_max_secs);
}

EngineSnapshot Engine::status() const {
  std::lock_guard lock(status_->lock);
  const EngineStatus& st = status_->status;
  const uint32_t clip = clip_secs_->load(std::memory_order_relaxed);
  const uint32_t plan = plan_max_secs_->load(std::memory_order_relaxed);
  EngineSnapshot s;
  if (st.started_at && st.running) {
    auto elapsed = std::chrono::steady_clock::now() - *st.started_at;
    if (elapsed.count() > 0)
      s.recording_secs =
          static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
  }
  s.max_secs = std::max(clip, plan);
  // What a save would take now: the closed segments, not the time since the start (the trim
  // keeps only enough for the clip length there was).
  if (st.running) s.buffered_secs = std::min<uint32_t>(s.max_secs, 2 * st.closed_segments);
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
