// The clip cut against a live buffer: real FFmpeg writes 2 s segments while the cut joins them.
#include "engine/clip_cut.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <thread>

#include "common/clip_media.h"
#include "engine/clip_output.h"
#include "engine/engine.h"
#include "fixtures/fixtures.h"
#include "platform/paths.h"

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

std::unique_ptr<TestSource> make_engine(const std::string& buffer, const std::string& clips,
                                        uint32_t clip_secs, bool running = true) {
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

// A backslash is an ordinary byte of a Linux name: it reaches FFmpeg unchanged.
TEST_F(LiveBuffer, FoldersWithApostropheBackslashAndNonAsciiNames) {
  start("búfer it's a\\b \xE6\x97\xA5\xE6\x9C\xAC", "l'été c\\lips");
  auto e = make_engine(buffer_, clips_, 30);
  auto clip = engine::cut_clip(*e, 10);
  ASSERT_TRUE(clip.ok()) << clip.error();
  expect_clean_clip(*clip, 10);
  EXPECT_NE(
      concat_lines(buffer_)[0].find("'file:" + root_ + "/búfer it'\\''s a\\b \xE6\x97\xA5\xE6\x9C\xAC/seg_"),
      std::string::npos)
      << concat_lines(buffer_)[0];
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
  EXPECT_TRUE(engine::clip_shorter_than_asked(*clip, *e, 30));
  EXPECT_FALSE(engine::clip_shorter_than_asked(*clip, *e, 7));
  EXPECT_EQ(concat_lines(buffer).size(), 3u);
  EXPECT_EQ(decode_errors(clip->path), "");
  fs::remove_all(root);
}

std::string segment_path(const std::string& buffer, int index) {
  char name[32];
  std::snprintf(name, sizeof name, "/seg_%06d.ts", index);
  return buffer + name;
}

// Segments an FFmpeg could not finish: the clip joins what is whole, decodes without an error
// and tells its real length, shorter than asked.
TEST(ClipCut, DamagedSegmentsAreLeftOutOrJoinedUpToTheirLastWholePacket) {
  struct Case {
    std::string name;
    std::function<void(const std::string& buffer)> damage;
    double shortest, longest;  // what the clip may last
    size_t parts;              // lines of the concat list
  };
  const std::vector<Case> cases = {
      // A killed FFmpeg stops at a boundary of its write buffer, mid-packet; the restarted one
      // numbers on.
      {"killed mid-segment",
       [](const std::string& b) {
         make_segments(b, 3);
         const std::string victim = segment_path(b, 2);
         fs::resize_file(victim, fs::file_size(victim) / 2 / 32768 * 32768);
         make_segments(b, 3, 3);
       },
       10.0, 12.0, 6},
      // An FFmpeg starved of disk left an empty file between closed ones.
      {"empty segment in the middle",
       [](const std::string& b) {
         make_segments(b, 6);
         fs::resize_file(segment_path(b, 2), 0);
       },
       9.5, 10.5, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = fixtures::make_temp_dir("clip-cut-damaged");
    const std::string buffer = root + "/buffer";
    c.damage(buffer);
    auto e = make_engine(buffer, root + "/clips", 30);
    auto clip = engine::cut_clip(*e, 30);
    ASSERT_TRUE(clip.ok()) << clip.error();
    EXPECT_EQ(decode_errors(clip->path), "");
    auto facts = probe(clip->path);
    ASSERT_TRUE(facts.video_duration);
    EXPECT_GE(*facts.video_duration, c.shortest);
    EXPECT_LE(*facts.video_duration, c.longest);
    EXPECT_NEAR(clip->seconds, *facts.video_duration, 1.0);
    EXPECT_TRUE(engine::clip_shorter_than_asked(*clip, *e, 30));
    EXPECT_EQ(concat_lines(buffer).size(), c.parts);
    // The trimmed copies were the cut's own: only the buffer's segments and the list remain.
    for (const auto& entry : fs::directory_iterator(buffer)) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name.starts_with("seg_") || name == "concat.txt") << name;
    }
    if (!HasFailure()) fs::remove_all(root);
  }
}

// A tmpfs of `bytes` mounted at `dir` while it lives (mounting needs root).
class SmallDisk {
 public:
  SmallDisk(const std::string& dir, uint64_t bytes) : dir_(dir) {
    fs::create_directories(dir);
    mounted_ =
        fixtures::run({"mount", "-t", "tmpfs", "-o", "size=" + std::to_string(bytes), "tmpfs", dir}).status ==
        0;
  }
  ~SmallDisk() {
    if (mounted_) fixtures::run({"umount", dir_});
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }
  bool resize(uint64_t bytes) {
    return fixtures::run({"mount", "-o", "remount,size=" + std::to_string(bytes), dir_}).status == 0;
  }

 private:
  std::string dir_;
  bool mounted_ = false;
};

// Size of the MP4 index ("moov" box at the top level).
uint64_t index_size(const std::string& file) {
  const std::string bytes = read_file(file);
  for (size_t at = 0; at + 8 <= bytes.size();) {
    uint64_t size = 0;
    for (int i = 0; i < 4; i++) size = size << 8 | static_cast<unsigned char>(bytes[at + i]);
    if (bytes.compare(at + 4, 4, "moov") == 0) return size;
    if (size < 8) return 0;
    at += size;
  }
  return 0;
}

// A clips folder with room for the pictures and half the index: FFmpeg writes all but its
// trailer, says "No space left on device" and exits 0. No success, no file; once there is
// room again the next save works.
TEST(ClipCut, FullDiskGivesNoClipAndTheNextSaveWorksOnceSpaceReturns) {
  const std::string root = fixtures::make_temp_dir("clip-cut-full");
  const std::string buffer = root + "/buffer", clips = root + "/clips";
  make_segments(buffer, 15);
  auto e = make_engine(buffer, root + "/reference", 30);
  auto reference = engine::cut_clip(*e, 30);
  ASSERT_TRUE(reference.ok()) << reference.error();
  const uint64_t size = fs::file_size(reference->path);
  const uint64_t index = index_size(reference->path);
  ASSERT_GT(index, 8192u);
  {
    SmallDisk disk(clips, size - index / 2);
    if (!disk.mounted()) GTEST_SKIP() << "no tmpfs could be mounted (needs root)";
    e->clips_dir = clips;
    auto full = engine::cut_clip(*e, 30);
    ASSERT_FALSE(full.ok());
    EXPECT_NE(full.error().find("No space left on device"), std::string::npos) << full.error();
    EXPECT_TRUE(fs::is_empty(clips));

    ASSERT_TRUE(disk.resize(4 * size));
    auto next = engine::cut_clip(*e, 30);
    ASSERT_TRUE(next.ok()) << next.error();
    EXPECT_EQ(decode_errors(next->path), "");
    EXPECT_EQ(fs::file_size(next->path), size);
  }
  if (!HasFailure()) fs::remove_all(root);
}

// A folder in which no file can be created, while it lives. Root passes through modes: it gets
// a read-only mount instead.
class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(const std::string& dir) : dir_(dir) {
    fs::create_directories(dir);
    if (::geteuid() != 0)
      denied_ = ::chmod(dir.c_str(), 0555) == 0 ? EACCES : 0;
    else
      denied_ =
          fixtures::run({"mount", "-t", "tmpfs", "-o", "ro,size=64k", "tmpfs", dir}).status == 0 ? EROFS : 0;
  }
  ~ReadOnlyFolder() {
    if (denied_ == EROFS) fixtures::run({"umount", dir_});
    if (denied_ == EACCES) ::chmod(dir_.c_str(), 0755);
  }
  ReadOnlyFolder(const ReadOnlyFolder&) = delete;
  ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;
  // The errno a file's creation gets there; 0 when the folder could not be made read-only.
  int denied() const { return denied_; }

 private:
  std::string dir_;
  int denied_ = 0;
};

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
  // FFmpegs that exit 0 after a bad join: a file without its index (the trailer did not fit
  // on the disk) and a clip shorter than the segments (the concat demuxer stopped early). The
  // clip's check runs the real FFmpeg.
  std::string good = root_ + "/good.mp4";
  make_clip(good, 4);
  auto lying = [&](const std::string& name, const std::string& writes) {
    return fake_ffmpeg(bin, name,
                       "for a; do out=\"$a\"; done\ncase \"$*\" in *-progress*) exec ffmpeg \"$@\";; esac\n" +
                           writes + " > \"${out#file:}\"\nexit 0");
  };
  std::string no_index = lying("ffmpeg-no-index", "head -c 3000 '" + good + "'");
  std::string short_join = lying("ffmpeg-short", "cat '" + good + "'");
  // Killed by someone else (the system short of memory, a user) long before the time limit.
  std::string killed = fake_ffmpeg(bin, "ffmpeg-killed", "kill -9 $$");
  std::string silent = fake_ffmpeg(bin, "ffmpeg-silent", "exit 3");
  std::string dangling = root_ + "/dangling";
  fs::create_symlink(root_ + "/nowhere", dangling);
  const std::string read_only = root_ + "/read-only";
  const ReadOnlyFolder read_only_folder(read_only);
  std::vector<Case> cases = {
      {"not running", [](TestSource& e) { e.running = false; }, "La grabación no está activa", {}},
      {"empty buffer", [&](TestSource& e) { e.buffer_dir = empty_buffer; }, "Aún no hay nada grabado", {}},
      {"no buffer folder",
       [&](TestSource& e) { e.buffer_dir = root_ + "/missing"; },
       "Aún no hay nada grabado",
       {}},
      {"concat list unwritable", [&](TestSource&) { fs::create_directories(buffer_ + "/concat.txt"); },
       "Is a directory (os error 21)", [&] { fs::remove(buffer_ + "/concat.txt"); }},
      {"clips folder under a file",
       [&](TestSource& e) { e.clips_dir = blocker + "/clips"; },
       "No se pudo crear la carpeta de clips: «" + blocker + "» es un archivo, no una carpeta",
       {}},
      {"clips folder is a file",
       [&](TestSource& e) { e.clips_dir = blocker; },
       "No se pudo crear la carpeta de clips: «" + blocker + "» es un archivo, no una carpeta",
       {}},
      {"clips folder is a link to nothing",
       [&](TestSource& e) { e.clips_dir = dangling + "/clips"; },
       "No se pudo crear la carpeta de clips: «" + dangling + "» es un enlace a algo que no existe",
       {}},
      {"no FFmpeg",
       [&](TestSource& e) { e.ffmpeg = root_ + "/no-such-ffmpeg"; },
       "No such file or directory (os error 2)",
       {}},
      {"FFmpeg fails",
       [&](TestSource& e) { e.ffmpeg = failing; },
       "FFmpeg no pudo crear el clip: [concat] bad \xEF\xBF\xBD input",
       {}},
      {"FFmpeg fails without a word",
       [&](TestSource& e) { e.ffmpeg = silent; },
       "FFmpeg no pudo crear el clip: salió con el código 3 sin decir por qué",
       {}},
      {"FFmpeg killed",
       [&](TestSource& e) { e.ffmpeg = killed; },
       "FFmpeg no pudo crear el clip: lo detuvo la señal 9 (SIGKILL) antes de terminar",
       {}},
      {"FFmpeg leaves a file without its index",
       [&](TestSource& e) { e.ffmpeg = no_index; },
       "FFmpeg no pudo crear el clip: el clip escrito no se puede leer entero (",
       {}},
      {"FFmpeg joins less than the segments hold",
       [&](TestSource& e) { e.ffmpeg = short_join; },
       "FFmpeg no pudo crear el clip: dura 4.0 s de los 10.0 s grabados",
       {}},
  };
  if (read_only_folder.denied()) {
    cases.push_back({"read-only clips folder",
                     [&](TestSource& e) { e.clips_dir = read_only; },
                     "No se pudo escribir en la carpeta de clips «" + read_only +
                         "»: " + platform::os_error_text(read_only_folder.denied()),
                     {}});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = make_engine(buffer_, clips_, 30);
    c.setup(*e);
    auto clip = engine::cut_clip(*e, 10);
    ASSERT_FALSE(clip.ok());
    if (c.expected.ends_with("("))
      EXPECT_TRUE(clip.error().starts_with(c.expected)) << clip.error();
    else
      EXPECT_EQ(clip.error(), c.expected);
    EXPECT_TRUE(e->lock.try_lock());
    e->lock.unlock();
    if (c.undo) c.undo();
  }
  // No failure left an empty or broken clip, or its temporary file, in the folder.
  EXPECT_TRUE(!fs::exists(clips_) || fs::is_empty(clips_));
  if (!read_only_folder.denied()) GTEST_SKIP() << "no read-only folder could be made (root without mount)";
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
      fake_ffmpeg(bin, marker, "for a; do out=\"$a\"; done\nprintf 'partial' > \"${out#file:}\"\n" + nap);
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

// Crafted MP4 layouts: only a file whose top-level boxes fill it exactly, with ftyp first, one
// moov with a movie header and an mdat, passes; 64-bit sizes count like 32-bit ones.
std::string be(uint64_t v, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; i--) out += static_cast<char>(v >> (8 * i) & 0xFF);
  return out;
}
std::string box(const std::string& type, const std::string& body) { return be(8 + body.size(), 4) + type + body; }
std::string wide_box(const std::string& type, const std::string& body) {
  return be(1, 4) + type + be(16 + body.size(), 8) + body;
}
std::string mvhd_v0(uint32_t timescale, uint32_t duration) {
  return box("mvhd", be(0, 4) + be(0, 8) + be(timescale, 4) + be(duration, 4) + std::string(80, '\0'));
}
std::string mvhd_v1(uint32_t timescale, uint64_t duration) {
  return box("mvhd", be(0x01000000, 4) + be(0, 8) + be(0, 8) + be(timescale, 4) + be(duration, 8) + std::string(80, '\0'));
}

TEST(ClipBoxes, TopLevelLayoutAndMovieLength) {
  const std::string ftyp = box("ftyp", "isom" + be(512, 4) + "isomiso2avc1mp41");
  const std::string moov = box("moov", mvhd_v0(1000, 30033) + box("trak", std::string(40, 't')));
  const std::string mdat = box("mdat", std::string(300, 'p'));
  const std::string good = ftyp + moov + box("free", "") + mdat;
  struct Case {
    std::string name, bytes;
    std::optional<double> seconds;  // none: refused with `reason`
    std::string reason;
    uint64_t size_told = 0;  // 0: the buffer's size
  } cases[] = {
      {"index first", good, 30.033, ""},
      {"index last", ftyp + mdat + moov, 30.033, ""},
      {"64-bit data and index sizes",
       ftyp + wide_box("moov", mvhd_v1(90000, 5400000ull)) + wide_box("mdat", std::string(40, 'p')), 60.0, ""},
      {"cut off inside the data", good.substr(0, good.size() - 100), {}, "las cajas no suman el tamaño del archivo"},
      {"cut off inside a box header", good + std::string(3, '\0'), {}, "el archivo acaba a media caja"},
      {"file larger than its boxes", good, {}, "el archivo acaba a media caja", good.size() + 4},
      {"cut off inside the index", ftyp + mdat + moov.substr(0, 40), {}, "las cajas no suman el tamaño del archivo"},
      {"no index", ftyp + mdat, {}, "le falta el índice (moov)"},
      {"no data", ftyp + moov, {}, "le faltan los datos (mdat)"},
      {"two indexes", ftyp + moov + mdat + moov, {}, "tiene dos índices (moov)"},
      {"not starting with ftyp", mdat + ftyp + moov, {}, "no empieza por la caja ftyp"},
      {"empty file", "", {}, "no empieza por la caja ftyp"},
      {"data never closed (size 0)", ftyp + moov + be(0, 4) + "mdat" + std::string(30, 'p'), {},
       "la caja mdat no se terminó de escribir"},
      {"box size below its header", ftyp + be(4, 4) + "mdat" + moov, {}, "las cajas no suman el tamaño del archivo"},
      {"64-bit size past the end", ftyp + moov + be(1, 4) + "mdat" + be(1ull << 40, 8) + "pp", {},
       "las cajas no suman el tamaño del archivo"},
      {"index children do not fill it", ftyp + box("moov", mvhd_v0(1000, 1) + be(64, 4) + "trak") + mdat, {},
       "las cajas no suman el tamaño del archivo"},
      {"index without movie header", ftyp + box("moov", box("trak", "x")) + mdat, {},
       "el índice no tiene cabecera (mvhd)"},
      {"movie header cut short", ftyp + box("moov", box("mvhd", be(0, 12))) + mdat, {},
       "la cabecera del índice está cortada"},
      {"unknown length", ftyp + box("moov", mvhd_v0(1000, 0xFFFFFFFF)) + mdat, {}, "el índice no dice cuánto dura"},
      {"no time scale", ftyp + box("moov", mvhd_v0(0, 100)) + mdat, {}, "el índice no dice cuánto dura"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& bytes = c.bytes;
    auto read = [&bytes](uint64_t offset, size_t len) {
      return offset >= bytes.size() ? std::string() : bytes.substr(offset, len);
    };
    auto secs = engine::mp4_box_seconds(c.size_told ? c.size_told : bytes.size(), read);
    if (c.seconds) {
      ASSERT_TRUE(secs.ok()) << secs.error();
      EXPECT_DOUBLE_EQ(*secs, *c.seconds);
    } else {
      ASSERT_FALSE(secs.ok());
      EXPECT_EQ(secs.error(), c.reason);
    }
  }
}

TEST(ClipCut, ConcatLineQuoting) {
  struct Case {
    std::string path, line;
  } cases[] = {
      {"/b/seg_000012.ts", "file 'file:/b/seg_000012.ts'\n"},
      {"/d/Clips\\it's\\seg_000012.ts", "file 'file:/d/Clips\\it'\\''s\\seg_000012.ts'\n"},
      {"/a/''/ñ.ts", "file 'file:/a/'\\'''\\''/ñ.ts'\n"},
      {"/http://host/seg.ts", "file 'file:/http://host/seg.ts'\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(engine::concat_line(c.path), c.line) << c.path;
}

TEST(ClipCut, ArgumentsAndNames) {
  EXPECT_EQ(
      engine::cut_ffmpeg_args("/b/concat.txt", "/c/x.mp4"),
      (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-y", "-f", "concat", "-safe", "0",
                                "-i", "file:/b/concat.txt", "-c", "copy", "-bsf:a", "aac_adtstoasc",
                                "-movflags", "+faststart", "-f", "mp4", "file:/c/x.mp4"}));
  setenv("TZ", "UTC0", 1);
  tzset();
  auto t = system_clock::time_point(seconds(1772917445));  // 2026-03-07 21:04:05 UTC
  EXPECT_EQ(engine::clip_file_name(t), "BrivonClip_2026-03-07_21-04-05.mp4");
  EXPECT_EQ(engine::clip_file_name(t, 2), "BrivonClip_2026-03-07_21-04-05-2.mp4");
}

}  // namespace
