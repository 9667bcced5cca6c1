// The encoder table and its FFmpeg arguments, checked against the documented lists.
#include "engine/encoders.h"

#include <gtest/gtest.h>

namespace engine {
namespace {

using Args = std::vector<std::string>;

const std::string F0 = "setparams=range=tv:colorspace=bt709:color_primaries=bt709:color_trc=bt709";
const std::string F1 = "scale=out_range=tv:out_color_matrix=bt709,format=nv12," + F0;
const std::string F2 =
    "hwmap=derive_device=qsv,format=qsv,vpp_qsv=format=nv12:out_range=tv:out_color_matrix=bt709:"
    "out_color_primaries=bt709:out_color_transfer=bt709," +
    F0;

Args tail(const std::string& gop) {
  return {"-color_range", "tv",    "-colorspace", "bt709", "-color_primaries",  "bt709",
          "-color_trc",   "bt709", "-g",          gop,     "-force_key_frames", "expr:gte(t,n_forced*2)"};
}
Args join(Args a, const Args& b, const Args& c = {}) {
  a.insert(a.end(), b.begin(), b.end());
  a.insert(a.end(), c.begin(), c.end());
  return a;
}

TEST(EncoderTable, IdsNamesAndFfmpegEncoders) {
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"NVIDIA NVENC", "h264_nvenc"},
      {"AMD AMF", "h264_amf"},
      {"Intel Quick Sync", "h264_qsv"},
      {"NVIDIA NVENC (vía RAM)", "h264_nvenc"},
      {"Windows (Media Foundation)", "h264_mf"},
      {"CPU (x264)", "libx264"}};
  ASSERT_EQ(encoder_table().size(), expected.size());
  for (uint8_t id = 0; id < expected.size(); ++id) {
    EXPECT_EQ(encoder_table()[id].id, id);
    EXPECT_EQ(encoder_table()[id].display_name, expected[id].first);
    EXPECT_EQ(encoder_table()[id].ffmpeg_name, expected[id].second);
    EXPECT_EQ(encoder_display_name(id), expected[id].first);
  }
  EXPECT_FALSE(encoder_display_name(255));
  EXPECT_FALSE(encoder_display_name(6));
}

TEST(EncoderArgs, FullListsPerEncoder) {
  struct Case {
    uint8_t id;
    uint32_t fps, kbps;
    Args want;
  };
  const std::vector<Case> cases = {
      {0, 30, 4800,
       join({"-vf", F0, "-c:v", "h264_nvenc", "-preset", "p4", "-tune", "ll", "-rc", "vbr", "-b:v", "4800k",
             "-maxrate", "6000k", "-bufsize", "9600k"},
            tail("60"), {"-forced-idr", "1"})},
      {1, 60, 12000,
       join({"-vf", F0, "-c:v", "h264_amf", "-quality", "speed", "-rc", "vbr_peak", "-b:v", "12000k",
             "-maxrate", "15000k", "-bufsize", "24000k"},
            tail("120"), {"-forced_idr", "1"})},
      {2, 30, 4000,
       join({"-vf", F2, "-c:v", "h264_qsv", "-preset", "veryfast", "-b:v", "4000k", "-maxrate", "5000k",
             "-bufsize", "8000k"},
            tail("60"), {"-forced_idr", "1"})},
      {3, 60, 8000,
       join({"-vf", F1, "-c:v", "h264_nvenc", "-preset", "p4", "-rc", "vbr", "-b:v", "8000k", "-maxrate",
             "10000k", "-bufsize", "16000k"},
            tail("120"), {"-forced-idr", "1"})},
      {4, 60, 12000,
       join({"-vf", F1, "-c:v", "h264_mf", "-rate_control", "pc_vbr", "-b:v", "12000k", "-maxrate", "15000k"},
            tail("120"))},
      {5, 30, 4001,  // 5 × 4001 / 4 = 5001.25: the remainder is dropped
       join({"-vf", F1, "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-b:v", "4001k",
             "-maxrate", "5001k", "-bufsize", "8002k"},
            tail("60"))},
  };
  for (const auto& c : cases) EXPECT_EQ(encoder_args(c.id, c.fps, c.kbps), c.want) << "id " << int(c.id);
}

TEST(VideoBitrate, QualityAndFrameRate) {
  struct Case {
    std::string quality;
    uint32_t fps, want;
  };
  const std::vector<Case> cases = {{"medium", 60, 8000}, {"medium", 30, 4800}, {"medium", 24, 4800},
                                   {"high", 30, 7200},   {"low", 31, 5000},    {"low", 30, 3000},
                                   {"ultra", 60, 12000}, {"Low", 60, 12000},   {"high", 0, 7200}};
  for (const auto& c : cases)
    EXPECT_EQ(video_bitrate_kbps(c.quality, c.fps), c.want) << c.quality << " @ " << c.fps;
}

}  // namespace
}  // namespace engine
