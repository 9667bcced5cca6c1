// A look inside buffer segments: what FFmpeg finished, where a cut-off one stops being whole,
// and the mending of what an ended FFmpeg left. Real segments made by FFmpeg.
#include "engine/segment_scan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "engine/segments.h"
#include "fixtures.h"

namespace fs = std::filesystem;

namespace {

// One closed 2 s segment of 30 fps H.264 and AAC, as the capture writes them.
std::string make_segment(const std::string& dir) {
  // The segment is 2 s of a 320x240 test pattern at 30 fps with a 440 Hz tone. With -g 60 it holds
  // exactly one group of 60 pictures that starts on a key frame, written as MPEG-TS under the
  // buffer's seg_ name.
  auto r = fixtures::run({"ffmpeg",
                          "-nostdin",
                          "-hide_banner",
                          "-loglevel",
                          "error",
                          "-f",
                          "lavfi",
                          "-i",
                          "testsrc2=size=320x240:rate=30",
                          "-f",
                          "lavfi",
                          "-i",
                          "sine=frequency=440:sample_rate=48000",
                          "-t",
                          "2",
                          "-pix_fmt",
                          "yuv420p",
                          "-c:v",
                          "libx264",
                          "-preset",
                          "ultrafast",
                          "-g",
                          "60",
                          "-c:a",
                          "aac",
                          "-f",
                          "mpegts",
                          dir + "/seg_000000.ts"});
  EXPECT_EQ(r.status, 0) << r.err;
  return dir + "/seg_000000.ts";
}

// FFmpeg's error output, plus "exit N" when decoding fails; an empty string means the file decoded
// cleanly.
std::string decode_errors(const std::string& file) {
  auto r = fixtures::run({"ffmpeg", "-nostdin", "-v", "error", "-i", file, "-f", "null", "-"});
  return r.err + (r.status == 0 ? "" : "exit " + std::to_string(r.status));
}

TEST(SegmentScan, WholeAndCutOffSegments) {
  const std::string dir = fixtures::make_temp_dir("scan");
  const std::string seg = make_segment(dir);
  const std::string bytes = fixtures::read_file(seg);
  const auto whole = engine::scan_segment(bytes);
  EXPECT_TRUE(whole.whole);
  EXPECT_EQ(whole.usable(), bytes.size());
  EXPECT_EQ(whole.pictures.size(), 60u);
  // 60 pictures at 1/30 s each cover 2.0 s.
  EXPECT_NEAR(whole.picture_secs(whole.size), 2.0, 0.001);

  // Killed FFmpegs stop at a boundary of their 32 KiB write buffer, mid-packet: the picture
  // that was being written decodes with errors, everything before its PES packet does not.
  const uint64_t cut = bytes.size() / 2 / 32768 * 32768;
  const auto cut_off = engine::scan_segment(std::string_view(bytes).substr(0, cut));
  EXPECT_FALSE(cut_off.whole);
  EXPECT_EQ(cut_off.usable(), cut_off.trim_at);
  EXPECT_EQ(cut_off.trim_at % engine::kTsPacketSize, 0u);
  // trim_at falls on a packet boundary before the cut, and at most two write buffers back from it.
  EXPECT_LT(cut_off.trim_at, cut);
  EXPECT_GT(cut_off.trim_at + 2 * 32768, cut);
  const double kept = cut_off.picture_secs(cut_off.trim_at);
  EXPECT_GT(kept, 0.2);
  EXPECT_LT(kept, 2.0);

  fixtures::write_file(dir + "/raw.ts", bytes.substr(0, cut));
  EXPECT_NE(decode_errors(dir + "/raw.ts"), "");
  fixtures::write_file(dir + "/trimmed.ts", bytes.substr(0, cut_off.trim_at));
  EXPECT_EQ(decode_errors(dir + "/trimmed.ts"), "");

  // A broken sync byte ends what can be trusted, whatever the length.
  std::string garbled = bytes;
  // Zeroing the first byte of packet 300 breaks its sync, so trim_at must fall before that packet
  // even though the bytes after it are intact.
  garbled[engine::kTsPacketSize * 300] = 0;
  const auto bad = engine::scan_segment(garbled);
  EXPECT_FALSE(bad.whole);
  EXPECT_LT(bad.trim_at, engine::kTsPacketSize * 300);
  // Empty input gives no pictures and no error.
  EXPECT_TRUE(engine::scan_segment("").pictures.empty());
}

TEST(SegmentScan, PictureTimeAcrossTheTimeStampWrap) {
  engine::SegmentScan s;
  const uint64_t wrap = uint64_t{1} << 33;
  // Timestamps wrap at 2^33, so wrap-3000 followed by 0 counts as a 3000-tick step forward, not a
  // jump back.
  s.pictures = {{0, wrap - 3000}, {188, 0}, {376, 3000}};  // 90 kHz: one picture every 1/30 s
  // Below offset 1000 lie all three pictures: 6000 ticks from first to last plus one 3000-tick
  // step makes 9000 ticks, or 0.1 s. Below 376, two pictures make 6000 ticks. Below 188 there is a
  // single picture and no step, so the result is 0.
  EXPECT_NEAR(s.picture_secs(1000), 0.1, 1e-9);
  EXPECT_NEAR(s.picture_secs(376), 2 * 3000 / 90000.0, 1e-9);
  EXPECT_EQ(s.picture_secs(188), 0.0);
}

TEST(RepairSegment, WhatAnEndedFfmpegLeft) {
  const std::string dir = fixtures::make_temp_dir("repair");
  const std::string whole = fixtures::read_file(make_segment(dir));
  const uint64_t cut = whole.size() / 2 / 32768 * 32768;
  const uint64_t trim_at = engine::scan_segment(std::string_view(whole).substr(0, cut)).trim_at;
  // A scan of the whole file still sets trim_at. That is the size a killed run is cut back to,
  // because even a complete-looking end is not trusted after a kill.
  const uint64_t last_pes = engine::scan_segment(whole).trim_at;
  struct Case {
    std::string name, content;
    bool killed;
    std::optional<uint64_t> size_after;  // none: removed
  };
  // A cut-off file is trimmed to the same point whether or not it was killed. Empty files, and
  // files with nothing whole in them, are deleted.
  const std::vector<Case> cases = {
      {"finished", whole, false, whole.size()},
      {"finished, then killed: its end is not trusted", whole, true, last_pes},
      {"cut off", whole.substr(0, cut), false, trim_at},
      {"cut off by a kill", whole.substr(0, cut), true, trim_at},
      {"empty", "", false, std::nullopt},
      {"nothing whole", std::string(3000, 'x'), true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case reuses the same path and overwrites the previous content.
    const std::string path = dir + "/seg_000007.ts";
    fixtures::write_file(path, c.content);
    engine::repair_segment(path, c.killed);
    if (c.size_after) {
      ASSERT_TRUE(fs::exists(path));
      EXPECT_EQ(fs::file_size(path), *c.size_after);
      EXPECT_EQ(decode_errors(path), "");
    } else {
      EXPECT_FALSE(fs::exists(path));
    }
  }
}

TEST(BufferFiles, PrivateFilesAndEmptying) {
  const std::string dir = fixtures::make_temp_dir("buffer-files");
  // With umask 0 any mode taken from the process would show, so the expected 0600 must come from
  // write_private_file itself.
  const mode_t old = ::umask(0);
  auto written = engine::write_private_file(dir + "/concat.txt", "file 'file:/x'\n");
  ::umask(old);
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(fs::status(dir + "/concat.txt").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fixtures::read_file(dir + "/concat.txt"), "file 'file:/x'\n");
  // A folder standing at the path is refused, not removed.
  fs::create_directories(dir + "/taken");
  // The error carries the system's message and number, and the folder stays in place.
  EXPECT_EQ(engine::write_private_file(dir + "/taken", "x").error(), "Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(dir + "/taken"));

  for (const char* name : {"seg_000001.ts", "seg_000002.ts", "cut_000002.ts"})
    fixtures::write_file(dir + "/" + name, "x");
  // Only seg_ files go; cut_ files and concat.txt stay.
  engine::delete_segments(dir);
  EXPECT_FALSE(fs::exists(dir + "/seg_000001.ts"));
  EXPECT_TRUE(fs::exists(dir + "/cut_000002.ts"));
  EXPECT_TRUE(fs::exists(dir + "/concat.txt"));

  // empty_buffer removes the whole folder, and calling it on a missing folder does nothing.
  engine::empty_buffer(dir);
  EXPECT_FALSE(fs::exists(dir));
  engine::empty_buffer(dir);  // nothing there: nothing to do
}

}  // namespace
