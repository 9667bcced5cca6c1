// bench_save [runs=5] [WIDTHxHEIGHT=1920x1080] [fps=30] [bitrate=4800k]
//
// Save latency: the time from the save request (the cut_clip call) to the finished MP4, for
// 10, 30 and 60 s clips, against a plain `ffmpeg -f concat -safe 0 -i list -c copy` of the same
// segments run right after each cut. The buffer is live: one FFmpeg writes a backlog of
// segments and then goes on at the clock's pace, so every cut waits for the open segment.
// Prints medians of the whole request, of its wait for the open segment, of the part after
// the segment closed, of the plain join, and the ratios (goal: after-close within 1.15× plain).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/clip_media.h"
#include "engine/clip_cut.h"
#include "engine/engine.h"
#include "fixtures/fixtures.h"
#include "platform/subprocess.h"
#include "support/bench_stats.h"

namespace fs = std::filesystem;
using bench::Clock;
using bench::median;
using bench::ms_since;

namespace {}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  std::string size = argc > 2 ? argv[2] : "1920x1080";
  int fps = argc > 3 ? std::atoi(argv[3]) : 30;
  std::string bitrate = argc > 4 ? argv[4] : "4800k";

  std::string root = fixtures::make_temp_dir("bench-save");
  std::string buffer = root + "/buffer", clips = root + "/clips";
  std::printf("save latency: %s@%d %s, %d runs per length, buffer %s\n", size.c_str(), fps, bitrate.c_str(),
              runs, buffer.c_str());
  std::fflush(stdout);

  clips_test::LiveWriter writer(buffer, 32, size, fps, bitrate);  // 64 s at once, then live
  if (!writer.wait_live(1)) {
    std::fprintf(stderr, "the live writer produced no segment\n");
    return 1;
  }
  std::mutex clip_lock;
  engine::CutSource source;
  source.buffer_dir = buffer;
  source.clips_dir = clips;
  source.clip_secs = 60;
  source.clip_lock = &clip_lock;

  std::printf("%6s %10s %10s %12s %12s %10s %12s %14s %8s\n", "clip", "request", "wait", "after-close",
              "cut ffmpeg", "plain", "after/plain", "request/plain", "MB");
  for (uint32_t secs : {10u, 30u, 60u}) {
    std::vector<double> request, wait, after, cut_ffmpeg, plain;
    double size_mb = 0;
    for (int r = 0; r < runs; r++) {
      engine::CutStats stats;
      auto t0 = Clock::now();
      auto clip = engine::cut_clip(source, secs, std::chrono::milliseconds(120000), &stats);
      double total = ms_since(t0);
      if (!clip.ok()) {
        std::fprintf(stderr, "cut failed: %s\n", clip.error().c_str());
        return 1;
      }
      request.push_back(total);
      wait.push_back(static_cast<double>(stats.wait.count()));
      after.push_back(total - static_cast<double>(stats.wait.count()));
      cut_ffmpeg.push_back(static_cast<double>(stats.ffmpeg.count()));
      size_mb = static_cast<double>(clip->size_bytes) / 1e6;

      // The same segments, joined the plain way.
      std::string list = root + "/list.txt", out = root + "/plain.mp4";
      fs::copy_file(buffer + "/concat.txt", list, fs::copy_options::overwrite_existing);
      platform::SpawnOptions opt;
      opt.argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y",   "-f", "concat", "-safe",
                  "0",      "-i",           list,        "-c",    "copy", out};
      auto p0 = Clock::now();
      auto run = platform::run_collect(opt);
      plain.push_back(ms_since(p0));
      if (!run.ok() || !run->status.success()) {
        std::fprintf(stderr, "plain join failed\n");
        return 1;
      }
      fs::remove(clip->path);
      fs::remove(out);
    }
    double m_plain = median(plain);
    std::printf("%5us %8.0fms %8.0fms %10.0fms %10.0fms %8.0fms %12.2f %14.2f %8.1f\n", secs, median(request),
                median(wait), median(after), median(cut_ffmpeg), m_plain, median(after) / m_plain,
                median(request) / m_plain, size_mb);
    std::fflush(stdout);
  }
  fs::remove_all(root);
  return 0;
}
