#pragma once
// While recording runs: one FFmpeg process grabs the monitor and the mixed sound into the
// buffer of two-second segments. The run thread keeps it alive; the watchdog restarts a
// stalled one and keeps the buffer bounded.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/gain.h"
#include "engine/encoders.h"
#include "engine/engine.h"
#include "platform/monitors.h"
#include "platform/subprocess.h"

namespace engine {

inline constexpr uint32_t kStallLimitSecs = 15;

struct CaptureRunContext : CaptureSettings {
  std::string ffmpeg;
  std::string buffer_dir;
  uint8_t encoder = kNoEncoder;
  StopFlag stop;
  StopFlag reprobe;
  std::shared_ptr<StatusCell> status;
  std::shared_ptr<ChildSlot> child;
  std::shared_ptr<ChildSlot> probe_child;  // where the fallback probe keeps its FFmpeg
  std::shared_ptr<const audio::MicGain> mic_gain;  // the engine's, read by every mixer it starts
  // Taken to change segments a cut may be reading: the fallback's deletion, the repair of the
  // segment an ended FFmpeg left. None: nobody cuts (benchmarks).
  std::shared_ptr<std::mutex> clip_lock;
};

struct WatchdogContext {
  std::string buffer_dir;
  std::shared_ptr<StatusCell> status;  // where it counts the closed segments
  StopFlag stop;
  StopFlag reprobe;
  std::shared_ptr<ChildSlot> child;
  std::shared_ptr<std::mutex> clip_lock;
  std::shared_ptr<std::atomic<uint32_t>> clip_secs;
  std::shared_ptr<std::atomic<uint32_t>> plan_max_secs;
};

// Thread bodies; each returns soon after `stop` is set.
void capture_run_loop(CaptureRunContext ctx);
void capture_watchdog(WatchdogContext ctx);
// Logs every line of FFmpeg's error output; returns at its end or at a line that is not UTF-8.
void ffmpeg_stderr_reader(std::unique_ptr<platform::Pipe> err);

// The capture FFmpeg arguments (after the program) for the first segment index `start_number`;
// the output pattern is an explicit local file. A GPU encoder uses `render_node`.
// `sound_start_wall` is the wall-clock time, in microseconds since the epoch, that the first
// frame of the sound on standard input stands for: the picture's time stamps (wall clock) are
// shifted by it, so both streams share one time line.
std::vector<std::string> capture_args(const CaptureRunContext& ctx, uint64_t start_number,
                                      int64_t sound_start_wall,
                                      std::string_view render_node = kDefaultRenderNode);
// Segments the buffer keeps for the longest allowed clip of `max_secs`: one per 2 s, plus 3.
uint32_t segments_to_keep(uint32_t max_secs);
// A folder as the directory part of an FFmpeg output pattern ("%" doubled).
std::string pattern_dir(const std::string& dir);

}  // namespace engine
