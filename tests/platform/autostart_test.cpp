// The autostart entry is read back by GLib's desktop-entry launcher (what GNOME, Xfce and
// other sessions use), so a wrongly quoted program path fails to start the program here.
#include "platform/autostart.h"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fixtures/fixtures.h"

namespace fs = std::filesystem;

namespace {

using fixtures::read_file;

class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fixtures::make_temp_dir("autostart");
    config_ = root_ / "config";
    setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
    entry_ = config_ / "autostart" / "com.brivonbot.clips.desktop";
  }
  void TearDown() override { fs::remove_all(root_); }

  // A stand-in program that records the arguments it was started with.
  fs::path make_program(const std::string& folder_name, const fs::path& out) {
    fs::path dir = root_ / folder_name;
    fs::create_directories(dir);
    fs::path prog = dir / "brivonclips";
    std::ofstream(prog) << "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" << out.string() << ".tmp'\n"
                        << "mv '" << out.string() << ".tmp' '" << out.string() << "'\n";
    fs::permissions(prog, fs::perms::owner_all);
    return prog;
  }

  fs::path root_, config_, entry_;
};

TEST_F(AutostartTest, EntryPathFollowsXdgConfigHome) {
  auto p = platform::autostart_entry_path();
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(*p, entry_.string());

  // A relative XDG_CONFIG_HOME is not a base directory: ~/.config is used instead.
  setenv("XDG_CONFIG_HOME", "relative/config", 1);
  setenv("HOME", (root_ / "home").c_str(), 1);
  p = platform::autostart_entry_path();
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, (root_ / "home/.config/autostart/com.brivonbot.clips.desktop").string());
}

// Program folders with every character the Exec quoting rules treat specially. ("%" is
// written as "%%" as the rules say, but GLib checks the program's existence before undoing
// that, so a "%" in the path is checked on the written text below instead.)
TEST_F(AutostartTest, SessionStartsTheProgramMinimizedWhateverItsPath) {
  const std::vector<std::string> folders = {
      "plain",       "with space",   "quote\"and'apostrophe",        "dollar$HOME and `tick`",
      "back\\slash", "Vídeos ñandú", "semi;colon & pipe | <>~#*?()", "tab\there",
  };
  for (size_t i = 0; i < folders.size(); ++i) {
    SCOPED_TRACE(folders[i]);
    fs::path out = root_ / ("args" + std::to_string(i));
    fs::path prog = make_program(folders[i], out);
    ASSERT_TRUE(platform::enable_autostart(prog.string()).ok());

    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry_.c_str());
    ASSERT_NE(info, nullptr) << read_file(entry_);
    GError* error = nullptr;
    gboolean launched = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error);
    g_object_unref(info);
    ASSERT_TRUE(launched) << (error ? error->message : "") << "\n" << read_file(entry_);
    ASSERT_TRUE(fixtures::wait_until([&] { return fs::exists(out); }, std::chrono::seconds(20)))
        << read_file(entry_);
    EXPECT_EQ(read_file(out), prog.string() + "\n--minimized\n") << read_file(entry_);
  }
}

TEST_F(AutostartTest, EnableWritesOneCompleteEntryAndDisableRemovesIt) {
  ASSERT_TRUE(platform::enable_autostart("/opt/brivon/brivonclips").ok());
  ASSERT_TRUE(platform::enable_autostart("/opt/brivon clips/brivonclips").ok());
  EXPECT_TRUE(platform::autostart_enabled());
  std::string text = read_file(entry_);
  EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
  EXPECT_NE(text.find("Type=Application\n"), std::string::npos);
  EXPECT_NE(text.find("\nExec=\"/opt/brivon clips/brivonclips\" --minimized\n"), std::string::npos) << text;
  struct stat st {};
  ASSERT_EQ(stat(entry_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The replacement left no temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(entry_.parent_path()), fs::directory_iterator()), 1);

  ASSERT_TRUE(platform::enable_autostart("/opt/100%/brivonclips").ok());
  EXPECT_NE(read_file(entry_).find("\nExec=\"/opt/100%%/brivonclips\" --minimized\n"), std::string::npos);

  ASSERT_TRUE(platform::disable_autostart().ok());
  EXPECT_FALSE(fs::exists(entry_));
  EXPECT_FALSE(platform::autostart_enabled());
  // Turning off an entry that is not there is no failure.
  EXPECT_TRUE(platform::disable_autostart().ok());
}

TEST_F(AutostartTest, FailuresAreReportedAndLeaveNothingBehind) {
  // A file where the autostart folder should be.
  fs::create_directories(config_);
  std::ofstream(config_ / "autostart") << "not a folder";
  auto st = platform::enable_autostart("/opt/brivon/brivonclips");
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().find("(os error 20)"), std::string::npos) << st.error();
  EXPECT_EQ(read_file(config_ / "autostart"), "not a folder");

  fs::remove(config_ / "autostart");
  EXPECT_FALSE(platform::enable_autostart("relative/brivonclips").ok());
  EXPECT_FALSE(platform::enable_autostart("/opt/\xff\xfe/brivonclips").ok());
  EXPECT_FALSE(fs::exists(entry_));
}

}  // namespace
