#pragma once
// The clip cut: the newest closed segments of the rolling buffer, joined by FFmpeg's concat
// demuxer with stream copy into one MP4 in the clips folder. Segments that FFmpeg could not
// finish are left out (empty) or joined up to their last whole packet (cut off), and the clip
// is judged by what it holds before it gets its name.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/result.h"
#include "engine/clip_entry.h"

namespace engine {

// How long the cut's FFmpeg may run. Stream copy of the longest clip takes seconds; a hung
// FFmpeg would otherwise hold the clip lock (every later save, the buffer trim) for ever.
inline constexpr std::chrono::seconds kCutTimeLimit{120};
// How long the cut waits for the open segment to close.
inline constexpr std::chrono::seconds kOpenSegmentWait{5};

// Where the time of one cut went (for the save benchmark and diagnostics).
struct CutStats {
  std::chrono::milliseconds wait{0};    // waiting for the open segment to close
  std::chrono::milliseconds ffmpeg{0};  // the FFmpeg run
  std::chrono::milliseconds check{0};   // checking the written clip
};

// What a cut reads of the engine: its folders and program, its clip lock and limits, and
// whether it records right now (asked under the clip lock).
struct CutSource {
  std::string ffmpeg = "ffmpeg";
  std::string buffer_dir;
  std::string clips_dir;
  std::mutex* clip_lock = nullptr;  // held for the whole cut; the buffer trim takes it too
  uint32_t clip_secs = 30;
  uint32_t plan_max_secs = 0;
  std::function<bool()> recording;  // none: recording
};

// Cuts the last `requested_secs` seconds (at least 5, at most the larger of clip_secs and
// plan_max_secs) into a new clip. Holds the clip lock throughout. The error is the user's text.
// The entry's `seconds` is what the clip really lasts (whole seconds, rounded): less than
// asked when the buffer is younger than the request or has a hole (see clip_shorter_than_asked).
common::Result<ClipEntry> cut_clip(const CutSource& source, uint32_t requested_secs);
common::Result<ClipEntry> cut_clip(const CutSource& source, uint32_t requested_secs,
                                   std::chrono::milliseconds time_limit, CutStats* stats = nullptr);

// The seconds a request turns into: 5 below 5, else at most max(clip_secs, plan_max_secs).
uint32_t clip_cut_seconds(uint32_t requested_secs, uint32_t clip_secs, uint32_t plan_max_secs);

// Whether a fresh clip holds less than the cut was asked for, by more than a second of slack.
// `requested_secs` as given to cut_clip, with the source's limits.
bool clip_shorter_than_asked(const ClipEntry& clip, const CutSource& source, uint32_t requested_secs);

// One line of the concat list: file 'file:<path with ' as '\''>' and a line feed. Inside the
// quotes every other byte, a backslash too, stands for itself; the "file:" protocol keeps
// FFmpeg from reading the path as a URL or another protocol.
std::string concat_line(const std::string& segment_path);

// "BrivonClip_%Y-%m-%d_%H-%M-%S.mp4" for the local time `t`; with `n` > 1 the name gets
// "-n" before the extension (a second clip in the same second).
std::string clip_file_name(std::chrono::system_clock::time_point t, unsigned n = 1);

// The cut's FFmpeg arguments after the program name (both paths as explicit local files).
std::vector<std::string> cut_ffmpeg_args(const std::string& concat_path, const std::string& out_path);

}  // namespace engine
