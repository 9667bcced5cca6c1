#pragma once
// The one recording engine: it owns the FFmpeg program, the buffer and clips folders, the clip
// length and plan limit, the status, the running capture process, the clip lock, and every
// thread of its starts. It reads no settings: the application hands it a CaptureSettings for
// each start, and hears back through EngineEvents.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/gain.h"
#include "common/result.h"
#include "common/thread_set.h"
#include "engine/clip_cut.h"
#include "platform/monitors.h"
#include "platform/subprocess.h"

namespace settings {
struct Settings;
}

namespace engine {

inline constexpr uint8_t kNoEncoder = 255;

// What a capture records, as read from the settings when the engine starts.
struct CaptureSettings {
  uint32_t monitor = 0;
  std::optional<platform::ScreenArea> area;  // the monitor's rectangle; none: the whole desktop
  uint32_t fps = 60;
  uint32_t bitrate_kbps = 12000;
  bool show_cursor = true;
  bool system_audio = true;
  bool mic = false;
  std::string mic_device;
};

// The capture plan for the settings as they are: the monitor chosen among those connected now.
CaptureSettings capture_settings(const settings::Settings& s);

struct EngineStatus {
  std::optional<std::string> last_error;
  std::optional<std::chrono::steady_clock::time_point> started_at;
  std::optional<uint8_t> encoder;  // with `monitor`: the monitor it was chosen for
  uint32_t monitor = 0;
  // Closed segments in the buffer as the watchdog last counted them: what a save can take.
  uint32_t closed_segments = 0;
  bool running = false;
  bool starting = false;
};

struct EngineSnapshot {
  bool running = false;
  bool starting = false;
  std::optional<std::string> encoder;  // display name
  uint64_t recording_secs = 0;
  uint32_t buffered_secs = 0;
  uint32_t max_secs = 0;
  std::optional<std::string> last_error;
};

// Pieces shared with the engine's capture threads; each lives behind its own shared handle.
struct StatusCell {
  std::mutex lock;
  EngineStatus status;
};
struct ChildSlot {
  std::mutex lock;
  std::unique_ptr<platform::Child> child;
};
using StopFlag = std::shared_ptr<std::atomic<bool>>;

// What the engine tells the rest of the program. Called from the engine's threads (or the
// caller's); implementations queue their work and never wait for the main loop.
class EngineEvents {
 public:
  virtual ~EngineEvents() = default;
  // A start was asked for: the page's status may change soon.
  virtual void start_requested() = 0;
  // A start attempt ended (recording or failed): the status and tray follow.
  virtual void start_settled() = 0;
};

class Engine {
 public:
  // Starts nothing and touches no file. `events` may be null; it must outlive the engine.
  Engine(std::string buffer_dir, std::string clips_dir, uint32_t clip_secs, EngineEvents* events = nullptr);
  ~Engine();  // stops recording and joins every thread of the engine
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // One start attempt: probe, buffer folder, capture threads. Returns when it has ended;
  // at once while another start runs or recording already runs.
  void engine_start(const CaptureSettings& plan);
  // The same on a thread of the engine's own; returns at once. `plan` is asked there (it looks
  // at the connected monitors), so the caller never waits for the display.
  void start_async(std::function<CaptureSettings()> plan);
  // Stops recording; returns when no FFmpeg of the engine (capture or probe) is alive. A start
  // that is still probing is cancelled. The buffer is emptied on a thread of the engine's own
  // once a cut that is running has finished (a stopped engine refuses new cuts), so what was
  // recorded leaves the disk at once without the caller waiting for that cut.
  void engine_stop();

  bool is_running() const;
  EngineSnapshot status() const;
  // Cuts the last `secs` seconds of the buffer into a clip (see clip_cut.h). Cuts run one at a
  // time: a second one waits for the first.
  common::Result<ClipEntry> cut_clip(uint32_t secs);
  common::Result<ClipEntry> cut_clip(uint32_t secs, std::chrono::milliseconds time_limit, CutStats* stats);
  // The seconds a request of `requested_secs` turns into under the engine's limits, when
  // `clip` holds less than that (see clip_shorter_than_asked); else nothing.
  std::optional<uint32_t> seconds_asked_when_short(const ClipEntry& clip, uint32_t requested_secs) const;
  // Holds off every cut, the buffer trim and a change of encoder while the hold lives, as a
  // running cut does. Tests stand for a long cut with it.
  [[nodiscard]] std::unique_lock<std::mutex> hold_cuts() const { return std::unique_lock(*clip_lock_); }

  std::string clips_dir() const;
  void set_clips_dir(const std::string& dir);
  uint32_t clip_secs() const;
  void set_clip_secs(uint32_t secs);
  // The longest clip the linked plan allows (0: no plan); the buffer keeps enough for it.
  uint32_t plan_max_secs() const;
  void set_plan_max_secs(uint32_t secs);
  // The microphone's gain in the recording's mix, in percent (above 200 counts as 200); a
  // change applies at once, also while recording runs.
  uint32_t mic_gain_percent() const { return mic_gain_->percent(); }
  void set_mic_gain_percent(uint32_t percent) { mic_gain_->set_percent(percent); }
  const std::string& ffmpeg() const { return ffmpeg_; }
  // Tests and benchmarks point the engine at another FFmpeg before its first start.
  void set_ffmpeg(std::string program) { ffmpeg_ = std::move(program); }
  const std::string& buffer_dir() const { return buffer_dir_; }
  // The status as it is now.
  EngineStatus raw_status() const;
  // An encoder known to capture `monitor`: the next start there skips the probe.
  void remember_encoder(uint32_t monitor, uint8_t encoder);
  // Tests and benchmarks: changes the status under its lock to stand for what a run would have
  // left (recording or starting without an FFmpeg, an error).
  void edit_status_for_tests(const std::function<void(EngineStatus&)>& edit);

 private:
  // What a cut reads of the engine now (folders, program, clip lock, limits, recording).
  CutSource cut_source() const;
  std::optional<std::string> start_capture(const CaptureSettings& plan, const StopFlag& stop);

  EngineEvents* events_;
  std::string ffmpeg_;
  const std::string buffer_dir_;

  mutable std::mutex clips_dir_lock_;
  std::string clips_dir_;  // under clips_dir_lock_

  std::shared_ptr<std::atomic<uint32_t>> clip_secs_;
  std::shared_ptr<std::atomic<uint32_t>> plan_max_secs_;
  std::shared_ptr<audio::MicGain> mic_gain_;
  std::shared_ptr<StatusCell> status_;
  std::shared_ptr<ChildSlot> child_;
  std::shared_ptr<std::mutex> clip_lock_;
  // The FFmpeg of a running encoder probe (of a start or of the run loop's fallback), so that
  // engine_stop can end it too. A probe starts no FFmpeg once its stop flag is set.
  std::shared_ptr<ChildSlot> probe_child_;

  std::mutex stop_lock_;
  StopFlag stop_;        // under stop_lock_; the flag of the latest start
  bool closing_ = false;  // under stop_lock_; set by the destructor: no start begins after it

  // Run and watchdog threads of the starts so far; a thread ends soon after its start's stop
  // flag is set. Joined by the next start and by the destructor.
  std::mutex threads_lock_;
  std::vector<std::thread> threads_;

  // Threads of start_async.
  common::ThreadSet starters_;
};

// The FFmpeg program: BRIVON_FFMPEG, else "ffmpeg" beside the executable, else "ffmpeg".
std::string choose_ffmpeg_program();
// The compact JSON object of get_status (keys in the fixed order).
std::string engine_snapshot_json(const EngineSnapshot& s);

}  // namespace engine
