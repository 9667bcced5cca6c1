#pragma once
// The H.264 encoders in the probe's order of preference, and the FFmpeg video arguments of
// each, which the capture and the probe command lines insert as they are. The screen grab
// delivers frames in system memory on Linux; a GPU encoder gets them uploaded to its device.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

inline constexpr uint8_t kEncoderX264 = 5;
// Where a render node is looked for when none is named.
inline constexpr std::string_view kDefaultRenderNode = "/dev/dri/renderD128";

// The device an encoder needs; without it the encoder cannot work and is not probed.
enum class EncoderDevice { none, nvidia, render_node };

struct EncoderInfo {
  uint8_t id;                     // stable: stored by the engine and shown nowhere else
  std::string_view display_name;  // shown by get_status and in the engine's log lines
  std::string_view ffmpeg_name;   // the -c:v value
  EncoderDevice device;
  // The encoder part of the arguments. Placeholders, each a whole argument or part of one:
  // {tags} the colour tags filter, {cpu} the conversion to tagged NV12 in system memory,
  // {node} the render node, {X} {Y} {Z} bitrate, peak rate and buffer size.
  std::vector<std::string_view> part;
  std::string_view forced_idr;  // the option that makes forced key frames IDR; empty: none
};

// The table in order of preference (ids ascending; there is no id 4 on Linux).
const std::vector<EncoderInfo>& encoder_table();
const EncoderInfo* find_encoder(uint8_t id);
// Display name of an id; nothing for 255 or any unknown id.
std::optional<std::string_view> encoder_display_name(uint8_t id);

// The encoder part, the common tail (colour tags, a key frame every 2 s) and the forced-IDR
// pair for `id`. `bitrate_kbps` B gives "-b:v" B, "-maxrate" 5B/4, "-bufsize" 2B. An unknown
// id gives the x264 arguments.
std::vector<std::string> encoder_args(uint8_t id, uint32_t fps, uint32_t bitrate_kbps,
                                      std::string_view render_node = kDefaultRenderNode);

// Video bitrate from the settings `quality` and `fps`.
uint32_t video_bitrate_kbps(const std::string& quality, uint32_t fps);

}  // namespace engine
