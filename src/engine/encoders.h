#pragma once
// The six H.264 encoders in the probe's order of preference, and the FFmpeg video arguments
// of each, which the capture and the probe command lines insert as they are.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

inline constexpr uint8_t kEncoderCount = 6;
inline constexpr uint8_t kEncoderX264 = 5;

struct EncoderInfo {
  uint8_t id;
  std::string_view display_name;  // shown by get_status and in the engine's log lines
  std::string_view ffmpeg_name;   // the -c:v value
};

// The table in id order (0 to 5).
const std::vector<EncoderInfo>& encoder_table();
// Display name of an id; nothing for 255 or any unknown id.
std::optional<std::string_view> encoder_display_name(uint8_t id);

// The encoder part, the common tail (colour tags, a key frame every 2 s) and the forced-IDR
// pair for `id` (0 to 5). `bitrate_kbps` B gives "-b:v" B, "-maxrate" 5B/4, "-bufsize" 2B.
std::vector<std::string> encoder_args(uint8_t id, uint32_t fps, uint32_t bitrate_kbps);

// Video bitrate from the settings `quality` and `fps`.
uint32_t video_bitrate_kbps(const std::string& quality, uint32_t fps);

}  // namespace engine
