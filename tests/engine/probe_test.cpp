// The encoder probe: the real FFmpeg on a private Xvfb, and stand-in programs for the
// verdicts a machine without special hardware never shows.
#include "engine/probe.h"

#include <gtest/gtest.h>

#include "engine/encoders.h"
#include "engine/monitors.h"
#include "engine_test_support.h"
#include "platform/paths.h"

namespace engine {
namespace {

using namespace std::chrono_literals;

TEST(EncoderProbe, WithoutGpuEncodersEveryOtherFailsAndX264Passes) {
  fixtures::Xvfb x(640, 480);
  auto& log = engine_test::Log::get();
  const size_t mark = log.mark();
  const uint8_t found = probe_encoder("ffmpeg", platform::ScreenArea{0, 0, 640, 480}, kNoEncoder);
  EXPECT_EQ(found, kEncoderX264);
  EXPECT_EQ(log.lines_since(mark, "probar"),
            (std::vector<std::string>{
                "[ffmpeg] probar NVIDIA NVENC: falla", "[ffmpeg] probar AMD AMF: falla",
                "[ffmpeg] probar Intel Quick Sync: falla", "[ffmpeg] probar NVIDIA NVENC (vía RAM): falla",
                "[ffmpeg] probar Windows (Media Foundation): falla", "[ffmpeg] probar CPU (x264): OK"}));
  // The folder is private and gone afterwards.
  auto runtime = platform::runtime_dir();
  ASSERT_TRUE(runtime);
  EXPECT_EQ(probe_dir().rfind(runtime.value() + "/brivonclips-probe-", 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(probe_dir()));
}

TEST(EncoderProbe, OddSizedMonitorIsGrabbedAtAnEvenSize) {
  fixtures::Xvfb x(641, 481);  // x264 in 4:2:0 refuses odd sizes
  auto area = capture_area(enumerate_monitors(), 0);
  ASSERT_TRUE(area);
  EXPECT_EQ(area->width, 640);
  EXPECT_EQ(area->height, 480);
  EXPECT_EQ(probe_encoder("ffmpeg", area, 4), kEncoderX264);
}

TEST(EncoderProbe, MonitorOutsideTheScreenFailsEveryCandidate) {
  fixtures::Xvfb x(640, 480);
  auto& log = engine_test::Log::get();
  const size_t mark = log.mark();
  EXPECT_EQ(probe_encoder("ffmpeg", platform::ScreenArea{640, 0, 640, 480}, 3), kNoEncoder);
  EXPECT_EQ(log.lines_since(mark, "probar"),
            (std::vector<std::string>{"[ffmpeg] probar Windows (Media Foundation): falla",
                                      "[ffmpeg] probar CPU (x264): falla"}));
}

// A stand-in FFmpeg that notes its run, writes `segments` files with the probe's pattern (its
// last argument) and exits with `code`.
std::string fake_ffmpeg(const std::string& dir, int segments, int code) {
  return engine_test::write_program(dir, "fake-ffmpeg",
                                    "#!/usr/bin/python3\nimport sys\nopen('" + dir +
                                        "/ran', 'a').write('x')\n"
                                        "for i in range(" +
                                        std::to_string(segments) +
                                        "):\n    open(sys.argv[-1] % i, 'wb').close()\n"
                                        "sys.exit(" +
                                        std::to_string(code) + ")\n");
}

TEST(EncoderProbe, VerdictFromExitCodeAndSegmentCount) {
  struct Case {
    int segments, code;
    std::string verdict;
    uint8_t result;
  };
  const std::vector<Case> cases = {
      {1, 0, "falla (sin fotogramas clave: 1 segmento)", kNoEncoder},
      {0, 0, "falla (sin fotogramas clave: 0 segmento)", kNoEncoder},
      {2, 0, "OK", kEncoderX264},
      {3, 1, "falla", kNoEncoder},
  };
  auto& log = engine_test::Log::get();
  for (const auto& c : cases) {
    const std::string dir = fixtures::make_temp_dir("probe-verdict");
    const size_t mark = log.mark();
    EXPECT_EQ(probe_encoder(fake_ffmpeg(dir, c.segments, c.code), std::nullopt, 4), c.result);
    EXPECT_EQ(log.lines_since(mark, "probar"),
              std::vector<std::string>{"[ffmpeg] probar CPU (x264): " + c.verdict});
  }
}

TEST(EncoderProbe, NothingToTryOrNothingToRunLogsNothing) {
  const std::string dir = fixtures::make_temp_dir("probe-none");
  auto& log = engine_test::Log::get();
  const size_t mark = log.mark();
  // After the last encoder there is no candidate: no process at all.
  EXPECT_EQ(probe_encoder(fake_ffmpeg(dir, 3, 0), std::nullopt, kEncoderX264), kNoEncoder);
  EXPECT_FALSE(std::filesystem::exists(dir + "/ran"));
  // A program that cannot be started ends the probe at the first candidate.
  EXPECT_EQ(probe_encoder(dir + "/missing-ffmpeg", std::nullopt, kNoEncoder), kNoEncoder);
  EXPECT_TRUE(log.lines_since(mark).empty());
}

}  // namespace
}  // namespace engine
