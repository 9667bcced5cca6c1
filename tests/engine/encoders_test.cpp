// The encoder table and its FFmpeg arguments, checked against the documented lists.
#include "engine/encoders.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace engine {
namespace {

using Args = std::vector<std::string>;

// F0 only tags the frames as limited-range BT.709. F1 first converts the range and matrix, changes
// the pixel format to nv12, and then tags.
const std::string F0 = "setparams=range=tv:colorspace=bt709:color_primaries=bt709:color_trc=bt709";
const std::string F1 = "scale=out_range=tv:out_color_matrix=bt709,format=nv12," + F0;

// The GOP value is twice the frame rate: 60 at 30 fps, 120 at 60 fps. A key frame is also forced
// every 2 seconds of time.
Args tail(const std::string& gop) {
  return {"-color_range", "tv",    "-colorspace", "bt709", "-color_primaries",  "bt709",
          "-color_trc",   "bt709", "-g",          gop,     "-force_key_frames", "expr:gte(t,n_forced*2)"};
}
// Concatenates the argument lists in order.
Args join(Args a, const Args& b, const Args& c = {}) {
  a.insert(a.end(), b.begin(), b.end());
  a.insert(a.end(), c.begin(), c.end());
  return a;
}

// The table is checked row by row, so its order is the order of preference. Ids 4, 6 and 255 have
// no entry and no display name.
TEST(EncoderTable, LinuxEncodersInOrderOfPreference) {
  struct Row {
    uint8_t id;
    std::string name, ffmpeg;
    EncoderDevice device;
  };
  const std::vector<Row> expected = {
      {0, "NVIDIA NVENC", "h264_nvenc", EncoderDevice::nvidia},
      {1, "VA-API (AMD / Intel)", "h264_vaapi", EncoderDevice::render_node},
      {2, "Intel Quick Sync", "h264_qsv", EncoderDevice::render_node},
      {3, "NVIDIA NVENC (vía RAM)", "h264_nvenc", EncoderDevice::nvidia},
      {5, "CPU (x264)", "libx264", EncoderDevice::none},
  };
  ASSERT_EQ(encoder_table().size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const auto& e = encoder_table()[i];
    EXPECT_EQ(e.id, expected[i].id);
    EXPECT_EQ(e.display_name, expected[i].name);
    EXPECT_EQ(e.ffmpeg_name, expected[i].ffmpeg);
    EXPECT_EQ(e.device, expected[i].device);
    EXPECT_EQ(encoder_display_name(e.id), expected[i].name);
    // The -c:v value in the arguments is the table's encoder.
    auto args = encoder_args(e.id, 30, 4000);
    auto cv = std::find(args.begin(), args.end(), "-c:v");
    ASSERT_NE(cv, args.end());
    EXPECT_EQ(*(cv + 1), e.ffmpeg_name);
  }
  for (uint8_t gone : {4, 6, 255}) EXPECT_FALSE(encoder_display_name(gone)) << int(gone);
}

// Across these cases, maxrate is kbps × 5 / 4 in integer arithmetic and bufsize is twice kbps:
// 4800 gives 6000 and 9600. Id 1 without a node uses renderD128.
TEST(EncoderArgs, FullListsPerEncoder) {
  struct Case {
    uint8_t id;
    uint32_t fps, kbps;
    std::string node;
    Args want;
  };
  const std::vector<Case> cases = {
      {0, 30, 4800, "",
       join({"-vf", F0, "-c:v", "h264_nvenc", "-preset", "p4", "-tune", "ll", "-rc", "vbr", "-b:v", "4800k",
             "-maxrate", "6000k", "-bufsize", "9600k"},
            tail("60"), {"-forced-idr", "1"})},
      // Frames uploaded from system memory to the render node's device.
      {1, 60, 12000, "/dev/dri/renderD129",
       join({"-vaapi_device", "/dev/dri/renderD129", "-vf", F1 + ",hwupload", "-c:v", "h264_vaapi",
             "-rc_mode", "VBR", "-b:v", "12000k", "-maxrate", "15000k", "-bufsize", "24000k"},
            tail("120"))},
      {1, 30, 4000, "",
       join({"-vaapi_device", "/dev/dri/renderD128", "-vf", F1 + ",hwupload", "-c:v", "h264_vaapi",
             "-rc_mode", "VBR", "-b:v", "4000k", "-maxrate", "5000k", "-bufsize", "8000k"},
            tail("60"))},
      {2, 30, 4000, "/dev/dri/renderD128",
       join({"-init_hw_device", "vaapi=va:/dev/dri/renderD128", "-init_hw_device", "qsv=qs@va",
             "-filter_hw_device", "qs", "-vf", F1 + ",hwupload=extra_hw_frames=64,format=qsv", "-c:v",
             "h264_qsv", "-preset", "veryfast", "-b:v", "4000k", "-maxrate", "5000k", "-bufsize", "8000k"},
            tail("60"), {"-forced_idr", "1"})},
      {3, 60, 8000, "",
       join({"-vf", F1, "-c:v", "h264_nvenc", "-preset", "p4", "-rc", "vbr", "-b:v", "8000k", "-maxrate",
             "10000k", "-bufsize", "16000k"},
            tail("120"), {"-forced-idr", "1"})},
      {5, 30, 4001, "",  // 5 × 4001 / 4 = 5001.25: the remainder is dropped
       join({"-vf", F1, "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-b:v", "4001k",
             "-maxrate", "5001k", "-bufsize", "8002k"},
            tail("60"))},
  };
  for (const auto& c : cases) {
    // An empty node calls the overload without one.
    auto got = c.node.empty() ? encoder_args(c.id, c.fps, c.kbps) : encoder_args(c.id, c.fps, c.kbps, c.node);
    EXPECT_EQ(got, c.want) << "id " << int(c.id);
  }
}

// Rates rise above 30 fps: medium gives 8000 at 60, and 4800 at 30 or 24. Names match with case:
// "Low" and "ultra" at 60 both give 12000, while "low" at 31 gives 5000. A frame rate of 0 gives
// the lower rate.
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
