#include "engine/encoders.h"

namespace engine {
namespace {

constexpr std::string_view kTagsFilter =
    "setparams=range=tv:colorspace=bt709:color_primaries=bt709:color_trc=bt709";

// Frames of the screen grab reach FFmpeg already in system memory on X11, so the CPU path
// only converts them; the GPU download step of a desktop-duplication source has nothing to do.
std::string cpu_path_filter() {
  return "scale=out_range=tv:out_color_matrix=bt709,format=nv12," + std::string(kTagsFilter);
}

std::string quick_sync_filter() {
  return "hwmap=derive_device=qsv,format=qsv,vpp_qsv=format=nv12:out_range=tv:out_color_matrix=bt709:"
         "out_color_primaries=bt709:out_color_transfer=bt709," +
         std::string(kTagsFilter);
}

}  // namespace

const std::vector<EncoderInfo>& encoder_table() {
  static const std::vector<EncoderInfo> table = {
      {0, "NVIDIA NVENC", "h264_nvenc"},
      {1, "AMD AMF", "h264_amf"},
      {2, "Intel Quick Sync", "h264_qsv"},
      {3, "NVIDIA NVENC (vía RAM)", "h264_nvenc"},
      {4, "Windows (Media Foundation)", "h264_mf"},
      {5, "CPU (x264)", "libx264"},
  };
  return table;
}

std::optional<std::string_view> encoder_display_name(uint8_t id) {
  if (id >= kEncoderCount) return std::nullopt;
  return encoder_table()[id].display_name;
}

std::vector<std::string> encoder_args(uint8_t id, uint32_t fps, uint32_t bitrate_kbps) {
  const uint32_t b = bitrate_kbps;
  const std::string x = std::to_string(b) + "k";
  const std::string y = std::to_string(static_cast<uint64_t>(b) * 5 / 4) + "k";
  const std::string z = std::to_string(static_cast<uint64_t>(b) * 2) + "k";
  const std::string tags(kTagsFilter);

  std::vector<std::string> a;
  // clang-format off
  switch (id) {
    case 0:
      a = {"-vf", tags, "-c:v", "h264_nvenc", "-preset", "p4", "-tune", "ll", "-rc", "vbr",
           "-b:v", x, "-maxrate", y, "-bufsize", z};
      break;
    case 1:
      a = {"-vf", tags, "-c:v", "h264_amf", "-quality", "speed", "-rc", "vbr_peak",
           "-b:v", x, "-maxrate", y, "-bufsize", z};
      break;
    case 2:
      a = {"-vf", quick_sync_filter(), "-c:v", "h264_qsv", "-preset", "veryfast",
           "-b:v", x, "-maxrate", y, "-bufsize", z};
      break;
    case 3:
      a = {"-vf", cpu_path_filter(), "-c:v", "h264_nvenc", "-preset", "p4", "-rc", "vbr",
           "-b:v", x, "-maxrate", y, "-bufsize", z};
      break;
    case 4:
      a = {"-vf", cpu_path_filter(), "-c:v", "h264_mf", "-rate_control", "pc_vbr",
           "-b:v", x, "-maxrate", y};
      break;
    default:
      a = {"-vf", cpu_path_filter(), "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
           "-b:v", x, "-maxrate", y, "-bufsize", z};
      break;
  }
  const std::vector<std::string> tail = {
      "-color_range", "tv", "-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709",
      "-g", std::to_string(static_cast<uint64_t>(fps) * 2),
      "-force_key_frames", "expr:gte(t,n_forced*2)"};
  // clang-format on
  a.insert(a.end(), tail.begin(), tail.end());
  if (id == 0 || id == 3) a.insert(a.end(), {"-forced-idr", "1"});
  if (id == 1 || id == 2) a.insert(a.end(), {"-forced_idr", "1"});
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
