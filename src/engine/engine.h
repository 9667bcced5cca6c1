#pragma once
// The one recording engine: FFmpeg program, buffer and clips folders, clip length and plan
// limit, status, the running capture process, the clip lock and the stop flag of the
// current start.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/subprocess.h"

namespace app {
class App;
}

namespace engine {

inline constexpr uint8_t kNoEncoder = 255;

struct EngineStatus {
  std::optional<std::string> last_error;
  std::optional<std::chrono::steady_clock::time_point> started_at;
  std::optional<uint8_t> encoder;  // with `monitor`: the monitor it was chosen for
  uint32_t monitor = 0;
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

// Pieces shared with the engine's threads; each lives behind its own shared handle.
struct StatusCell {
  std::mutex lock;
  EngineStatus status;
};
struct ChildSlot {
  std::mutex lock;
  std::unique_ptr<platform::Child> child;
};
using StopFlag = std::shared_ptr<std::atomic<bool>>;

struct Engine {
  std::string ffmpeg;
  std::string buffer_dir;

  mutable std::mutex clips_dir_lock;
  std::string clips_dir;  // under clips_dir_lock

  std::shared_ptr<std::atomic<uint32_t>> clip_secs;
  std::shared_ptr<std::atomic<uint32_t>> plan_max_secs;
  std::shared_ptr<StatusCell> status;
  std::shared_ptr<ChildSlot> child;
  std::shared_ptr<std::mutex> clip_lock;

  // The FFmpeg of a running encoder probe (of engine_start or of the run loop's fallback), so
  // that engine_stop can end it too. A probe starts no FFmpeg once its stop flag is set.
  std::shared_ptr<ChildSlot> probe_child;

  std::mutex stop_lock;
  StopFlag stop;  // under stop_lock; the flag of the latest start

  // Run and watchdog threads of the starts so far; a thread ends soon after its start's stop
  // flag is set. Joined by the next start and by the destructor.
  std::mutex threads_lock;
  std::vector<std::thread> threads;

  Engine() = default;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();  // stops recording and joins the engine's threads
};

// Builds the engine; starts nothing, touches no file. Chooses the FFmpeg program.
std::shared_ptr<Engine> engine_new(const std::string& buffer_dir, const std::string& clips_dir,
                                   uint32_t clip_secs);
// The FFmpeg program: BRIVON_FFMPEG, else "ffmpeg" beside the executable, else "ffmpeg".
std::string choose_ffmpeg_program();
// Runs engine_start on a thread of its own and returns at once.
void spawn_engine_start(std::shared_ptr<app::App> app);
void engine_start(app::App& app);
// Stops recording; returns when no FFmpeg of the engine (capture or probe) is alive. A start
// that is still probing is cancelled.
void engine_stop(Engine& engine);
bool engine_is_running(const Engine& engine);
std::string engine_clips_dir(const Engine& engine);
void engine_set_clips_dir(Engine& engine, const std::string& dir);
EngineSnapshot engine_status_snapshot(const Engine& engine);
// The compact JSON object of get_status (keys in the fixed order).
std::string engine_snapshot_json(const EngineSnapshot& s);

}  // namespace engine
