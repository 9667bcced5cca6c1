/*
 * Tests how list_segments picks segment files out of a folder by prefix and decimal index, the
 * order it returns them in, and what it gives for an unusable folder. The last test checks the
 * timestamped stderr line that push_ffmpeg_line writes.
 */
#include "engine/segments.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "diag/log.h"
#include "fixtures.h"

namespace fs = std::filesystem;

namespace {

// Reduces segments to (index, file name) pairs so a whole listing compares with one EXPECT_EQ; the
// folder part of each path is checked separately.
std::vector<std::pair<uint64_t, std::string>> names(const std::vector<engine::Segment>& segs) {
  std::vector<std::pair<uint64_t, std::string>> out;
  for (const auto& s : segs) out.emplace_back(s.index, fs::path(s.path).filename().string());
  return out;
}

TEST(ListSegments, OrdersByIndexAndFiltersNames) {
  std::string dir = fixtures::make_temp_dir("segments");
  // Accepted names carry only decimal digits, optionally after a single '+', with leading zeros
  // allowed up to the uint64 maximum; the ignored ones differ by case, sign, suffix, spacing, hex,
  // overflow by one, or prefix position.
  for (const char* name :
       {"seg_000010.ts", "seg_2.ts", "seg_+7.ts", "seg_000000.ts", "seg_18446744073709551615.ts",
        // ignored:
        "seg_.ts", "seg_-1.ts", "seg_1a.ts", "seg_3.TS", "SEG_4.ts", "seg_5.ts.part", "seg_++6.ts",
        "seg_+.ts", "seg_ 8.ts", "seg_18446744073709551616.ts", "p_001.ts", "seg_9", "xseg_9.ts",
        "seg_0x1.ts"})
    std::ofstream(dir + "/" + name) << "x";
  // seg_5.ts exists only as this folder, so index 5 in the expected list comes from it alone.
  fs::create_directory(dir + "/seg_5.ts");  // a folder named like a segment still counts

  auto segs = engine::list_segments(dir, "seg_");
  std::vector<std::pair<uint64_t, std::string>> expected = {
      {0, "seg_000000.ts"}, {2, "seg_2.ts"},       {5, "seg_5.ts"},
      {7, "seg_+7.ts"},     {10, "seg_000010.ts"}, {18446744073709551615ull, "seg_18446744073709551615.ts"},
  };
  EXPECT_EQ(names(segs), expected);
  for (const auto& s : segs) EXPECT_EQ(fs::path(s.path).parent_path(), fs::path(dir));

  EXPECT_EQ(names(engine::list_segments(dir, "p_")),
            (std::vector<std::pair<uint64_t, std::string>>{{1, "p_001.ts"}}));
}

// Four names parse to index 3; they must follow seg_1 in the order directory_iterator yields them,
// so sorting by index keeps the listing order for equal indexes rather than ordering them by name.
TEST(ListSegments, EqualIndexesKeepTheFolderOrder) {
  std::string dir = fixtures::make_temp_dir("segments-equal");
  for (const char* name : {"seg_3.ts", "seg_03.ts", "seg_+3.ts", "seg_003.ts", "seg_1.ts"})
    std::ofstream(dir + "/" + name) << "x";
  std::vector<std::string> folder_order;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename() != "seg_1.ts") folder_order.push_back(e.path().filename().string());
  auto segs = engine::list_segments(dir, "seg_");
  ASSERT_EQ(segs.size(), 5u);
  EXPECT_EQ(fs::path(segs[0].path).filename(), "seg_1.ts");
  for (size_t i = 0; i < folder_order.size(); ++i)
    EXPECT_EQ(fs::path(segs[i + 1].path).filename(), folder_order[i]);
}

TEST(ListSegments, UnreadableFolderGivesNothing) {
  EXPECT_TRUE(engine::list_segments("/nonexistent/buffer", "seg_").empty());
  std::string file = fixtures::make_temp_dir("segments-file") + "/seg_1.ts";
  std::ofstream(file) << "x";
  EXPECT_TRUE(engine::list_segments(file, "seg_").empty());
}

TEST(PushFfmpegLine, TaggedLogLine) {
  testing::internal::CaptureStderr();
  diag::push_ffmpeg_line("frame=  60 fps=30");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(
      err, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \[ffmpeg\] frame=  60 fps=30\n)")))
      << err;
}

}  // namespace
