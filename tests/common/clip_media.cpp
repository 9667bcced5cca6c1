/*
 * Builds and inspects real media for the clip tests by running FFmpeg and ffprobe as child
 * processes through the fixtures helpers. The local argument builders are shared by make_segments,
 * LiveWriter and make_clip, so every output uses the same encoder settings and, for segments, the
 * same file naming. newest_segment reads that naming back, and LiveWriter::wait_live polls it. The
 * fake and counting FFmpeg scripts let tests swap in their own program and count how often it
 * runs.
 */
#include "common/clip_media.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "fixtures/fixtures.h"

namespace fs = std::filesystem;

namespace clips_test {

namespace {

// The capture's encoder settings: a key frame every 2 s, so each segment starts on one.
// `fast_secs` > 0: the first seconds of the source come at once, the rest at the clock's pace.
std::vector<std::string> source_args(const std::string& size, int fps, int fast_secs = 0) {
  std::string video = "testsrc2=size=" + size + ":rate=" + std::to_string(fps);
  if (fast_secs > 0)
    video += ",sendcmd=c='" + std::to_string(fast_secs) + " realtime speed 1',realtime=speed=1000:limit=2";
  return {"-f", "lavfi", "-i", video, "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"};
}
// GOP length is two seconds of frames, for example 60 at 30 fps, and key frames are also forced
// every 2 s of timestamps. This matches segment_time 2, so each segment opens on a key frame.
std::vector<std::string> encode_args(int fps) {
  return {"-pix_fmt",
          "yuv420p",
          "-c:v",
          "libx264",
          "-preset",
          "ultrafast",
          "-g",
          std::to_string(2 * fps),
          "-force_key_frames",
          "expr:gte(t,n_forced*2)",
          "-c:a",
          "aac",
          "-b:a",
          "96k"};
}
// With reset_timestamps 0, timestamps keep running across segment files instead of restarting at
// zero in each one.
std::vector<std::string> segment_args(int start, const std::string& dir) {
  return {"-f",
          "segment",
          "-segment_time",
          "2",
          "-segment_format",
          "mpegts",
          "-reset_timestamps",
          "0",
          "-segment_start_number",
          std::to_string(start),
          (fs::path(dir) / "seg_%06d.ts").string()};
}

void append(std::vector<std::string>& to, const std::vector<std::string>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

}  // namespace

void make_segments(const std::string& dir, int count, int start, const std::string& size) {
  fs::create_directories(dir);
  std::vector<std::string> argv{"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
  append(argv, source_args(size, 30));
  // Duration is two seconds per segment, for example count 5 gives 10 s and five segments.
  append(argv, {"-t", std::to_string(2 * count)});
  append(argv, encode_args(30));
  append(argv, segment_args(start, dir));
  auto r = fixtures::run(argv);
  if (r.status != 0) throw std::runtime_error("segments: " + r.err);
}

LiveWriter::LiveWriter(const std::string& dir, int backlog, const std::string& size, int fps,
                       const std::string& bitrate)
    : dir_(dir), backlog_(backlog) {
  fs::create_directories(dir);
  std::vector<std::string> argv{"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error"};
  // Segments are 2 s long, so the fast part covers exactly the backlog: a backlog of 3 plays the
  // first 6 s at once.
  append(argv, source_args(size, fps, 2 * backlog));
  append(argv, {"-t", "900"});  // bounded even when a crashed test never stops it
  append(argv, encode_args(fps));
  if (!bitrate.empty()) append(argv, {"-b:v", bitrate, "-maxrate", bitrate, "-bufsize", bitrate});
  append(argv, segment_args(0, dir));
  pid_ = fixtures::start_background(argv);
}

LiveWriter::~LiveWriter() {
  if (pid_ > 0) fixtures::stop_process(pid_);
}

// The segment muxer opens the next file when it closes one, so index backlog_ + n existing means
// backlog_ + n files are closed. For example, backlog 3 and n 2 waits for seg_000005, which means
// segments 0 through 4 are closed.
bool LiveWriter::wait_live(int n) const {
  return fixtures::wait_until([&] { return newest_segment(dir_) >= backlog_ + n; },
                              std::chrono::seconds(120));
}

long newest_segment(const std::string& dir) {
  long best = -1;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string n = it->path().filename().string();
    // Only names shaped like seg_<digits>.ts count; the size check needs at least one digit. For
    // example, "seg_000012.ts" is 13 characters, so substr(4, 6) gives "000012", which is 12.
    if (n.rfind("seg_", 0) == 0 && n.size() > 7 && n.compare(n.size() - 3, 3, ".ts") == 0)
      best = std::max(best, std::stol(n.substr(4, n.size() - 7)));
  }
  return best;
}

void make_clip(const std::string& path, double secs, const std::string& size) {
  std::vector<std::string> argv{"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
  append(argv, source_args(size, 30));
  append(argv, {"-t", std::to_string(secs)});
  append(argv, encode_args(30));
  append(argv, {"-movflags", "+faststart", path});
  auto r = fixtures::run(argv);
  if (r.status != 0) throw std::runtime_error("clip: " + r.err);
}

std::string decode_errors(const std::string& file) {
  auto r = fixtures::run({"ffmpeg", "-nostdin", "-v", "error", "-i", file, "-f", "null", "-"});
  // Output and a nonzero exit are joined, so an empty result needs both silence and exit status 0.
  return r.out + r.err + (r.status == 0 ? "" : "exit " + std::to_string(r.status));
}

ClipFacts probe(const std::string& file) {
  ClipFacts f;
  auto d = fixtures::run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                          "stream=duration,width", "-of", "default=noprint_wrappers=1", file});
  std::istringstream lines(d.out);
  for (std::string line; std::getline(lines, line);) {
    // When the duration is N/A, video_duration stays empty instead of failing to parse.
    if (line.rfind("duration=", 0) == 0 && line != "duration=N/A")
      f.video_duration = std::stod(line.substr(9));
    if (line.rfind("width=", 0) == 0) f.width = std::stoi(line.substr(6));
  }
  // The read interval stops after the first frame, so only that frame's key flag is printed.
  auto k = fixtures::run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-read_intervals", "%+#1",
                          "-show_entries", "frame=key_frame", "-of", "csv=p=0", file});
  f.first_frame_key = k.out.rfind("1", 0) == 0;
  auto a = fixtures::run({"ffprobe", "-v", "error", "-select_streams", "a", "-show_entries",
                          "stream=codec_name", "-of", "csv=p=0", file});
  // has_audio is true when any audio stream reports the aac codec.
  f.has_audio = a.out.find("aac") != std::string::npos;
  return f;
}

std::string fake_ffmpeg(const std::string& dir, const std::string& name, const std::string& body) {
  std::string path = (fs::path(dir) / name).string();
  write_file(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

std::string counting_ffmpeg(const std::string& dir) {
  std::string runs = (fs::path(dir) / "runs").string();
  // Each call appends one line to runs and then replaces itself with the real ffmpeg found on
  // PATH, passing along the same arguments.
  return fake_ffmpeg(dir, "ffmpeg-counting", "echo run >> '" + runs + "'\nexec ffmpeg \"$@\"");
}

// Counts one run per line; a runs file that does not exist yet yields 0.
int ffmpeg_runs(const std::string& dir) {
  std::ifstream in(fs::path(dir) / "runs");
  int n = 0;
  for (std::string line; std::getline(in, line);) n++;
  return n;
}

}  // namespace clips_test
