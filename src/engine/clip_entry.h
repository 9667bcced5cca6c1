#pragma once
// One saved clip as the page sees it, and its completion with the measured duration, a
// cached JPEG thumbnail and the link of an uploaded copy.
#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/time_text.h"

namespace engine {

struct ClipEntry {
  std::string path;       // full path of the MP4 file (raw bytes; the JSON form repairs bad UTF-8)
  std::string file_name;  // with extension; the key of the uploads map
  uint32_t seconds = 0;   // nominal length of a fresh cut; 0 for a listed file
  uint64_t size_bytes = 0;
  std::string created_at;  // RFC 3339 local time with numeric offset
  std::optional<double> duration;
  std::optional<std::string> thumb;  // "data:image/jpeg;base64,..."
  std::optional<std::string> url;

  bool operator==(const ClipEntry&) const = default;
};

// The entry as one object, keys in declared order, absent values (and a non-finite
// duration) as null.
nlohmann::ordered_json clip_entry_json(const ClipEntry& entry);
// Compact text of a JSON value; invalid UTF-8 in file names becomes U+FFFD.
std::string json_text(const nlohmann::ordered_json& value);

using common::rfc3339_local;

// Where a clip's public link comes from (the service link's uploads map, keyed by file name).
using UploadLinks = std::function<std::optional<std::string>(const std::string& file_name)>;

// How long one thumbnail run may take before FFmpeg is killed: a hung FFmpeg must not hold
// the clip listing or a save for ever.
inline constexpr std::chrono::seconds kThumbnailTimeLimit{60};

// Cache key of a clip file: stem + "-" + current size in bytes (0 when it can't be read).
std::string thumb_key(const std::string& clip_path);

// Completes the entry: `duration`, `thumb` and `url`, each replaced; never fails. FFmpeg
// runs once per clip file and size; the result is cached in `thumbs_dir`.
ClipEntry enrich_clip_entry_with(const std::string& ffmpeg, const std::string& thumbs_dir,
                                 const UploadLinks& links, ClipEntry entry,
                                 std::chrono::milliseconds time_limit = kThumbnailTimeLimit);

// Duration from FFmpeg's input description: the first "Duration: hh:mm:ss.xx" value.
std::optional<double> parse_ffmpeg_duration(const std::string& stderr_text);
// The duration note's text: shortest round-trip decimal, never exponent form, no point
// when whole (30, 30.05).
std::string duration_note_text(double seconds);
// Strict decimal number ("30", "62.5", "-1"); no exponent, no inf/nan, no blanks.
std::optional<double> parse_decimal(const std::string& text);
// Standard Base64 (RFC 4648) with padding.
std::string base64_encode(const std::string& bytes);

}  // namespace engine
