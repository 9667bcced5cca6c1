#include "engine/capture.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "audio/mixer.h"
#include "common/utf8.h"
#include "diag/log.h"
#include "engine/encoders.h"
#include "engine/probe.h"
#include "engine/segment_scan.h"
#include "engine/segments.h"
#include "platform/paths.h"

namespace engine {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool stopped(const StopFlag& f) { return f->load(std::memory_order_relaxed); }

// Sleeps `total`, ending early when `stop` is set; returns whether it is set.
bool pause_unless_stopped(const StopFlag& stop, std::chrono::milliseconds total) {
  const auto end = Clock::now() + total;
  while (!stopped(stop)) {
    const auto left = end - Clock::now();
    if (left <= Clock::duration::zero()) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(left, std::chrono::milliseconds(50)));
  }
  return true;
}

std::string name_of(uint8_t id) {
  auto n = encoder_display_name(id);
  return n ? std::string(*n) : std::string("?");
}

uint64_t next_start_number(const std::string& dir) {
  auto segs = list_segments(dir, "seg_");
  return segs.empty() ? 0 : segs.back().index + 1;
}

// Holds the clip lock when there is one: whatever a cut is reading stays as it is.
std::unique_lock<std::mutex> hold_clips(const CaptureRunContext& ctx) {
  return ctx.clip_lock ? std::unique_lock(*ctx.clip_lock) : std::unique_lock<std::mutex>();
}

// The watchdog ended a stalled capture: probe the encoders after the current one. Segments of
// two encoders cannot be joined into one clip, so the buffer is emptied only when the encoder
// changes; with the same encoder the recording goes on where it was. The probe's FFmpeg sits
// in the probe slot, so a stop ends it at once.
void encoder_fallback(CaptureRunContext& ctx) {
  ProbeGuard guard{ctx.probe_child, ctx.stop};
  const uint8_t found = probe_encoder(ctx.ffmpeg, ctx.area, ctx.encoder, &guard);
  if (stopped(ctx.stop)) return;
  if (found == kNoEncoder) {
    diag::push_ffmpeg_line("no hay otro codificador; se sigue con " + name_of(ctx.encoder));
    return;
  }
  {
    auto clips = hold_clips(ctx);
    delete_segments(ctx.buffer_dir);
  }
  diag::push_ffmpeg_line("cambio de codificador: " + name_of(ctx.encoder) + " \u2192 " + name_of(found));
  ctx.encoder = found;
  std::lock_guard lock(ctx.status->lock);
  ctx.status->status.monitor = ctx.monitor;
  ctx.status->status.encoder = found;
}

// An FFmpeg that ended leaves its newest segment as it stood: empty, or cut off mid-packet
// when it was killed. Mended before a cut can join it; segments of earlier processes are
// whole already.
void repair_newest_segment(const CaptureRunContext& ctx, uint64_t first_index, bool killed) {
  auto clips = hold_clips(ctx);
  auto segs = list_segments(ctx.buffer_dir, "seg_");
  if (segs.empty() || segs.back().index < first_index) return;
  repair_segment(segs.back().path, killed);
}

}  // namespace

std::string pattern_dir(const std::string& dir) {
  std::string out;
  for (char c : dir) {
    out.push_back(c);
    if (c == '%') out.push_back('%');
  }
  return out;
}

uint32_t segments_to_keep(uint32_t max_secs) { return max_secs - max_secs / 2 + 3; }

namespace {

// Microseconds as decimal seconds, the form FFmpeg reads for a time offset.
std::string seconds_text(int64_t micros) {
  const bool negative = micros < 0;
  const uint64_t m = negative ? 0 - static_cast<uint64_t>(micros) : static_cast<uint64_t>(micros);
  char frac[8];
  std::snprintf(frac, sizeof frac, "%06llu", static_cast<unsigned long long>(m % 1000000));
  // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on a literal + a string.
  std::string text = negative ? "-" : "";
  text += std::to_string(m / 1000000);
  text += '.';
  text += frac;
  return text;
}

}  // namespace

std::vector<std::string> capture_args(const CaptureRunContext& ctx, uint64_t start_number,
                                      int64_t sound_start_wall, std::string_view render_node) {
  // The screen grab stamps its frames with the wall clock, the sound on standard input counts
  // from zero. Kept as they are (-copyts) and with the picture shifted back by the wall-clock
  // moment of the sound's first frame, a flash and a beep made together share a time stamp;
  // otherwise FFmpeg starts both at zero, and they differ by FFmpeg's own start-up time.
  //
  // The grabbed frames then go onto a constant-rate grid. FFmpeg would guess the grid's rate
  // from the first, unevenly spaced frames (often 29.97 for 30, which drifts a millisecond a
  // second behind the grab), so the output rate is named. And after any burst of frames (the
  // grab catches up after FFmpeg's start-up or a busy moment) FFmpeg keeps showing frames up to
  // 2.1 frame times after they were grabbed, for good: sound then runs 35-70 ms ahead of the
  // picture. A frame more than 0.8 frame time late is dropped instead (the one before it
  // stays on screen), which puts the grid back on the grab. (Duplicates start 0.5 frame early;
  // the gap between the two limits keeps the grab's jitter from toggling between them.)
  std::vector<std::string> a = {"-hide_banner",
                                "-loglevel",
                                "error",
                                "-nostats",
                                "-frame_drop_threshold",
                                "0.2",
                                "-copyts",
                                "-itsoffset",
                                seconds_text(-sound_start_wall)};
  auto input = platform::screen_capture_input(ctx.area, ctx.fps, ctx.show_cursor);
  a.insert(a.end(), input.begin(), input.end());
  a.insert(a.end(), {"-f", "f32le", "-ar", "48000", "-ac", "2", "-i", "pipe:0", "-map", "0:v", "-map", "1:a",
                     "-r", std::to_string(ctx.fps)});
  auto enc = encoder_args(ctx.encoder, ctx.fps, ctx.bitrate_kbps, render_node);
  a.insert(a.end(), enc.begin(), enc.end());
  a.insert(a.end(),
           {"-c:a", "aac", "-b:a", "160k", "-f", "segment", "-segment_time", "2", "-segment_format", "mpegts",
            "-reset_timestamps", "0", "-segment_start_number", std::to_string(start_number),
            "file:" + (fs::path(pattern_dir(ctx.buffer_dir)) / "seg_%06d.ts").string()});
  return a;
}

void ffmpeg_stderr_reader(std::unique_ptr<platform::Pipe> err) {
  if (!err) return;
  std::vector<char> buf(8192);
  std::string pending;
  bool logging = true;
  auto emit = [&logging](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!common::is_valid_utf8(line)) logging = false;
    if (logging) diag::push_ffmpeg_line(line);
  };
  // After a line that is not text nothing more is logged, but the pipe is still read to its
  // end: FFmpeg dies of SIGPIPE at its next error line when nobody reads its error output.
  for (;;) {
    const long n = err->read(buf.data(), buf.size());
    if (n <= 0) break;
    if (!logging) continue;
    pending.append(buf.data(), static_cast<size_t>(n));
    size_t start = 0;
    for (size_t lf; logging && (lf = pending.find('\n', start)) != std::string::npos; start = lf + 1)
      emit(pending.substr(start, lf - start));
    pending.erase(0, start);
  }
  if (logging && !pending.empty()) emit(pending);
  err->close();
}

void capture_run_loop(CaptureRunContext ctx) {
  while (!stopped(ctx.stop)) {
    if (ctx.reprobe->exchange(false)) {
      encoder_fallback(ctx);
      if (stopped(ctx.stop)) return;
    }

    // Private before FFmpeg writes the screen into it; the segments themselves are private too
    // (FFmpeg runs with umask 077), so a copy or a looser folder mode does not expose them.
    (void)platform::make_private_dir(ctx.buffer_dir);
    const uint64_t first_index = next_start_number(ctx.buffer_dir);
    const std::string render_node =
        probe_host_devices().render_node.value_or(std::string(kDefaultRenderNode));

    platform::SpawnOptions opt;
    opt.argv.push_back(ctx.ffmpeg);
    // One moment on both clocks: the sound's first frame on the mixer's, the same on the wall
    // clock for FFmpeg.
    const auto sound_start = audio::MixClock::now();
    const int64_t sound_start_wall = std::chrono::duration_cast<std::chrono::microseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count();
    auto args = capture_args(ctx, first_index, sound_start_wall, render_node);
    opt.argv.insert(opt.argv.end(), args.begin(), args.end());
    opt.pipe_stdin = true;
    opt.pipe_stderr = true;
    opt.private_files = true;

    std::unique_ptr<platform::Pipe> to_ffmpeg, from_ffmpeg;
    std::optional<std::string> spawn_error;
    {
      // Started under the slot's lock and only while the stop flag is clear: engine_stop sets
      // the flag before it takes this lock, so it either finds the process here or none starts.
      std::lock_guard lock(ctx.child->lock);
      if (stopped(ctx.stop)) return;
      auto child = platform::spawn(opt);
      if (child) {
        to_ffmpeg = child.value()->take_stdin();
        from_ffmpeg = child.value()->take_stderr();
        ctx.child->child = std::move(child.value());
      } else {
        spawn_error = child.error();
      }
    }
    if (spawn_error) {
      diag::push_ffmpeg_line("no se pudo lanzar ffmpeg: " + *spawn_error);
      if (pause_unless_stopped(ctx.stop, std::chrono::seconds(3))) return;
      continue;
    }

    auto mixer_stop = std::make_shared<std::atomic<bool>>(false);
    std::thread mixer(audio::audio_mixer_thread, std::move(to_ffmpeg), ctx.system_audio, ctx.mic,
                      ctx.mic_device, mixer_stop, ctx.mic_gain,
                      std::optional<audio::MixClock::time_point>(sound_start));
    std::thread reader(ffmpeg_stderr_reader, std::move(from_ffmpeg));

    std::optional<platform::ExitStatus> ended;
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      std::lock_guard lock(ctx.child->lock);
      if (!ctx.child->child) break;  // engine_stop took and ended it
      if (auto status = ctx.child->child->try_wait()) {
        diag::push_ffmpeg_line("ffmpeg terminó: " + status->text());
        ctx.child->child.reset();
        ended = status;
        break;
      }
      if (stopped(ctx.stop)) break;  // engine_stop is about to end it
    }
    mixer_stop->store(true, std::memory_order_relaxed);
    mixer.join();
    // The error output ends with the process: at once after an exit, or when engine_stop
    // ends a process that was left in the slot.
    reader.join();
    if (stopped(ctx.stop)) return;
    if (ended) repair_newest_segment(ctx, first_index, ended->signal.has_value());
    if (pause_unless_stopped(ctx.stop, std::chrono::seconds(2))) return;
  }
}

void capture_watchdog(WatchdogContext ctx) {
  if (stopped(ctx.stop)) return;
  auto last_change = Clock::now();
  // "No segment seen", as an index no buffer reaches. A plain value: GCC 12's optimiser takes an
  // optional compared after reset() for a read of an unset value.
  constexpr uint64_t kNoSegment = UINT64_MAX;
  uint64_t last_newest = kNoSegment;
  const auto limit = std::chrono::seconds(kStallLimitSecs);

  while (!pause_unless_stopped(ctx.stop, std::chrono::seconds(1))) {
    auto segs = list_segments(ctx.buffer_dir, "seg_");
    if (ctx.status) {
      // The newest segment is the one FFmpeg is writing.
      std::lock_guard lock(ctx.status->lock);
      ctx.status->status.closed_segments = segs.empty() ? 0 : static_cast<uint32_t>(segs.size() - 1);
    }
    bool stalled = false;
    if (!segs.empty()) {
      const uint64_t newest = segs.back().index;
      if (last_newest == newest) {
        stalled = Clock::now() - last_change > limit && !stopped(ctx.stop);
        if (stalled) {
          diag::push_ffmpeg_line("el segmento " + std::to_string(newest) + " lleva más de " +
                                 std::to_string(kStallLimitSecs) + " s sin cerrarse: reinicio la captura");
          ctx.reprobe->store(true);
          {
            std::lock_guard lock(ctx.child->lock);
            if (ctx.child->child) ctx.child->child->kill();
          }
          last_change = Clock::now();
          last_newest = kNoSegment;
        }
      } else {
        last_change = Clock::now();
        last_newest = newest;
      }
    } else if (last_newest != kNoSegment) {
      last_change = Clock::now();
      last_newest = kNoSegment;
    }
    if (stalled) continue;

    std::unique_lock clip(*ctx.clip_lock, std::try_to_lock);
    if (!clip.owns_lock()) continue;
    const uint32_t max_secs = std::max(ctx.clip_secs->load(std::memory_order_relaxed),
                                       ctx.plan_max_secs->load(std::memory_order_relaxed));
    const size_t keep = segments_to_keep(max_secs);
    segs = list_segments(ctx.buffer_dir, "seg_");
    for (size_t i = 0; i + keep < segs.size(); ++i) {
      std::error_code ec;
      fs::remove(segs[i].path, ec);
    }
  }
}

}  // namespace engine
