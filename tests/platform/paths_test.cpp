#include "platform/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "fixtures.h"

namespace fs = std::filesystem;

namespace {

using fixtures::EnvGuard;

std::string must(common::Result<std::string> r) {
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? r.value() : std::string();
}

void write_file(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  fixtures::write_file(path, text);
}

TEST(Paths, DataFoldersFollowXdgWithHomeFallbacks) {
  EnvGuard env;
  std::string home = fixtures::make_temp_dir("paths-home");
  env.set("HOME", home);
  env.set("XDG_DATA_HOME", std::nullopt);
  env.set("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(must(platform::local_data_dir()), home + "/.local/share/com.brivonbot.clips");
  EXPECT_EQ(must(platform::roaming_data_dir()), home + "/.config/com.brivonbot.clips");

  env.set("XDG_DATA_HOME", "/srv/datos");
  env.set("XDG_CONFIG_HOME", "relativo/no/vale");  // relative values are invalid by the XDG rules
  EXPECT_EQ(must(platform::local_data_dir()), "/srv/datos/com.brivonbot.clips");
  EXPECT_EQ(must(platform::roaming_data_dir()), home + "/.config/com.brivonbot.clips");
}

TEST(Paths, VideosFolderFromUserDirs) {
  EnvGuard env;
  std::string home = fixtures::make_temp_dir("paths-videos");
  env.set("HOME", home);
  env.set("XDG_CONFIG_HOME", std::nullopt);
  std::string dirs = home + "/.config/user-dirs.dirs";

  struct Case {
    std::optional<std::string> file;  // nothing: no user-dirs file at all
    std::string expected;
  } cases[] = {
      {std::nullopt, home + "/Videos"},
      {"# written by xdg-user-dirs-update\nXDG_VIDEOS_DIR=\"$HOME/Vídeos\"\n", home + "/Vídeos"},
      {"XDG_MUSIC_DIR=\"$HOME/Música\"\nXDG_VIDEOS_DIR=\"/media/clips/\"\n", "/media/clips"},
      {"XDG_VIDEOS_DIR=\"$HOME/\"\n", home + "/Videos"},    // equal to home: disabled
      {"XDG_VIDEOS_DIR=\"relative\"\n", home + "/Videos"},  // not allowed by the format
      {"XDG_VIDEOS_DIR=$HOME/SinComillas\n", home + "/Videos"},
      {"", home + "/Videos"},
  };
  for (const auto& c : cases) {
    fs::remove(dirs);
    if (c.file) write_file(dirs, *c.file);
    auto v = platform::videos_dir();
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(*v, c.expected) << (c.file ? *c.file : "<no file>");
  }
}

TEST(Paths, RuntimeFolderIsPrivate) {
  EnvGuard env;
  std::string base = fixtures::make_temp_dir("paths-runtime");
  std::string xdg = base + "/xdg";
  fs::create_directories(xdg);
  ::chmod(xdg.c_str(), 0700);
  env.set("XDG_RUNTIME_DIR", xdg);
  EXPECT_EQ(must(platform::runtime_dir()), xdg);

  // A runtime variable pointing at a folder others can enter is not used.
  ::chmod(xdg.c_str(), 0755);
  env.set("TMPDIR", base);
  std::string own = base + "/brivonclips-" + std::to_string(::getuid());
  EXPECT_EQ(must(platform::runtime_dir()), own);
  struct stat st {};
  ASSERT_EQ(::stat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A pre-existing folder of that name with a looser mode is not trusted: the private
  // folder below the local data folder takes its place.
  env.set("XDG_RUNTIME_DIR", std::nullopt);
  env.set("XDG_DATA_HOME", base + "/data");
  ::chmod(own.c_str(), 0777);
  EXPECT_EQ(must(platform::runtime_dir()), base + "/data/com.brivonbot.clips/run");

  // Nor is one that is a symbolic link to a private folder.
  fs::remove(own);
  fs::create_symlink(xdg, own);
  ::chmod(xdg.c_str(), 0700);
  EXPECT_EQ(must(platform::runtime_dir()), base + "/data/com.brivonbot.clips/run");

  if (::getuid() == 0) {
    // Another user's folder (needs root to set up).
    fs::remove(own);
    fs::create_directory(own);
    ::chmod(own.c_str(), 0700);
    ASSERT_EQ(::chown(own.c_str(), 65534, 65534), 0);
    EXPECT_EQ(must(platform::runtime_dir()), base + "/data/com.brivonbot.clips/run");
  }
}

// What the program keeps of the user (buffer, thumbnails, logs) lives in folders only the user
// can enter, whatever the umask and whatever mode an earlier version left.
TEST(Paths, PrivateFoldersAreMadeSoAndPutBackSo) {
  const std::string base = fixtures::make_temp_dir("paths-private");
  const mode_t old = ::umask(0);
  const auto made = platform::make_private_dir(base + "/data/logs");
  ::umask(old);
  ASSERT_TRUE(made.ok()) << made.error();
  auto mode = [](const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  };
  EXPECT_EQ(mode(base + "/data"), 0700u);
  EXPECT_EQ(mode(base + "/data/logs"), 0700u);

  fs::create_directories(base + "/thumbs");
  ::chmod((base + "/thumbs").c_str(), 0755);
  ASSERT_TRUE(platform::make_private_dir(base + "/thumbs").ok());
  EXPECT_EQ(mode(base + "/thumbs"), 0700u);

  // A link the user made is followed and left alone; a file in the way is an error.
  fs::create_directories(base + "/elsewhere");
  ::chmod((base + "/elsewhere").c_str(), 0700);
  fs::create_directory_symlink(base + "/elsewhere", base + "/buffer");
  EXPECT_TRUE(platform::make_private_dir(base + "/buffer").ok());
  EXPECT_TRUE(fs::is_symlink(base + "/buffer"));
  fixtures::write_file(base + "/file", "x");
  EXPECT_EQ(platform::make_private_dir(base + "/file").error(), "Not a directory (os error 20)");
}

TEST(Paths, ProgramFileAndErrorText) {
  auto exe = platform::executable_path();
  ASSERT_TRUE(exe.ok());
  EXPECT_EQ(fs::path(*exe).filename(), "paths_test");
  EXPECT_EQ(must(platform::resource_dir()), fs::path(*exe).parent_path().string());
  EXPECT_EQ(platform::os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(platform::os_error_text(EACCES), "Permission denied (os error 13)");
}

}  // namespace
