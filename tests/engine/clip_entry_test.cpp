// Clip entries: the JSON form, the times, the duration note and the thumbnail cache with real FFmpeg.
#include "engine/clip_entry.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>

#include "common/clip_media.h"
#include "engine/engine.h"
#include "fixtures/fixtures.h"

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace clips_test;

namespace {

// Pins the exact key order and text of clip_entry_json as rendered by json_text. Unset optionals
// appear as null, and once set they appear as their values.
TEST(ClipEntry, JsonKeysInOrderAndAbsentAsNull) {
  // The aggregate follows the field order the JSON shows: path, file_name, seconds, size_bytes,
  // created_at, then the three optionals duration, thumb and url.
  engine::ClipEntry e{"/c/a.mp4",   "a.mp4",      30,          1234, "2026-03-07T21:04:05+01:00",
                      std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(engine::json_text(engine::clip_entry_json(e)),
            R"({"path":"/c/a.mp4","file_name":"a.mp4","seconds":30,"size_bytes":1234,)"
            R"("created_at":"2026-03-07T21:04:05+01:00","duration":null,"thumb":null,"url":null})");
  e.duration = 30.05;
  e.thumb = "data:image/jpeg;base64,AA==";
  e.url = "https://x/c";
  EXPECT_EQ(
      engine::json_text(engine::clip_entry_json(e)),
      R"({"path":"/c/a.mp4","file_name":"a.mp4","seconds":30,"size_bytes":1234,)"
      R"("created_at":"2026-03-07T21:04:05+01:00","duration":30.05,"thumb":"data:image/jpeg;base64,AA==",)"
      R"("url":"https://x/c"})");
  // A name that is not UTF-8 (possible on Linux) and a non-finite duration still give valid JSON.
  e.path = "/c/b\xFF.mp4";
  // JSON has no literal for NaN, so the expected result is null.
  e.duration = NAN;
  auto text = engine::json_text(engine::clip_entry_json(e));
  // The lone 0xFF byte must come out as U+FFFD in its three-byte UTF-8 form. The match is by
  // substring, so the rest of the object is not pinned here.
  EXPECT_NE(text.find("\"path\":\"/c/b\xEF\xBF\xBD.mp4\""), std::string::npos) << text;
  EXPECT_NE(text.find(R"("duration":null)"), std::string::npos);
}

// Each case sets TZ and expects local wall time with its signed offset. The fraction follows the
// precision of the input: 250 ms gives .250, 1 µs gives .000001, and 120000001 ns gives all nine
// digits. Whole seconds get no fraction.
TEST(ClipEntry, Rfc3339LocalTime) {
  struct Case {
    const char* tz;
    nanoseconds since_epoch;
    std::string text;
  } cases[] = {
      {"CET-1", seconds(1772917445), "2026-03-07T22:04:05+01:00"},
      {"CET-1", seconds(1772917445) + milliseconds(250), "2026-03-07T22:04:05.250+01:00"},
      {"UTC0", seconds(1772917445) + microseconds(1), "2026-03-07T21:04:05.000001+00:00"},
      {"UTC0", seconds(1772917445) + nanoseconds(120000001), "2026-03-07T21:04:05.120000001+00:00"},
      {"<-0330>3:30", seconds(1772917445), "2026-03-07T17:34:05-03:30"},
  };
  for (const auto& c : cases) {
    // These are POSIX TZ strings, where the sign is inverted. "CET-1" is one hour east, so
    // 21:04:05 UTC becomes 22:04:05+01:00. "<-0330>3:30" is three and a half hours west, giving
    // 17:34:05-03:30.
    setenv("TZ", c.tz, 1);
    // Without tzset the C library can keep using the zone it loaded earlier.
    tzset();
    EXPECT_EQ(
        engine::rfc3339_local(system_clock::time_point(duration_cast<system_clock::duration>(c.since_epoch))),
        c.text);
  }
  // Restores the process default so later tests do not run in the last case's zone.
  unsetenv("TZ");
  tzset();
}

// Only the first "Duration: " line counts, read as HH:MM:SS.ss, so 00:01:02.50 gives 62.5. N/A, a
// missing field or a non-digit gives no value.
TEST(ClipEntry, DurationFromFfmpegReport) {
  struct Case {
    std::string report;
    std::optional<double> seconds;
  } cases[] = {
      {"Input #0\n  Duration: 00:01:02.50, start: 1.400000, bitrate: 1 kb/s\n", 62.5},
      {"  Duration: 00:00:10.02", 10.02},
      {"  Duration: 01:00:00.00, start: 0\n  Duration: 00:00:05.00,", 3600},  // the first one counts
      {"  Duration: N/A, start: 0.000000", std::nullopt},
      {"  Duration: 00:01, start", std::nullopt},
      {"  Duration: 00:x1:02.00, start", std::nullopt},
      {"no description at all", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(engine::parse_ffmpeg_duration(c.report), c.seconds) << c.report;

  // duration_note_text writes plain decimal digits without an exponent, even for 1e21 and 1e-7.
  // parse_decimal must read each one back to the same double.
  struct Note {
    double value;
    std::string text;
  } notes[] = {{30, "30"},
               {30.05, "30.05"},
               {62.5, "62.5"},
               {0.0000001, "0.0000001"},
               {1e21, "1000000000000000000000"}};
  for (const auto& n : notes) {
    EXPECT_EQ(engine::duration_note_text(n.value), n.text);
    // This is an exact double comparison, so the note must round-trip bit for bit.
    EXPECT_EQ(engine::parse_decimal(n.text), n.value) << n.text;
  }
  // These cases cover an empty string, leading space, exponent, inf, nan, interior space, and a
  // lone sign or dot.
  for (const char* bad : {"", " 30", "1e3", "inf", "nan", "3 0", "+", "."})
    EXPECT_FALSE(engine::parse_decimal(bad)) << bad;
}

// EVP_DecodeBlock counts the zero bytes that padding stands for, so its result is always a
// multiple of 3. The buffer sized to the input is enough because decoding turns 4 characters into
// 3 bytes.
std::string decode_base64(const std::string& text) {
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  // Each trailing '=' stands for one surplus byte. For example, "AA==" decodes to 3 bytes, and
  // subtracting 2 leaves 1.
  out.resize(n - std::count(text.end() - 2, text.end(), '='));
  return out;
}

// Each test gets a temporary root holding a clips folder and a counting FFmpeg wrapper whose runs
// ffmpeg_runs reads back. The thumbs folder is not made here; enrichment creates it.
class Thumbnails : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fixtures::make_temp_dir("clip-entry");
    clips_ = root_ + "/clips";
    thumbs_ = root_ + "/cache/thumbs";
    fs::create_directories(clips_);
    ffmpeg_ = counting_ffmpeg(root_);
  }
  void TearDown() override {
    // On failure the folder is kept so its files can be inspected.
    if (!HasFailure()) fs::remove_all(root_);
  }
  // Only path and file_name are set. All other fields keep their defaults, so any value found
  // afterwards came from enrichment.
  engine::ClipEntry entry_for(const std::string& path) {
    engine::ClipEntry e;
    e.path = path;
    e.file_name = fs::path(path).filename().string();
    return e;
  }
  // The links default to empty, so the url stays absent unless a test passes a lookup.
  engine::ClipEntry enrich(const engine::ClipEntry& e, const engine::UploadLinks& links = {}) {
    return engine::enrich_clip_entry_with(ffmpeg_, thumbs_, links, e);
  }
  std::string root_, clips_, thumbs_, ffmpeg_;
};

// The cache key is the file stem, a dash and the size in bytes. Its .jpg and .txt files share that
// key, so a clip rewritten at a new size misses the cache.
TEST_F(Thumbnails, MadeOnceThenReadFromTheCache) {
  std::string clip = clips_ + "/BrivonClip_2026-03-07_21-04-05.mp4";
  make_clip(clip, 3);
  std::string key = "BrivonClip_2026-03-07_21-04-05-" + std::to_string(fs::file_size(clip));
  EXPECT_EQ(engine::thumb_key(clip), key);

  auto first = enrich(entry_for(clip));
  // One FFmpeg run yields both the thumbnail and the duration.
  EXPECT_EQ(ffmpeg_runs(root_), 1);
  ASSERT_TRUE(first.thumb);
  const std::string prefix = "data:image/jpeg;base64,";
  ASSERT_EQ(first.thumb->rfind(prefix, 0), 0u);
  // The data URL payload must be exactly the bytes of the cached JPEG.
  EXPECT_EQ(decode_base64(first.thumb->substr(prefix.size())), read_file(thumbs_ + "/" + key + ".jpg"));
  EXPECT_EQ(probe(thumbs_ + "/" + key + ".jpg").width, 480);
  // The duration is the one FFmpeg reports on its "Duration: " line.
  auto report = fixtures::run({"ffmpeg", "-hide_banner", "-i", clip});
  ASSERT_TRUE(first.duration);
  // Compares against FFmpeg's own stderr report of the same clip, parsed the same way.
  EXPECT_EQ(first.duration, engine::parse_ffmpeg_duration(report.err));
  EXPECT_NEAR(*first.duration, 3.0, 0.1);
  EXPECT_EQ(read_file(thumbs_ + "/" + key + ".txt"), engine::duration_note_text(*first.duration));

  // This call is served from the .jpg and .txt files, with no new run.
  auto again = enrich(entry_for(clip));
  EXPECT_EQ(ffmpeg_runs(root_), 1);
  EXPECT_EQ(again, first);

  // A thumbnail deleted by hand is made again, and the note rewritten with it.
  fs::remove(thumbs_ + "/" + key + ".jpg");
  // The bogus note "12" must not survive. Because the .jpg is gone, FFmpeg runs again and the
  // remade entry matches the first, so the note is rewritten too.
  write_file(thumbs_ + "/" + key + ".txt", "12");
  auto remade = enrich(entry_for(clip));
  EXPECT_EQ(ffmpeg_runs(root_), 2);
  EXPECT_EQ(remade, first);
}

// A missing file has size 0 and key "gone-0". The failed attempt still leaves an empty note but no
// picture.
TEST_F(Thumbnails, WhatCannotBeHadStaysAbsent) {
  // A missing clip: key with size 0, an empty note, no thumbnail.
  auto missing = enrich(entry_for(clips_ + "/gone.mp4"));
  EXPECT_FALSE(missing.duration);
  EXPECT_FALSE(missing.thumb);
  EXPECT_EQ(read_file(thumbs_ + "/gone-0.txt"), "");
  EXPECT_FALSE(fs::exists(thumbs_ + "/gone-0.jpg"));

  // An empty note beside a thumbnail is a cached answer: no new run, no duration.
  std::string clip = clips_ + "/c.mp4";
  make_clip(clip, 2);
  std::string key = engine::thumb_key(clip);
  fs::create_directories(thumbs_);
  // An empty note beside a .jpg counts as a cached answer of "no duration", so no FFmpeg run
  // happens.
  write_file(thumbs_ + "/" + key + ".txt", "");
  write_file(thumbs_ + "/" + key + ".jpg", "jpeg bytes");
  int runs = ffmpeg_runs(root_);
  auto cached = enrich(entry_for(clip));
  EXPECT_EQ(ffmpeg_runs(root_), runs);
  EXPECT_FALSE(cached.duration);
  EXPECT_EQ(cached.thumb, "data:image/jpeg;base64," + engine::base64_encode("jpeg bytes"));

  // Fields are replaced, never kept from the entry handed in.
  auto stale = entry_for(clips_ + "/gone.mp4");
  stale.duration = 9;
  stale.thumb = "x";
  stale.url = "https://old";
  auto fresh = enrich(stale);
  EXPECT_FALSE(fresh.duration || fresh.thumb || fresh.url);
}

// The lookup gets only the file name. A clip in a subfolder with a different name, such as
// a.mp4.bak, gets no link.
TEST_F(Thumbnails, LinkByFileName) {
  std::map<std::string, std::string> uploads{{"a.mp4", "https://brivon/c/a"}};
  engine::UploadLinks links = [&](const std::string& name) -> std::optional<std::string> {
    auto it = uploads.find(name);
    return it == uploads.end() ? std::nullopt : std::optional(it->second);
  };
  auto a = entry_for(clips_ + "/a.mp4");
  EXPECT_EQ(enrich(a, links).url, "https://brivon/c/a");
  auto other = entry_for(clips_ + "/sub/a.mp4.bak");
  EXPECT_FALSE(enrich(other, links).url);
}

// Cache files stay inside the thumbs folder whatever the clip's name looks like.
TEST_F(Thumbnails, CacheNamesStayInTheThumbsFolder) {
  // Covers a dot-dot name, a name starting with dots, a path climbing out of the clips folder, and
  // a relative name starting with a dash.
  for (std::string path : {clips_ + "/..", clips_ + "/..mp4", clips_ + "/../../x.mp4", std::string("-y.mp4")})
    enrich(entry_for(path));
  for (auto& e : fs::recursive_directory_iterator(root_)) {
    std::string p = e.path().string();
    bool ours =
        p.rfind(clips_, 0) == 0 || p.rfind(root_ + "/cache", 0) == 0 || p == root_ + "/runs" || p == ffmpeg_;
    EXPECT_TRUE(ours) << p;
  }
  // A subfolder here would mean a slash or dot-dot in a name was used as a path.
  for (auto& e : fs::directory_iterator(thumbs_)) EXPECT_TRUE(e.is_regular_file()) << e.path();
  // The clip path ".." has the file name ".." and no size, so its key is "..-0".
  EXPECT_TRUE(fs::exists(thumbs_ + "/..-0.txt"));
}

// The thumbnails show the user's screen: readable by the user alone under a umask that would
// let everyone read them, whether the cache is new or left by a version that made it 0755/0644.
TEST_F(Thumbnails, CacheIsTheUsersAloneWhateverTheUmask) {
  // Forces a permissive umask for the test and restores the previous one when the guard leaves
  // scope.
  struct UmaskGuard {
    mode_t old = ::umask(022);
    ~UmaskGuard() { ::umask(old); }
  } umask_022;
  struct Case {
    std::string name;
    bool earlier_cache;  // a thumbs folder 0755 holding a 0644 picture without its note
  } cases[] = {{"fresh", false}, {"earlier", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string clip = clips_ + "/" + c.name + ".mp4";
    make_clip(clip, 2);
    const std::string key = engine::thumb_key(clip);
    // A .jpg without its note is not a cached answer, so FFmpeg runs and replaces the partial
    // picture; the width check then proves it.
    if (c.earlier_cache) {
      fs::create_directories(thumbs_);
      ::chmod(thumbs_.c_str(), 0755);
      write_file(thumbs_ + "/" + key + ".jpg", "half a picture");
      ::chmod((thumbs_ + "/" + key + ".jpg").c_str(), 0644);
    }
    const auto e = enrich(entry_for(clip));
    ASSERT_TRUE(e.thumb && e.duration);
    EXPECT_EQ(probe(thumbs_ + "/" + key + ".jpg").width, 480);
    // The folder must be 0700 and both files 0600, including a folder and picture that existed
    // with wider modes.
    EXPECT_EQ(fs::status(thumbs_).permissions(), fs::perms::owner_all);
    for (const char* ext : {".jpg", ".txt"})
      EXPECT_EQ(fs::status(thumbs_ + "/" + key + ext).permissions(),
                fs::perms::owner_read | fs::perms::owner_write)
          << ext;
  }
}

TEST_F(Thumbnails, HungFfmpegIsKilledAtTheLimit) {
  std::string clip = clips_ + "/c.mp4";
  make_clip(clip, 2);
  std::string marker = "hung-thumb-" + std::to_string(getpid());
  std::string hung = fake_ffmpeg(root_, marker, "exec sleep 600");
  // The final argument sets a one-second limit for the FFmpeg run.
  auto e = engine::enrich_clip_entry_with(hung, thumbs_, {}, entry_for(clip), milliseconds(1000));
  EXPECT_FALSE(e.thumb);
  EXPECT_FALSE(e.duration);
  // The sleeping process must actually be gone, not just abandoned.
  EXPECT_TRUE(fixtures::wait_until([&] { return fixtures::find_processes(marker).empty(); }, seconds(10)));
  // No thumbnail is cached, so the next listing tries again with a working FFmpeg.
  auto retried = enrich(entry_for(clip));
  EXPECT_TRUE(retried.thumb);
  EXPECT_TRUE(retried.duration);
}

}  // namespace
