// Closing the window hides it; the first close ever writes tray_hint_shown to settings.json and
// shows the notice once, in the interface language. Real settings files in a temporary folder.
#include "app/window_life.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/startup.h"
#include "common/fake_app.h"
#include "fixtures.h"
#include "settings/settings.h"

namespace {

namespace fs = std::filesystem;

const char* kSpanish =
    "BrivonClips sigue grabando en la bandeja. Clic derecho en el icono para ver opciones.";
const char* kEnglish = "BrivonClips keeps recording in the tray. Right-click the icon for options.";

class CloseToTray : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fixtures::make_temp_dir("window-life");
    app_ = std::make_shared<testing_support::FakeApp>();
    app_->raw_state().settings_file = settings::SettingsFile(dir_ + "/settings.json");
  }
  int close() {
    int hides = 0;
    EXPECT_TRUE(app::on_window_close_requested(*app_, [&] { hides++; }));
    return hides;
  }
  std::string dir_;
  std::shared_ptr<testing_support::FakeApp> app_;
};

TEST_F(CloseToTray, FirstCloseStoresTheFlagWithEverySettingAndNotifiesOnce) {
  app_->raw_state().settings.clips_dir = "/home/u/Videos/BrivonClips";  // filled in at start
  app_->raw_state().settings.clip_secs = 45;

  EXPECT_EQ(close(), 1);
  auto stored = settings::load_settings_file(dir_ + "/settings.json");
  EXPECT_TRUE(stored.tray_hint_shown);
  EXPECT_EQ(stored.clips_dir, "/home/u/Videos/BrivonClips");
  EXPECT_EQ(stored.clip_secs, 45u);
  ASSERT_EQ(app_->notifications().size(), 1u);
  EXPECT_EQ(app_->notifications()[0], std::make_pair(std::string("BrivonClips"), std::string(kSpanish)));

  // Later closes only hide: no notice, no write.
  fs::remove(dir_ + "/settings.json");
  EXPECT_EQ(close(), 1);
  EXPECT_EQ(close(), 1);
  EXPECT_EQ(app_->notifications().size(), 1u);
  EXPECT_FALSE(fs::exists(dir_ + "/settings.json"));
}

TEST_F(CloseToTray, NoticeIsEnglishOnlyForExactlyEn) {
  for (auto [language, text] :
       {std::pair{"en", kEnglish}, {"EN", kSpanish}, {"en-US", kSpanish}, {"es", kSpanish}}) {
    SCOPED_TRACE(language);
    EXPECT_EQ(app::tray_hint_text(language), text);
  }
  app_->raw_state().settings.language = "en";
  close();
  ASSERT_EQ(app_->notifications().size(), 1u);
  EXPECT_EQ(app_->notifications()[0].second, kEnglish);
}

TEST_F(CloseToTray, UnwritableSettingsKeepTheFlagForThisRunOnly) {
  // A regular file where the settings folder should be: no write can succeed.
  std::ofstream(dir_ + "/blocker") << "x";
  const std::string path = dir_ + "/blocker/settings.json";
  app_->raw_state().settings_file = settings::SettingsFile(path);
  close();
  close();
  EXPECT_EQ(app_->notifications().size(), 1u);
  EXPECT_TRUE(app_->raw_state().settings.tray_hint_shown);

  // The next run reads no flag and tells again on its first close.
  auto next = std::make_shared<testing_support::FakeApp>();
  next->raw_state().settings = settings::load_settings_file(path);
  next->raw_state().settings_file = settings::SettingsFile(path);
  app::on_window_close_requested(*next, [] {});
  EXPECT_EQ(next->notifications().size(), 1u);
}

// A settings file the program could not read stays as the user left it: the first close
// writes nothing over it, and the log names the file and why.
TEST_F(CloseToTray, UnreadableSettingsFileIsLeftAsItIs) {
  const std::string path = dir_ + "/settings.json";
  const std::string users = "{\"clips_dir\":\"/media/clips\",\"clip_secs\":\"60\"}";  // one wrong type
  fixtures::write_file(path, users);
  testing::internal::CaptureStderr();
  app_->raw_state().settings = app_->raw_state().settings_file.load();
  EXPECT_EQ(close(), 1);
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_EQ(fixtures::read_file(path), users);
  EXPECT_FALSE(fs::exists(path + ".bad"));
  EXPECT_EQ(app_->notifications().size(), 1u);
  EXPECT_TRUE(app_->raw_state().settings.tray_hint_shown);
  EXPECT_NE(
      logged.find("no se pudo leer " + path + " (invalid type: string, expected u32 for field `clip_secs`)"),
      std::string::npos)
      << logged;
  EXPECT_NE(logged.find("no se escribe " + path), std::string::npos) << logged;
}

TEST(StartupRules, MinimizedOnlyForTheExactArgument) {
  using V = std::vector<std::string>;
  EXPECT_TRUE(app::started_minimized(V{"/usr/bin/brivonclips", "--minimized"}));
  EXPECT_TRUE(app::started_minimized(V{"x", "other", "--minimized"}));
  for (const char* arg : {"--Minimized", "--minimized=1", " --minimized", "-minimized", "--minimized\xff"})
    EXPECT_FALSE(app::started_minimized(V{"x", arg})) << arg;
}

}  // namespace
