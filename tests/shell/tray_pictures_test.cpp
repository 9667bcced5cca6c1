// The tray pictures written to the runtime folder: written once, kept while they hold the
// built-in bytes, and rewritten (never followed) when something else stands in their place.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "fixtures.h"
#include "resources/embedded_files.h"
#include "shell/tray.h"

namespace {

namespace fs = std::filesystem;

ino_t inode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

TEST(TrayPictures, WrittenOnceAndRewrittenOverAPlantedLink) {
  fixtures::EnvGuard env;
  const std::string runtime = fixtures::make_temp_dir("tray-pictures");
  env.set("XDG_RUNTIME_DIR", runtime);
  auto dir = shell::tray_pictures_dir();
  ASSERT_TRUE(dir.ok()) << dir.error();
  ASSERT_FALSE(resources::tray_pictures().empty());
  const std::string first = *dir + "/" + std::string(resources::tray_pictures().front().name);
  const std::string last = *dir + "/" + std::string(resources::tray_pictures().back().name);
  const ino_t before = inode_of(first);

  fixtures::write_file(runtime + "/elsewhere", "ajeno");
  fs::remove(last);
  fs::create_symlink(runtime + "/elsewhere", last);
  ASSERT_TRUE(shell::tray_pictures_dir().ok());
  EXPECT_EQ(inode_of(first), before) << "an intact picture is not written again";
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(last)));
  EXPECT_EQ(fs::file_size(last), resources::tray_pictures().back().bytes.size());
  EXPECT_EQ(fixtures::read_file(runtime + "/elsewhere"), "ajeno");
}

}  // namespace
