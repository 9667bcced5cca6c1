#include "engine/engine.h"

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>

#include "app/app.h"
#include "common/utf8.h"
#include "diag/log.h"
#include "engine/capture.h"
#include "engine/encoders.h"
#include "engine/monitors.h"
#include "engine/probe.h"
#include "platform/paths.h"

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

// What engine_start reads from the settings, under their lock.
using StartPlan = CaptureSettings;

StartPlan read_start_plan(app::AppState& state) {
  std::lock_guard lock(state.settings_lock);
  const settings::Settings& s = state.settings;
  const auto monitors = enumerate_monitors();
  StartPlan p;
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

bool is_set(const StopFlag& f) { return f->load(std::memory_order_relaxed); }

// Everything of a start after its check: the probe, the buffer folder and the threads.
// Returns the failure text; nothing when it started or was cancelled by a stop.
std::optional<std::string> start_capture(Engine& e, const StartPlan& plan, const StopFlag& stop) {
  std::optional<uint8_t> encoder;
  {
    std::lock_guard lock(e.status->lock);
    const EngineStatus& st = e.status->status;
    if (st.encoder && *st.encoder != kNoEncoder && st.monitor == plan.monitor) encoder = st.encoder;
  }
  if (!encoder) {
    ProbeGuard guard{e.probe_child, stop};
    const uint8_t found = probe_encoder(e.ffmpeg, plan.area, kNoEncoder, &guard);
    if (is_set(stop)) return std::nullopt;
    if (found == kNoEncoder) return std::string(kNoEncoderText);
    encoder = found;
  }
  if (is_set(stop)) return std::nullopt;

  std::error_code ec;
  std::filesystem::remove_all(e.buffer_dir, ec);
  ec.clear();
  std::filesystem::create_directories(e.buffer_dir, ec);
  if (ec) return platform::os_error_text(ec.value());

  {
    // Checked and set under one hold of the status lock, which engine_stop takes after setting
    // the flag: either the stop sees `running` and clears it, or this sees the flag.
    std::lock_guard lock(e.status->lock);
    if (is_set(stop)) return std::nullopt;
    EngineStatus& st = e.status->status;
    st.running = true;
    st.monitor = plan.monitor;
    st.encoder = *encoder;
    st.started_at = std::chrono::steady_clock::now();
    st.last_error.reset();
  }

  auto reprobe = std::make_shared<std::atomic<bool>>(false);
  CaptureRunContext run;
  run.ffmpeg = e.ffmpeg;
  run.buffer_dir = e.buffer_dir;
  static_cast<CaptureSettings&>(run) = plan;
  run.encoder = *encoder;
  run.stop = stop;
  run.reprobe = reprobe;
  run.status = e.status;
  run.child = e.child;
  run.probe_child = e.probe_child;
  run.clip_lock = e.clip_lock;

  WatchdogContext dog;
  dog.buffer_dir = e.buffer_dir;
  dog.stop = stop;
  dog.reprobe = reprobe;
  dog.child = e.child;
  dog.clip_lock = e.clip_lock;
  dog.clip_secs = e.clip_secs;
  dog.plan_max_secs = e.plan_max_secs;

  // The threads of earlier starts were told to stop (a start gets here only after the stop
  // that ended the previous one); collect them before adding the new pair.
  std::vector<std::thread> old;
  {
    std::lock_guard lock(e.threads_lock);
    old.swap(e.threads);
  }
  for (auto& t : old)
    if (t.joinable()) t.join();
  std::lock_guard lock(e.threads_lock);
  e.threads.emplace_back(capture_run_loop, std::move(run));
  e.threads.emplace_back(capture_watchdog, std::move(dog));
  return std::nullopt;
}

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

void spawn_engine_start(std::shared_ptr<app::App> app) {
  std::thread([app = std::move(app)] { engine_start(*app); }).detach();
}

void engine_start(app::App& app) {
  app::AppState* state = app.state();
  if (!state || !state->engine) return;
  std::shared_ptr<Engine> engine = state->engine;
  Engine& e = *engine;

  const StartPlan plan = read_start_plan(*state);
  app.emit("status-changed", "null");

  bool busy = false;
  {
    std::lock_guard lock(e.status->lock);
    EngineStatus& st = e.status->status;
    busy = st.running || st.starting;
    if (!busy) st.starting = true;
  }
  if (busy) {
    app.refresh_tray();
    return;
  }

  // The new stop flag goes in before the probe, so a stop during the probe cancels this start.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(e.stop_lock);
    e.stop = stop;
  }

  const std::optional<std::string> failure = start_capture(e, plan, stop);
  {
    std::lock_guard lock(e.status->lock);
    e.status->status.starting = false;
    if (failure) e.status->status.last_error = failure;
  }
  if (failure) diag::log_line("[app] no se pudo iniciar: " + *failure);
  app.refresh_tray();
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
      s.recording_secs =
          static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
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
