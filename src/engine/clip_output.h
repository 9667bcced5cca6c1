#pragma once
// The clip file of a cut, from FFmpeg's output to the clips folder: written under a hidden
// temporary name, judged by what it holds (FFmpeg exits 0 after a trailer it could not write
// on a full disk, and its concat demuxer exits 0 after a segment it could not read), and only
// then given its clip name. A clip that fails the check never appears under a clip name.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace engine {

// FFmpeg's messages as text: invalid UTF-8 becomes U+FFFD, blanks at both ends removed.
std::string ffmpeg_message_text(const std::string& raw);

// FFmpeg arguments (after the program) that read every packet of `path` and report, on
// standard output, how far its time stamps reach; any damage makes FFmpeg fail.
std::vector<std::string> clip_check_args(const std::string& path);
// The time reached by a finished run's progress report ("out_time_us=…" then
// "progress=end"); nothing when the run did not get to its end.
std::optional<double> progress_end_secs(const std::string& progress);
// Seconds the clip at `path` lasts when it reads through cleanly; else the reason.
common::Result<double> measure_clip(const std::string& ffmpeg, const std::string& path,
                                    std::chrono::milliseconds time_limit);

// Temporary names: ".BrivonClip_….mp4.part" in the clips folder. A program killed during a
// save leaves one; removed once older than any cut can run.
bool is_clip_temp_name(const std::string& name);
void remove_stale_clip_temps(const std::filesystem::path& dir, std::chrono::seconds older_than);
// Creates a new empty temporary file for a clip of time `t`; its path, or the reason.
common::Result<std::filesystem::path> create_clip_temp(const std::filesystem::path& dir,
                                                       std::chrono::system_clock::time_point t);
// Gives the finished temporary file the first free clip name of time `t` (never replacing a
// clip, even one saved meanwhile); the name taken, or the reason.
common::Result<std::string> publish_clip(const std::filesystem::path& temp, const std::filesystem::path& dir,
                                         std::chrono::system_clock::time_point t);

}  // namespace engine
