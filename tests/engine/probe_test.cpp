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

// No GPU here: every GPU encoder fails at once for want of its device, without a run.
TEST(EncoderProbe, WithoutGpuOnlyX264IsRunAndPasses) {
  // With no argument, probe_host_devices looks at this machine's real device nodes. The expected
  // log assumes there are none, so the test is skipped when any exists.
  const ProbeHost host = probe_host_devices();
  if (host.nvidia || host.render_node) GTEST_SKIP() << "this machine has a GPU device node";
  fixtures::Xvfb x(640, 480);
  auto& log = engine_test::Log::get();
  const size_t mark = log.mark();
  // kNoEncoder as the third argument starts from the first candidate, so all five are logged in id
  // order. Every GPU candidate fails on its missing device node without starting a process; only
  // x264 runs, and it passes.
  const uint8_t found = probe_encoder("ffmpeg", platform::ScreenArea{0, 0, 640, 480}, kNoEncoder);
  EXPECT_EQ(found, kEncoderX264);
  // The "probar" needle keeps just the verdict lines, one per candidate, and drops whatever else
  // the probe logged.
  EXPECT_EQ(
      log.lines_since(mark, "probar"),
      (std::vector<std::string>{"[ffmpeg] probar NVIDIA NVENC: falla (no hay /dev/nvidia0)",
                                "[ffmpeg] probar VA-API (AMD / Intel): falla (no hay /dev/dri/renderD*)",
                                "[ffmpeg] probar Intel Quick Sync: falla (no hay /dev/dri/renderD*)",
                                "[ffmpeg] probar NVIDIA NVENC (vía RAM): falla (no hay /dev/nvidia0)",
                                "[ffmpeg] probar CPU (x264): OK"}));
  // The folder is private and gone afterwards.
  auto runtime = platform::runtime_dir();
  ASSERT_TRUE(runtime);
  // The probe folder is named after brivonclips-probe- inside the runtime directory, and it must
  // no longer exist once probe_encoder returns.
  EXPECT_EQ(probe_dir().rfind(runtime.value() + "/brivonclips-probe-", 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(probe_dir()));
}

// capture_area rounds 641x481 down to 640x480. Passing 3 as the third argument leaves only x264 to
// try.
TEST(EncoderProbe, OddSizedMonitorIsGrabbedAtAnEvenSize) {
  fixtures::Xvfb x(641, 481);  // x264 in 4:2:0 refuses odd sizes
  auto area = capture_area(enumerate_monitors(), 0);
  ASSERT_TRUE(area);
  EXPECT_EQ(area->width, 640);
  EXPECT_EQ(area->height, 480);
  EXPECT_EQ(probe_encoder("ffmpeg", area, 3), kEncoderX264);
}

TEST(EncoderProbe, MonitorOutsideTheScreenFailsEveryCandidate) {
  fixtures::Xvfb x(640, 480);
  auto& log = engine_test::Log::get();
  const size_t mark = log.mark();
  // On a 640-wide screen, an area starting at x=640 lies wholly off screen. The x264 grab fails,
  // and since 3 is the starting point nothing else is tried.
  EXPECT_EQ(probe_encoder("ffmpeg", platform::ScreenArea{640, 0, 640, 480}, 3), kNoEncoder);
  EXPECT_EQ(log.lines_since(mark, "probar"), (std::vector<std::string>{"[ffmpeg] probar CPU (x264): falla"}));
}

// A stand-in FFmpeg that notes its run; asked for its encoders it lists `encoders`, otherwise
// it writes `segments` files with the probe's pattern (its last argument) and exits with `code`.
std::string fake_ffmpeg(const std::string& dir, int segments, int code,
                        const std::string& encoders = "libx264") {
  // Each run of the script appends one 'x' to dir/ran. For -encoders it prints a header, then one
  // line per name with the flag column. Otherwise it strips "file:" from its last argument, uses
  // that as a %-pattern filled with indexes 0..segments-1, creates those empty files and exits
  // with `code`.
  return engine_test::write_program(dir, "fake-ffmpeg",
                                    "#!/usr/bin/python3\nimport sys\nopen('" + dir +
                                        "/ran', 'a').write('x')\n"
                                        "if '-encoders' in sys.argv:\n"
                                        "    print('Encoders:\\n V..... = Video\\n ------')\n"
                                        "    for name in '" +
                                        encoders +
                                        "'.split():\n        print(' V....D %-20s some encoder' % name)\n"
                                        "    sys.exit(0)\n"
                                        "pattern = sys.argv[-1].removeprefix('file:')\n"
                                        "for i in range(" +
                                        std::to_string(segments) +
                                        "):\n    open(pattern % i, 'wb').close()\nsys.exit(" +
                                        std::to_string(code) + ")\n");
}

// The length of the ran file equals the number of times the fake program was started.
int runs(const std::string& dir) { return static_cast<int>(fixtures::read_file(dir + "/ran").size()); }

// Exit 0 with at least two segments is "OK". Fewer segments are taken as missing key frames, and
// the count is logged. A nonzero exit is a plain failure even with three segments. With no area
// given, the candidate is still run.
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
    EXPECT_EQ(probe_encoder(fake_ffmpeg(dir, c.segments, c.code), std::nullopt, 3), c.result);
    EXPECT_EQ(log.lines_since(mark, "probar"),
              std::vector<std::string>{"[ffmpeg] probar CPU (x264): " + c.verdict});
    EXPECT_EQ(runs(dir), 2);  // the encoder list, then the candidate
  }
}

// The listed encoders lack libx264, so the candidate is refused after the single listing run and
// never started.
TEST(EncoderProbe, AnEncoderTheBuildLacksIsNotRun) {
  const std::string dir = fixtures::make_temp_dir("probe-build");
  auto& log = engine_test::Log::get();
  const size_t mark = log.mark();
  EXPECT_EQ(probe_encoder(fake_ffmpeg(dir, 2, 0, "h264_nvenc libx265"), std::nullopt, 3), kNoEncoder);
  EXPECT_EQ(log.lines_since(mark, "probar"),
            std::vector<std::string>{"[ffmpeg] probar CPU (x264): falla (este FFmpeg no tiene libx264)"});
  EXPECT_EQ(runs(dir), 1);
}

TEST(EncoderProbe, NothingToTryOrNothingToRunLogsNothing) {
  const std::string dir = fixtures::make_temp_dir("probe-none");
  auto& log = engine_test::Log::get();
  const size_t mark = log.mark();
  // After the last encoder there is no candidate: no process at all.
  EXPECT_EQ(probe_encoder(fake_ffmpeg(dir, 3, 0), std::nullopt, kEncoderX264), kNoEncoder);
  EXPECT_FALSE(std::filesystem::exists(dir + "/ran"));
  // A program that cannot be started ends the probe before the first candidate.
  EXPECT_EQ(probe_encoder(dir + "/missing-ffmpeg", std::nullopt, kNoEncoder), kNoEncoder);
  EXPECT_TRUE(log.lines_since(mark).empty());
}

// probe_host_devices(dev) checks nodes under the given root. dri/card0 is ignored. Among the
// render nodes, renderD128 is chosen even though "renderD1000" comes first in name order, so the
// choice goes by number, not by text.
TEST(EncoderSkipping, DeviceNodesAndBuild) {
  const std::string dev = fixtures::make_temp_dir("probe-dev");
  EXPECT_FALSE(probe_host_devices(dev).nvidia);
  EXPECT_FALSE(probe_host_devices(dev).render_node);
  std::filesystem::create_directories(dev + "/dri");
  for (const char* node : {"nvidia0", "dri/card0", "dri/renderD1000", "dri/renderD129", "dri/renderD128"})
    fixtures::write_file(dev + "/" + node, "");
  const ProbeHost found = probe_host_devices(dev);
  EXPECT_TRUE(found.nvidia);
  EXPECT_EQ(found.render_node, dev + "/dri/renderD128");

  // Debian's own FFmpeg lists the Linux encoders and not the Windows ones.
  auto listed = fixtures::run({"ffmpeg", "-hide_banner", "-encoders"});
  // Only encoder names are kept: the flag column and the separator line are dropped. Text with no
  // listing gives no set at all.
  auto names = parse_encoder_list(listed.out);
  ASSERT_TRUE(names);
  for (const char* n : {"libx264", "h264_nvenc", "h264_vaapi"}) EXPECT_TRUE(names->count(n)) << n;
  for (const char* n : {"h264_amf", "h264_mf", "V....D", "------"}) EXPECT_FALSE(names->count(n)) << n;
  EXPECT_FALSE(parse_encoder_list("Unrecognized option 'encoders'.\n"));

  // A default ProbeHost has no device nodes and no encoder set, so only device checks apply. In
  // gpu_old_ffmpeg the set lacks h264_vaapi, which refuses id 1 but still allows id 3, whose
  // h264_nvenc is listed.
  const ProbeHost none;
  ProbeHost gpu;
  gpu.nvidia = true;
  gpu.render_node = "/dev/dri/renderD128";
  ProbeHost gpu_old_ffmpeg = gpu;
  gpu_old_ffmpeg.ffmpeg_encoders = std::set<std::string>{"libx264", "h264_nvenc"};
  struct Case {
    const ProbeHost& host;
    uint8_t id;
    std::optional<std::string> why;
  };
  const std::vector<Case> cases = {
      {none, 0, "no hay /dev/nvidia0"},
      {none, 1, "no hay /dev/dri/renderD*"},
      {none, 2, "no hay /dev/dri/renderD*"},
      {none, 3, "no hay /dev/nvidia0"},
      {none, kEncoderX264, std::nullopt},
      {gpu, 0, std::nullopt},
      {gpu, 1, std::nullopt},
      {gpu, 2, std::nullopt},
      {gpu_old_ffmpeg, 1, "este FFmpeg no tiene h264_vaapi"},
      {gpu_old_ffmpeg, 3, std::nullopt},
  };
  // find_encoder is dereferenced directly, so every id in the cases must name a known encoder.
  for (const auto& c : cases) EXPECT_EQ(encoder_unusable(*find_encoder(c.id), c.host), c.why) << int(c.id);
}

TEST(EncoderProbe, StaleProbeFoldersOfEndedProcessesGo) {
  const std::string runtime = fixtures::make_temp_dir("probe-stale");
  // The id of a process that has ended, and of one that runs (this test).
  auto ended = fixtures::run({"sh", "-c", "echo $$"});
  // The shell has exited by the time run returns, so its $$ names an ended process.
  const std::string gone = runtime + "/brivonclips-probe-" + std::to_string(std::stoul(ended.out));
  // The parent of this test process is still running, so its folder must stay.
  const std::string alive = runtime + "/brivonclips-probe-" + std::to_string(getppid());
  const std::string other = runtime + "/brivonclips-probe-x1";
  for (const auto& d : {gone, alive, other}) std::filesystem::create_directories(d + "/inner");
  // Only folders whose numeric suffix names an ended process are removed, together with their
  // contents. A non-numeric suffix such as x1 is left alone.
  remove_stale_probe_dirs(runtime);
  EXPECT_FALSE(std::filesystem::exists(gone));
  EXPECT_TRUE(std::filesystem::exists(alive));
  EXPECT_TRUE(std::filesystem::exists(other));
}

}  // namespace
}  // namespace engine
