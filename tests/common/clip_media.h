#pragma once
// Real media for the clip tests: a segment buffer made by FFmpeg from a synthetic source the
// way the capture makes it (2 s MPEG-TS segments, key frame first, H.264 + AAC), a live writer
// that keeps appending segments, small MP4 clips, and probes of the results.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "fixtures/fixtures.h"

namespace clips_test {

// `count` closed segments seg_%06d.ts numbered from `start`, written as fast as FFmpeg can.
void make_segments(const std::string& dir, int count, int start = 0, const std::string& size = "320x240");

// One FFmpeg process that writes its first `backlog` segments as fast as it can and then goes
// on at the wall clock's pace, as the capture does. One process, so the timestamps run on
// without a join (a restart's join is a different case).
class LiveWriter {
 public:
  LiveWriter(const std::string& dir, int backlog, const std::string& size = "320x240", int fps = 30,
             const std::string& bitrate = "");
  ~LiveWriter();
  LiveWriter(const LiveWriter&) = delete;
  LiveWriter& operator=(const LiveWriter&) = delete;
  // Waits until the backlog and `n` live segments are closed.
  bool wait_live(int n) const;

 private:
  std::string dir_;
  int backlog_;
  pid_t pid_ = -1;
};

// Highest segment index in dir, or -1.
long newest_segment(const std::string& dir);

// A small MP4 made directly by FFmpeg (secs long, with audio).
void make_clip(const std::string& path, double secs, const std::string& size = "160x120");

// What `ffmpeg -v error -i f -f null -` prints (empty for a clean decode).
std::string decode_errors(const std::string& file);
struct ClipFacts {
  std::optional<double> video_duration;  // seconds, from the video stream
  bool first_frame_key = false;
  bool has_audio = false;
  int width = 0;
};
ClipFacts probe(const std::string& file);

// A wrapper for the FFmpeg program that counts its runs in `dir`/runs and then runs the real one.
std::string counting_ffmpeg(const std::string& dir);
int ffmpeg_runs(const std::string& dir);
// A POSIX-sh stand-in for FFmpeg with the given body.
std::string fake_ffmpeg(const std::string& dir, const std::string& name, const std::string& body);

using fixtures::read_file;
using fixtures::write_file;

}  // namespace clips_test
