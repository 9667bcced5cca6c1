#include "engine/encoders.h"

#include <algorithm>

namespace engine {
namespace {

constexpr std::string_view kTagsFilter =
    "setparams=range=tv:colorspace=bt709:color_primaries=bt709:color_trc=bt709";
// x11grab frames are bgr0 in system memory: converted to limited-range BT.709 NV12 here, then
// handed to the encoder as they are or uploaded to its device.
constexpr std::string_view kCpuFilter =
    "scale=out_range=tv:out_color_matrix=bt709,format=nv12,"
    "setparams=range=tv:colorspace=bt709:color_primaries=bt709:color_trc=bt709";

std::string fill(std::string_view pattern, std::string_view key, std::string_view value) {
  std::string out(pattern);
  for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + value.size()))
    out.replace(at, key.size(), value);
  return out;
}

}  // namespace

const std::vector<EncoderInfo>& encoder_table() {
  // clang-format off
  static const std::vector<EncoderInfo> table = {
      {0, "NVIDIA NVENC", "h264_nvenc", EncoderDevice::nvidia,
       {"-vf", "{tags}", "-c:v", "h264_nvenc", "-preset", "p4", "-tune", "ll", "-rc", "vbr",
        "-b:v", "{X}", "-maxrate", "{Y}", "-bufsize", "{Z}"},
       "-forced-idr"},
      // -vaapi_device is a global option: FFmpeg takes it wherever it stands, and it is also
      // the device hwupload uploads to.
      {1, "VA-API (AMD / Intel)", "h264_vaapi", EncoderDevice::render_node,
       {"-vaapi_device", "{node}", "-vf", "{cpu},hwupload", "-c:v", "h264_vaapi", "-rc_mode", "VBR",
        "-b:v", "{X}", "-maxrate", "{Y}", "-bufsize", "{Z}"},
       ""},
      // FFmpeg 5.1's vpp_qsv cannot set the output range or matrix, so the colour conversion
      // stays on the CPU and Quick Sync gets the finished NV12 frames.
      {2, "Intel Quick Sync", "h264_qsv", EncoderDevice::render_node,
       {"-init_hw_device", "vaapi=va:{node}", "-init_hw_device", "qsv=qs@va", "-filter_hw_device", "qs",
        "-vf", "{cpu},hwupload=extra_hw_frames=64,format=qsv", "-c:v", "h264_qsv", "-preset", "veryfast",
        "-b:v", "{X}", "-maxrate", "{Y}", "-bufsize", "{Z}"},
       "-forced_idr"},
      {3, "NVIDIA NVENC (vía RAM)", "h264_nvenc", EncoderDevice::nvidia,
       {"-vf", "{cpu}", "-c:v", "h264_nvenc", "-preset", "p4", "-rc", "vbr",
        "-b:v", "{X}", "-maxrate", "{Y}", "-bufsize", "{Z}"},
       "-forced-idr"},
      {kEncoderX264, "CPU (x264)", "libx264", EncoderDevice::none,
       {"-vf", "{cpu}", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
        "-b:v", "{X}", "-maxrate", "{Y}", "-bufsize", "{Z}"},
       ""},
  };
  // clang-format on
  return table;
}

const EncoderInfo* find_encoder(uint8_t id) {
  const auto& t = encoder_table();
  auto it = std::find_if(t.begin(), t.end(), [id](const EncoderInfo& e) { return e.id == id; });
  return it == t.end() ? nullptr : &*it;
}

std::optional<std::string_view> encoder_display_name(uint8_t id) {
  const EncoderInfo* e = find_encoder(id);
  if (!e) return std::nullopt;
  return e->display_name;
}

std::vector<std::string> encoder_args(uint8_t id, uint32_t fps, uint32_t bitrate_kbps,
                                      std::string_view render_node) {
  const uint64_t b = bitrate_kbps;
  const std::pair<std::string_view, std::string> values[] = {
      {"{tags}", std::string(kTagsFilter)},     {"{cpu}", std::string(kCpuFilter)},
      {"{node}", std::string(render_node)},     {"{X}", std::to_string(b) + "k"},
      {"{Y}", std::to_string(b * 5 / 4) + "k"}, {"{Z}", std::to_string(b * 2) + "k"},
  };
  const EncoderInfo* e = find_encoder(id);
  if (!e) e = find_encoder(kEncoderX264);

  std::vector<std::string> a;
  for (std::string_view pattern : e->part) {
    std::string arg(pattern);
    for (const auto& [key, value] : values) arg = fill(arg, key, value);
    a.push_back(std::move(arg));
  }
  // clang-format off
  const std::vector<std::string> tail = {
      "-color_range", "tv", "-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709",
      "-g", std::to_string(static_cast<uint64_t>(fps) * 2),
      "-force_key_frames", "expr:gte(t,n_forced*2)"};
  // clang-format on
  a.insert(a.end(), tail.begin(), tail.end());
  if (!e->forced_idr.empty()) a.insert(a.end(), {std::string(e->forced_idr), "1"});
  return a;
}

uint32_t video_bitrate_kbps(const std::string& quality, uint32_t fps) {
  uint32_t b = 12000;
  if (quality == "low")
    b = 5000;
  else if (quality == "medium")
    b = 8000;
  if (fps <= 30) b = b * 6 / 10;
  return b;
}

}  // namespace engine
