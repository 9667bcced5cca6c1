// The clip library listing (30 newest, cache clean-up) and the retention of old clips.
#include "engine/clip_list.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>

#include "common/clip_media.h"
#include "app/clip_save.h"
#include "cloud/cloud.h"
#include "common/fake_app.h"
#include "engine/engine.h"
#include "fixtures/fixtures.h"

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace clips_test;

namespace {

// Sets the file's modification time; the listing orders by it and retention ages by it.
void set_written(const std::string& path, system_clock::time_point t) {
  fs::last_write_time(path, std::chrono::file_clock::from_sys(t));
}

// The engine gets the counting wrapper, so each listing's FFmpeg runs can be counted from root_.
class ClipsFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fixtures::make_temp_dir("clip-list");
    clips_ = root_ + "/clips";
    thumbs_ = root_ + "/thumbs";
    fs::create_directories(clips_);
    app_ = std::make_shared<testing_support::FakeApp>();
    auto& st = app_->raw_state();
    st.thumbs_dir = thumbs_;
    app_->make_engine(root_ + "/buffer", clips_, 30);
    st.engine->set_ffmpeg(counting_ffmpeg(root_));
  }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(root_);
  }
  std::string root_, clips_, thumbs_;
  std::shared_ptr<testing_support::FakeApp> app_;
};

// Forty-five copies one second apart make clip 44 the newest.
TEST_F(ClipsFolder, ThirtyNewestFirstWithCachedThumbnails) {
  std::string sample = root_ + "/sample.mp4";
  make_clip(sample, 1.5);
  auto base = system_clock::now() - hours(1);
  for (int i = 0; i < 45; i++) {
    char name[64];
    std::snprintf(name, sizeof name, "BrivonClip_%02d.mp4", i);
    fs::copy_file(sample, clips_ + "/" + name);
    set_written(clips_ + "/" + name, base + seconds(i));  // clip 44 is the newest
  }
  // Listed or not by name: only a last extension of exactly "mp4" after a non-leading dot.
  for (auto [name, listed] : std::initializer_list<std::pair<const char*, bool>>{{"upper.MP4", false},
                                                                                 {".mp4", false},
                                                                                 {"x.mp4.part", false},
                                                                                 {"notes.txt", false},
                                                                                 {"two.ext.mp4", true}}) {
    fs::copy_file(sample, clips_ + "/" + name);
    set_written(clips_ + "/" + name, base + minutes(10));
    // Checks the name rule itself, in addition to its effect on the listing below.
    EXPECT_EQ(engine::is_listed_clip_name(name), listed) << name;
  }
  // A folder with the extension passes the name rule and is listed, even though it has no size or
  // thumbnail.
  fs::create_directories(clips_ + "/folder.mp4");  // listed too, as the folder listing shows it
  set_written(clips_ + "/folder.mp4", base + minutes(9));
  // Cache files of a clip that left the list, of an older size of a kept clip, and a stray file.
  fs::create_directories(thumbs_);
  // All three kinds of file must be gone after the listing; the set comparison below proves it.
  for (const char* stale :
       {"BrivonClip_00-1234.jpg", "BrivonClip_00-1234.txt", "BrivonClip_44-1.jpg", "junk"})
    write_file(thumbs_ + "/" + stale, "old");

  // The link of an uploaded copy comes from the service link's uploads map, by file name.
  app_->make_cloud(root_ + "/roaming").record_upload("BrivonClip_43.mp4", "https://brivon/c/43");

  // The order is two.ext.mp4 (ten minutes after base), then the folder (nine minutes), then clips
  // 44 down to 17. That is 2 + 28 = 30 entries.
  auto list = engine::list_clips_scan(app::clip_folders(*app_));
  ASSERT_EQ(list.size(), 30u);
  EXPECT_EQ(list[0].file_name, "two.ext.mp4");
  EXPECT_EQ(list[1].file_name, "folder.mp4");
  EXPECT_EQ(list[2].file_name, "BrivonClip_44.mp4");
  EXPECT_EQ(list[29].file_name, "BrivonClip_17.mp4");
  for (size_t i = 2; i < list.size(); i++) {
    SCOPED_TRACE(list[i].file_name);
    EXPECT_EQ(list[i].path, clips_ + "/" + list[i].file_name);
    EXPECT_EQ(list[i].size_bytes, fs::file_size(sample));
    // The seconds field stays 0 for clips found by scanning.
    EXPECT_EQ(list[i].seconds, 0u);
    EXPECT_TRUE(list[i].thumb);
    ASSERT_TRUE(list[i].duration);
    EXPECT_NEAR(*list[i].duration, 1.5, 0.1);
  }
  // list[3] is clip 43, the one recorded as uploaded.
  EXPECT_EQ(list[3].url, "https://brivon/c/43");
  EXPECT_FALSE(list[2].url);
  // created_at is the last write time in local time.
  EXPECT_EQ(list[2].created_at,
            engine::rfc3339_local(time_point_cast<system_clock::duration>(base + seconds(44))));
  // One FFmpeg run per clip. The folder gets one too; it yields no thumbnail to cache, so every
  // listing tries it again.
  EXPECT_EQ(ffmpeg_runs(root_), 30);

  // Every listed entry keeps its .txt note, but the folder gets no .jpg.
  std::set<std::string> cached;
  for (auto& e : fs::directory_iterator(thumbs_)) cached.insert(e.path().filename().string());
  std::set<std::string> expected;
  for (const auto& c : list) {
    expected.insert(engine::thumb_key(c.path) + ".txt");
    if (c.file_name != "folder.mp4") expected.insert(engine::thumb_key(c.path) + ".jpg");
  }
  EXPECT_EQ(cached, expected);

  auto again = engine::list_clips_scan(app::clip_folders(*app_));
  // Only the folder, having no cached picture, runs FFmpeg again: 30 + 1 runs.
  EXPECT_EQ(ffmpeg_runs(root_), 31);
  EXPECT_EQ(again, list);

  // A clip removed from the folder takes its cache files with it at the next listing; the
  // one that comes back into the 30 gets its own.
  std::string gone_key = engine::thumb_key(clips_ + "/BrivonClip_44.mp4");
  fs::remove(clips_ + "/BrivonClip_44.mp4");
  // Clip 16 moves into the 30 and the folder reruns, giving 31 + 2 = 33 runs.
  auto after = engine::list_clips_scan(app::clip_folders(*app_));
  EXPECT_EQ(after.back().file_name, "BrivonClip_16.mp4");
  EXPECT_EQ(ffmpeg_runs(root_), 33);
  EXPECT_FALSE(fs::exists(thumbs_ + "/" + gone_key + ".jpg"));
  EXPECT_FALSE(fs::exists(thumbs_ + "/" + gone_key + ".txt"));
  EXPECT_TRUE(fs::exists(thumbs_ + "/" + engine::thumb_key(clips_ + "/BrivonClip_16.mp4") + ".jpg"));

  // After the removal, index 2 is clip 43.
  auto json = nlohmann::json::parse(engine::clip_list_json(after));
  ASSERT_TRUE(json.is_array());
  EXPECT_EQ(json.size(), 30u);
  EXPECT_EQ(json[2]["file_name"], "BrivonClip_43.mp4");
}

// With no clips folder, the listing returns nothing and removes every cache file as stale.
TEST_F(ClipsFolder, MissingClipsFolderListsNothingAndEmptiesTheCache) {
  fs::remove_all(clips_);
  fs::create_directories(thumbs_);
  write_file(thumbs_ + "/a-1.jpg", "x");
  EXPECT_TRUE(engine::list_clips_scan(app::clip_folders(*app_)).empty());
  EXPECT_TRUE(fs::is_empty(thumbs_));
  EXPECT_EQ(engine::clip_list_json({}), "[]");
}

// Only names starting with the exact, case-sensitive clip prefix and ending in ".mp4" are removed,
// and only when strictly older than keep_days. An age of exactly 7 days is kept while 7 days plus
// 1 second is not, and future times and folders are kept.
TEST_F(ClipsFolder, RetentionDeletesExactlyTheOldOwnClips) {
  auto now = system_clock::now();
  struct File {
    std::string name;
    system_clock::duration age;
    bool deleted_at_7_days;
  } files[] = {
      {"BrivonClip_old.mp4", hours(24 * 7) + seconds(1), true},
      {"BrivonClip_2026-01-01_10-00-00.mp4", hours(24 * 400), true},
      {"BrivonClip_exactly.mp4", hours(24 * 7), false},
      {"BrivonClip_young.mp4", hours(24 * 6), false},
      {"BrivonClip_future.mp4", -hours(24 * 30), false},
      {"other.mp4", hours(24 * 30), false},
      {"BrivonClip_upper.MP4", hours(24 * 30), false},
      {"brivonclip_lower.mp4", hours(24 * 30), false},
      {"BrivonClip_x.mp4.txt", hours(24 * 30), false},
      {"notes.txt", hours(24 * 30), false},
  };
  for (const auto& f : files) {
    write_file(clips_ + "/" + f.name, "clip");
    set_written(clips_ + "/" + f.name, now - f.age);
  }
  fs::create_directories(clips_ + "/BrivonClip_folder.mp4");
  set_written(clips_ + "/BrivonClip_folder.mp4", now - hours(24 * 30));

  // Writes happen under settings_lock, as for other settings users.
  auto set_keep_days = [&](uint32_t d) {
    std::lock_guard l(app_->raw_state().settings_lock);
    app_->raw_state().settings.keep_days = d;
  };
  set_keep_days(0);
  // With keep_days 0 nothing is removed, whatever the age.
  engine::clip_retention_pass(clips_, app_->raw_state().settings.keep_days, now);
  for (const auto& f : files) EXPECT_TRUE(fs::exists(clips_ + "/" + f.name)) << "keep_days 0: " << f.name;

  set_keep_days(7);
  engine::clip_retention_pass(clips_, app_->raw_state().settings.keep_days, now);
  for (const auto& f : files) EXPECT_EQ(fs::exists(clips_ + "/" + f.name), !f.deleted_at_7_days) << f.name;
  EXPECT_TRUE(fs::is_directory(clips_ + "/BrivonClip_folder.mp4"));
}

// The thread must run its first pass at once rather than after its hourly wait.
TEST_F(ClipsFolder, RetentionThreadPassesAtOnceAndStopsWhenOwnerGoes) {
  {
    std::lock_guard l(app_->raw_state().settings_lock);
    app_->raw_state().settings.keep_days = 1;
  }
  write_file(clips_ + "/BrivonClip_old.mp4", "clip");
  set_written(clips_ + "/BrivonClip_old.mp4", system_clock::now() - hours(48));
  auto t0 = steady_clock::now();
  {
    engine::ClipRetentionThread retention(
        [this] { engine::clip_retention_pass(clips_, app_->raw_state().settings_snapshot().keep_days); });
    EXPECT_TRUE(fixtures::wait_until([&] { return retention.passes() >= 1; }, seconds(30)));
    EXPECT_FALSE(fs::exists(clips_ + "/BrivonClip_old.mp4"));
  }
  EXPECT_LT(steady_clock::now() - t0, minutes(5));  // the hourly sleep does not hold the owner
}

}  // namespace
