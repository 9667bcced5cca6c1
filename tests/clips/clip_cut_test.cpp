// The clip cut against a live buffer: real FFmpeg writes 2 s segments while the cut joins them.
#include "engine/clip_cut.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <thread>

#include "clip_media.h"
#include "engine/engine.h"
#include "fixtures/fixtures.h"

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace clips_test;

namespace {

constexpr int kBacklog = 60;  // 120 s of closed segments before the writer slows to the clock

// A cut's view of a recording engine; `running` and the lock are owned by the source itself.
struct TestSource : engine::CutSource {
  std::mutex lock;
  bool running = true;
  TestSource(const std::string& buffer, const std::string& clips, uint32_t secs, bool run) : running(run) {
    buffer_dir = buffer;
    clips_dir = clips;
    clip_secs = secs;
    clip_lock = &lock;
    recording = [this] { return running; };
  }
};

std::unique_ptr<TestSource> make_engine(const std::string& buffer, const std::string& clips, uint32_t clip_secs,
                                        bool running = true) {
  return std::make_unique<TestSource>(buffer, clips, clip_secs, running);
}

std::vector<std::string> concat_lines(const std::string& buffer) {
  std::vector<std::string> out;
  std::istringstream in(read_file((fs::path(buffer) / "concat.txt").string()));
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// A buffer with `kBacklog` closed segments and FFmpeg going on writing after them.
class LiveBuffer : public ::testing::Test {
 protected:
  void start(const std::string& buffer_name = "buffer", const std::string& clips_name = "clips") {
    root_ = fixtures::make_temp_dir("clip-cut");
    buffer_ = (fs::path(root_) / buffer_name).string();
    clips_ = (fs::path(root_) / clips_name).string();
    writer_ = std::make_unique<LiveWriter>(buffer_, kBacklog);
    ASSERT_TRUE(writer_->wait_live(1)) << "the live writer closed no segment";
  }
  void TearDown() override {
    writer_.reset();
    if (!root_.empty() && !HasFailure()) fs::remove_all(root_);
  }

  void expect_clean_clip(const engine::ClipEntry& c, uint32_t seconds) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.seconds, seconds);
    EXPECT_EQ(c.path, (fs::path(clips_) / c.file_name).string());
    EXPECT_TRUE(
        std::regex_match(c.file_name, std::regex(R"(BrivonClip_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.mp4)")));
    EXPECT_TRUE(std::regex_match(
        c.created_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?[+-]\d\d:\d\d)")))
        << c.created_at;
    EXPECT_EQ(c.size_bytes, fs::file_size(c.path));
    EXPECT_FALSE(c.duration || c.thumb || c.url);
    EXPECT_EQ(decode_errors(c.path), "");
    auto facts = probe(c.path);
    EXPECT_TRUE(facts.first_frame_key);
    EXPECT_TRUE(facts.has_audio);
    ASSERT_TRUE(facts.video_duration);
    EXPECT_NEAR(*facts.video_duration, seconds, 1.0 / 30 + 1e-6);
    EXPECT_EQ(concat_lines(buffer_).size(), seconds / 2);
  }

  std::string root_, buffer_, clips_;
  std::unique_ptr<LiveWriter> writer_;
};

TEST_F(LiveBuffer, CutsOfTenThirtyAndSixtySecondsDecodeCleanly) {
  start();
  auto e = make_engine(buffer_, clips_, 60);
  for (uint32_t secs : {10u, 30u, 60u}) {
    long open_before = newest_segment(buffer_);
    auto clip = engine::cut_clip(*e, secs);
    ASSERT_TRUE(clip.ok()) << clip.error();
    expect_clean_clip(*clip, secs);
    // The segment that was open at the request is the newest joined one, and it was waited for.
    auto lines = concat_lines(buffer_);
    // (a segment may close between our look and the cut's own)
    char last[2][32];
    for (int k = 0; k < 2; k++) std::snprintf(last[k], sizeof last[k], "seg_%06ld.ts'", open_before + k);
    EXPECT_TRUE(lines.back().find(last[0]) != std::string::npos ||
                lines.back().find(last[1]) != std::string::npos)
        << lines.back() << " vs " << last[0];
  }
}

TEST_F(LiveBuffer, FoldersWithApostropheAndNonAsciiNames) {
  start("búfer it's \xE6\x97\xA5\xE6\x9C\xAC", "l'été clips");
  auto e = make_engine(buffer_, clips_, 30);
  auto clip = engine::cut_clip(*e, 10);
  ASSERT_TRUE(clip.ok()) << clip.error();
  expect_clean_clip(*clip, 10);
  EXPECT_NE(concat_lines(buffer_)[0].find("/búfer it'\\''s \xE6\x97\xA5\xE6\x9C\xAC/seg_"),
            std::string::npos);
}

TEST_F(LiveBuffer, ClipLengthRules) {
  start();
  struct Case {
    uint32_t requested, clip_secs, plan_max, expected;
  } cases[] = {
      {0, 30, 0, 6},                           // below 5: 5 s, three segments
      {4, 30, 0, 6},     {30, 30, 0, 30},      // fifteen segments
      {31, 60, 0, 32},                         // sixteen segments
      {45, 30, 0, 30},                         // above the clip length: the clip length
      {200, 60, 0, 60},  {100, 30, 120, 100},  // the plan allows more than the clip length
      {100, 60, 40, 60},                       // the larger of the two wins
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("requested " + std::to_string(c.requested) + " clip_secs " + std::to_string(c.clip_secs) +
                 " plan " + std::to_string(c.plan_max));
    auto e = make_engine(buffer_, clips_, c.clip_secs);
    e->plan_max_secs = c.plan_max;
    auto clip = engine::cut_clip(*e, c.requested);
    ASSERT_TRUE(clip.ok()) << clip.error();
    EXPECT_EQ(clip->seconds, c.expected);
    EXPECT_EQ(concat_lines(buffer_).size(), c.expected / 2);
  }
}

// A buffer shorter than asked, written by a capture that has stalled: after the 5 s wait the
// cut takes every segment, the still-open newest one included.
TEST(ClipCut, ShortStalledBufferGivesAllSegments) {
  std::string root = fixtures::make_temp_dir("clip-cut-short");
  std::string buffer = root + "/buffer", clips = root + "/clips";
  make_segments(buffer, 3);
  auto e = make_engine(buffer, clips, 30);
  auto t0 = steady_clock::now();
  auto clip = engine::cut_clip(*e, 30);
  ASSERT_TRUE(clip.ok()) << clip.error();
  EXPECT_GE(steady_clock::now() - t0, milliseconds(4900));
  EXPECT_EQ(clip->seconds, 6u);
  EXPECT_EQ(concat_lines(buffer).size(), 3u);
  EXPECT_EQ(decode_errors(clip->path), "");
  fs::remove_all(root);
}

// Every failure with its text; the lock is free afterwards and no broken clip is left behind.
TEST_F(LiveBuffer, FailuresGiveTheirTexts) {
  start();
  struct Case {
    std::string name;
    std::function<void(TestSource&)> setup;
    std::string expected;
    std::function<void()> undo;
  };
  std::string blocker = root_ + "/a-file";
  write_file(blocker, "x");
  std::string empty_buffer = root_ + "/empty";
  fs::create_directories(empty_buffer);
  std::string bin = root_ + "/bin";
  fs::create_directories(bin);
  std::string failing =
      fake_ffmpeg(bin, "ffmpeg-fails", "printf '  \\n[concat] bad \\377 input\\n\\n' >&2\nexit 1");
  std::vector<Case> cases = {
      {"not running",
       [](TestSource& e) { e.running = false; },
       "La grabación no está activa",
       {}},
      {"empty buffer",
       [&](TestSource& e) { e.buffer_dir = empty_buffer; },
       "Aún no hay nada grabado",
       {}},
      {"no buffer folder",
       [&](TestSource& e) { e.buffer_dir = root_ + "/missing"; },
       "Aún no hay nada grabado",
       {}},
      {"concat list unwritable", [&](TestSource&) { fs::create_directories(buffer_ + "/concat.txt"); },
       "Is a directory (os error 21)", [&] { fs::remove(buffer_ + "/concat.txt"); }},
      {"clips folder",
       [&](TestSource& e) { e.clips_dir = blocker + "/clips"; },
       "No se pudo crear la carpeta de clips: Not a directory (os error 20)",
       {}},
      {"no FFmpeg",
       [&](TestSource& e) { e.ffmpeg = root_ + "/no-such-ffmpeg"; },
       "No such file or directory (os error 2)",
       {}},
      {"FFmpeg fails",
       [&](TestSource& e) { e.ffmpeg = failing; },
       "FFmpeg no pudo crear el clip: [concat] bad \xEF\xBF\xBD input",
       {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = make_engine(buffer_, clips_, 30);
    c.setup(*e);
    auto clip = engine::cut_clip(*e, 10);
    ASSERT_FALSE(clip.ok());
    EXPECT_EQ(clip.error(), c.expected);
    EXPECT_TRUE(e->lock.try_lock());
    e->lock.unlock();
    if (c.undo) c.undo();
  }
  // No failure left an empty or broken clip in the folder.
  std::error_code ec;
  EXPECT_TRUE(!fs::exists(clips_) || fs::is_empty(clips_));
}

// A hung FFmpeg is killed at the limit: the cut reports it, frees the lock for the next save,
// leaves no process and no half-written clip.
TEST_F(LiveBuffer, HungFfmpegIsKilledAtTheLimit) {
  start();
  std::string bin = root_ + "/bin";
  fs::create_directories(bin);
  std::string marker = "hung-ffmpeg-" + std::to_string(getpid());
  std::string nap = "sleep 9" + std::to_string(getpid());  // a grandchild that must die too
  std::string hung =
      fake_ffmpeg(bin, marker, "for a; do out=\"$a\"; done\nprintf 'partial' > \"$out\"\n" + nap);
  auto e = make_engine(buffer_, clips_, 30);
  e->ffmpeg = hung;
  auto t0 = steady_clock::now();
  auto clip = engine::cut_clip(*e, 10, milliseconds(1000));
  ASSERT_FALSE(clip.ok());
  EXPECT_EQ(clip.error(), "FFmpeg no pudo crear el clip: no terminó en 1 s");
  EXPECT_LT(steady_clock::now() - t0, seconds(60));
  EXPECT_TRUE(fixtures::wait_until([&] { return fixtures::find_processes(marker).empty(); }, seconds(10)));
  EXPECT_TRUE(fixtures::wait_until([&] { return fixtures::find_processes(nap).empty(); }, seconds(10)));
  EXPECT_TRUE(fs::is_empty(clips_));

  e->ffmpeg = "ffmpeg";
  auto next = engine::cut_clip(*e, 10);
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_EQ(decode_errors(next->path), "");
}

// Saves in the same second get their own files; clips already there stay as they were.
TEST_F(LiveBuffer, SavesInTheSameSecondKeepEachOther) {
  start();
  fs::create_directories(clips_);
  auto now = system_clock::now();
  std::vector<std::string> taken;
  for (int s = -1; s < 30; s++) {
    for (unsigned n : {1u, 2u}) {
      std::string p = (fs::path(clips_) / engine::clip_file_name(now + seconds(s), n)).string();
      write_file(p, "earlier clip");
      taken.push_back(p);
    }
  }
  auto e = make_engine(buffer_, clips_, 30);
  auto clip = engine::cut_clip(*e, 10);
  ASSERT_TRUE(clip.ok()) << clip.error();
  EXPECT_TRUE(
      std::regex_match(clip->file_name, std::regex(R"(BrivonClip_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d-3\.mp4)")))
      << clip->file_name;
  EXPECT_EQ(decode_errors(clip->path), "");
  for (const auto& p : taken) EXPECT_EQ(read_file(p), "earlier clip") << p;

  auto second = engine::cut_clip(*e, 10);  // the next second may still be taken: never the same file
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_NE(second->path, clip->path);
  EXPECT_EQ(decode_errors(clip->path), "");
}

TEST(ClipCut, ConcatLineQuoting) {
  struct Case {
    std::string path, line;
  } cases[] = {
      {"/b/seg_000012.ts", "file '/b/seg_000012.ts'\n"},
      {"D:\\Clips\\it's\\seg_000012.ts", "file 'D:/Clips/it'\\''s/seg_000012.ts'\n"},
      {"/a/''/ñ.ts", "file '/a/'\\'''\\''/ñ.ts'\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(engine::concat_line(c.path), c.line) << c.path;
}

TEST(ClipCut, ArgumentsAndNames) {
  EXPECT_EQ(engine::cut_ffmpeg_args("/b/concat.txt", "/c/x.mp4"),
            (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-y", "-f", "concat", "-safe",
                                      "0", "-i", "/b/concat.txt", "-c", "copy", "-bsf:a", "aac_adtstoasc",
                                      "-movflags", "+faststart", "/c/x.mp4"}));
  setenv("TZ", "UTC0", 1);
  tzset();
  auto t = system_clock::time_point(seconds(1772917445));  // 2026-03-07 21:04:05 UTC
  EXPECT_EQ(engine::clip_file_name(t), "BrivonClip_2026-03-07_21-04-05.mp4");
  EXPECT_EQ(engine::clip_file_name(t, 2), "BrivonClip_2026-03-07_21-04-05-2.mp4");
}

}  // namespace
