#pragma once
// The clip file of a cut, from FFmpeg's output to the clips folder: written under a hidden
// temporary name, judged by what it holds (FFmpeg exits 0 after a trailer it could not write
// on a full disk, and its concat demuxer exits 0 after a segment it could not read), and only
// then given its clip name. A clip that fails the check never appears under a clip name.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace engine {

// FFmpeg's messages as text: invalid UTF-8 becomes U+FFFD, blanks at both ends removed.
std::string ffmpeg_message_text(const std::string& raw);

// Reads `len` bytes of a file at `offset`; fewer (or nothing) at its end or on an error.
using ReadAt = std::function<std::string(uint64_t offset, size_t len)>;
// Judges a finished MP4 by its top-level boxes without reading its pictures: one "ftyp" first,
// one "moov" holding an "mvhd", at least one "mdat", each box inside the file and their sizes
// (32- or 64-bit) adding up to exactly `file_size`. An FFmpeg that could not finish its
// trailer, or stopped writing early, leaves a file that fails here. The seconds the movie
// header gives; else the reason (the user's text).
common::Result<double> mp4_box_seconds(uint64_t file_size, const ReadAt& read);
// The same for the file at `path`.
common::Result<double> mp4_file_seconds(const std::string& path);

// Temporary names: ".BrivonClip_….mp4.part" in the clips folder. A program killed during a
// save leaves one. Only regular files of such a name are ever removed.
bool is_clip_temp_name(const std::string& name);
// Those older than any cut can run: another program sharing the folder may be writing a newer one.
void remove_stale_clip_temps(const std::filesystem::path& dir, std::chrono::seconds older_than);
// All of them, for when no cut of ours can be writing one (the program's start).
void remove_clip_temps(const std::filesystem::path& dir);
// Creates a new empty temporary file for a clip of time `t`; its path, or the reason.
common::Result<std::filesystem::path> create_clip_temp(const std::filesystem::path& dir,
                                                       std::chrono::system_clock::time_point t);
// Gives the finished temporary file the first free clip name of time `t` (never replacing a
// clip, even one saved meanwhile); the name taken, or the reason.
common::Result<std::string> publish_clip(const std::filesystem::path& temp, const std::filesystem::path& dir,
                                         std::chrono::system_clock::time_point t);

}  // namespace engine
