// bench_capture [seconds=20] [WIDTHxHEIGHT=1280x720] [fps=30] [rounds=2]
//
// CPU seconds per wall second of the engine's whole capture (this process: run loop,
// watchdog, mixer, error reader; plus its FFmpeg) against a plain `ffmpeg -f x11grab` with the
// same video and sound encoding into the same kind of segments, on a private Xvfb. Runs on a
// still screen and on a moving one (ffplay showing a test pattern full screen). The X server
// and ffplay are reaped only at the end, so their CPU counts in neither figure.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/fake_app.h"
#include "engine/capture.h"
#include "engine/encoders.h"
#include "engine/engine.h"
#include "fixtures/fixtures.h"
#include "platform/monitors.h"
#include "support/bench_stats.h"

namespace {

using bench::Clock;
using bench::median;

double cpu_seconds(bool children = true) {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    if (who == RUSAGE_CHILDREN && !children) continue;
    rusage u{};
    getrusage(who, &u);
    total += u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
  }
  return total;
}

struct Config {
  int seconds = 20;
  int width = 1280, height = 720;
  uint32_t fps = 30;
  int rounds = 2;
};

// CPU per wall second of the engine recording for `seconds`; `own` gets this process's share.
double engine_run(const Config& c, const std::string& dir, double& own) {
  auto app = std::make_shared<testing_support::FakeApp>();
  auto* engine = &app->make_engine(dir + "/buffer", dir + "/clips", 30);
  engine->set_ffmpeg("ffmpeg");
  auto& s = app->raw_state().settings;
  s.fps = c.fps;
  s.quality = "high";
  s.system_audio = false;  // no sound server here: the mixer writes paced silence
  s.mic = false;
  engine->remember_encoder(0, engine::kEncoderX264);
  const double cpu0 = cpu_seconds(), self0 = cpu_seconds(false);
  const auto t0 = Clock::now();
  app->start_engine_now();
  std::this_thread::sleep_for(std::chrono::seconds(c.seconds));
  engine->engine_stop();
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  app->raw_state().engine.reset();  // joins the run and watchdog threads
  own = (cpu_seconds(false) - self0) / wall;
  return (cpu_seconds() - cpu0) / wall;
}

// CPU per wall second of a plain FFmpeg with the same input, encoders and muxer.
double plain_run(const Config& c, const std::string& dir) {
  std::filesystem::create_directories(dir);
  std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostats"};
  auto input = platform::screen_capture_input(platform::ScreenArea{0, 0, c.width, c.height}, c.fps, true);
  argv.insert(argv.end(), input.begin(), input.end());
  argv.insert(argv.end(), {"-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo", "-map", "0:v", "-map", "1:a"});
  auto enc = engine::encoder_args(engine::kEncoderX264, c.fps, engine::video_bitrate_kbps("high", c.fps));
  argv.insert(argv.end(), enc.begin(), enc.end());
  argv.insert(argv.end(), {"-c:a", "aac", "-b:a", "160k", "-t", std::to_string(c.seconds), "-f", "segment",
                           "-segment_time", "2", "-segment_format", "mpegts", "-reset_timestamps", "0",
                           dir + "/seg_%06d.ts"});
  const double cpu0 = cpu_seconds();
  const auto t0 = Clock::now();
  auto r = fixtures::run(argv, {}, std::chrono::seconds(c.seconds + 60));
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  if (r.status != 0) std::fprintf(stderr, "plain ffmpeg failed: %s\n", r.err.c_str());
  return (cpu_seconds() - cpu0) / wall;
}

void measure(const Config& c, const char* scene, const std::string& base) {
  std::vector<double> ours, plain, own;
  double o_self = 0;
  for (int i = 0; i < c.rounds; ++i) {
    // Alternate the order so that drift of the machine's load hits both sides alike.
    const std::string tag = std::string(scene) + "-" + std::to_string(i);
    if (i % 2 == 0) {
      ours.push_back(engine_run(c, base + "/engine-" + tag, o_self));
      plain.push_back(plain_run(c, base + "/plain-" + tag));
    } else {
      plain.push_back(plain_run(c, base + "/plain-" + tag));
      ours.push_back(engine_run(c, base + "/engine-" + tag, o_self));
    }
    own.push_back(o_self);
    std::printf("  %-6s round %d: engine %.3f (program %.3f)  plain %.3f  CPU s per s\n", scene, i + 1,
                ours.back(), own.back(), plain.back());
  }
  const double o = median(ours), p = median(plain);
  std::printf("%-6s %dx%d@%u: engine %.3f (program alone %.3f), plain ffmpeg %.3f CPU s per s; ratio %.3f\n",
              scene, c.width, c.height, c.fps, o, median(own), p, o / p);
}

}  // namespace

int main(int argc, char** argv) {
  Config c;
  if (argc > 1) c.seconds = std::max(4, std::atoi(argv[1]));
  if (argc > 2) std::sscanf(argv[2], "%dx%d", &c.width, &c.height);
  if (argc > 3) c.fps = static_cast<uint32_t>(std::max(1, std::atoi(argv[3])));
  if (argc > 4) c.rounds = std::max(1, std::atoi(argv[4]));

  fixtures::Xvfb x(c.width, c.height);
  const std::string base = fixtures::make_temp_dir("bench-capture");
  std::printf("capture cost, %d s per run, %d rounds, median\n", c.seconds, c.rounds);
  std::fflush(stdout);
  measure(c, "still", base);
  std::fflush(stdout);

  const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
  pid_t player = fixtures::start_background(
      {"ffplay", "-hide_banner", "-loglevel", "error", "-an", "-noborder", "-left", "0", "-top", "0", "-f",
       "lavfi", "-i", "testsrc2=size=" + size + ":rate=" + std::to_string(c.fps)},
      {"DISPLAY=" + x.display()});
  std::this_thread::sleep_for(std::chrono::seconds(2));
  measure(c, "moving", base);
  fixtures::stop_process(player);
  std::filesystem::remove_all(base);
  return 0;
}
