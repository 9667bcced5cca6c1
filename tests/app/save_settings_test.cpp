// save_settings against a real settings file, a real engine record, the real autostart entry
// and a shortcut facility double that can refuse a combination.
#include "app/save_settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/commands.h"
#include "common/fake_app.h"
#include "engine/engine.h"
#include "fixtures/fixtures.h"
#include "settings/settings.h"

namespace fs = std::filesystem;
using nlohmann::json;
using settings::Settings;

namespace {

using fixtures::read_file;

const std::string kBlocksEs =
    "Ese atajo bloquearía una tecla común en todo el escritorio. Usa dos modificadores (Ctrl+Alt+…, Ctrl+Shift+…) "
    "o "
    "una tecla F.";
const std::string kBlocksEn =
    "That shortcut would block a common key across the whole desktop. Use two modifiers (Ctrl+Alt+…, Ctrl+Shift+…) "
    "or "
    "an F key.";
const std::string kSamePauseEs = "Guardar y pausar no pueden usar el mismo atajo.";
const std::string kSamePauseEn = "Saving and pausing can't use the same shortcut.";
const std::string kVoiceEs = "La tecla de voz no puede ser la misma que la de guardar o pausar.";
const std::string kVoiceEn = "The voice key can't be the same as saving or pausing.";
const std::string kReadPrefix = "invalid args `new` for command `save_settings`: ";
const std::string kClipsDirEs =
    "La carpeta de clips tiene que ser una carpeta de este equipo escrita con su ruta completa (empieza por "
    "/).";
const std::string kClipsDirEn =
    "The clips folder must be a folder on this computer written as its full path (starting with /).";

json settings_json(const Settings& s) { return json::parse(settings::settings_to_json(s)); }

class SaveSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fixtures::make_temp_dir("save_settings");
    setenv("HOME", (root_ / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    // An engine start must end quickly and on its own: no FFmpeg to find.
    setenv("BRIVON_FFMPEG", (root_ / "no-ffmpeg").c_str(), 1);
    fs::create_directories(root_ / "home");

    app_ = std::make_shared<testing_support::FakeApp>();
    auto& st = app_->raw_state();
    st.settings_file = settings::SettingsFile((root_ / "config/com.brivonbot.clips/settings.json").string());
    app_->make_engine((root_ / "buffer").string(), (root_ / "clips").string(), 30);
    live_ = settings::default_settings();
    live_.clips_dir = (root_ / "clips").string();  // as the start-up fills it in
    st.settings = live_;
    eng().set_mic_gain_percent(77);

    effects_ = app::default_settings_effects();
    effects_.apply_hotkeys = [this](app::App&, const Settings& s) -> common::Status {
      hotkey_calls_.push_back(s);
      if (s.hotkey == taken_) return common::err("HotKey already registered: " + s.hotkey);
      return {};
    };
    effects_.apply_theme = [this](app::App&, const std::string& theme) { themes_.push_back(theme); };
  }

  void TearDown() override {
    // Let a capture start begun by a test end before the engine goes away.
    auto& eng = *app_->raw_state().engine;
    fixtures::wait_until([&] { return !eng.status().starting; },
                         std::chrono::seconds(60));
    eng.engine_stop();
    fs::remove_all(root_);
  }

  common::Result<std::string> save(const json& args) { return app::save_settings(app_, args, effects_); }
  common::Result<std::string> save(const Settings& s) { return save(json{{"new", settings_json(s)}}); }

  Settings live() { return app_->raw_state().settings_snapshot(); }
  fs::path settings_file() const { return app_->raw_state().settings_file.path(); }
  engine::Engine& eng() { return *app_->raw_state().engine; }
  // Stands for a recording (or a pause) without an FFmpeg.
  void set_recording(bool running) {
    eng().edit_status_for_tests([&](engine::EngineStatus& s) { s.running = running; });
  }
  uint32_t engine_clip_secs() { return eng().clip_secs(); }
  bool capture_started() {
    auto names = app_->event_names();
    return std::find(names.begin(), names.end(), "status-changed") != names.end();
  }

  fs::path root_;
  std::shared_ptr<testing_support::FakeApp> app_;
  Settings live_;
  app::SettingsEffects effects_;
  std::vector<Settings> hotkey_calls_;
  std::vector<std::string> themes_;
  std::string taken_;
};

// Every refused call answers its exact text and changes nothing anywhere.
TEST_F(SaveSettingsTest, RefusedCallsChangeNothing) {
  struct Case {
    const char* what;
    std::function<void(json& args)> edit;
    std::string answer;  // exact text, or the prefix when it ends with ": "
  };
  auto set = [](const char* key, json v) { return [key, v](json& a) { a["new"][key] = v; }; };
  const std::vector<Case> cases = {
      {"save shortcut with one modifier", set("hotkey", "Control+KeyC"), kBlocksEs},
      {"same, in a call that switches to English",
       [](json& a) {
         a["new"]["hotkey"] = "Control+KeyC";
         a["new"]["language"] = "en";
       },
       kBlocksEn},
      {"pause on Alt+F4", set("pause_hotkey", "Alt+F4"), kBlocksEs},
      {"save on Tab", set("hotkey", "Control+Alt+Tab"), kBlocksEs},
      {"voice key with one modifier", set("voice_hotkey", "Control+KeyV"), kBlocksEs},
      {"save equals pause but for letter case", set("pause_hotkey", "control+alt+keyc"), kSamePauseEs},
      {"voice equals pause while voice is off", set("voice_hotkey", "CONTROL+ALT+KEYP"), kVoiceEs},
      {"voice equals save, English",
       [](json& a) {
         a["new"]["voice_hotkey"] = "Control+Alt+KeyC";
         a["new"]["language"] = "en";
       },
       kVoiceEn},
      {"no key new",
       [](json& a) {
         a = json::object({{"settings", a["new"]}});
       },
       kReadPrefix + "command save_settings missing required key new"},
      // A clips folder FFmpeg would read as a URL, an option or a folder of the working folder.
      {"clips folder is a URL", set("clips_dir", "http://127.0.0.1:9/up"), kClipsDirEs},
      {"clips folder is relative", set("clips_dir", "Vídeos/clips"), kClipsDirEs},
      {"clips folder looks like an option, English",
       [](json& a) {
         a["new"]["clips_dir"] = "-f";
         a["new"]["language"] = "en";
       },
       kClipsDirEn},
      {"clip length as text", set("clip_secs", "60"), kReadPrefix},
      {"negative clip length", set("clip_secs", -5), kReadPrefix},
      {"null record", [](json& a) { a["new"] = nullptr; }, kReadPrefix},
      {"array of 25 values",
       [](json& a) {
         json arr = json::array();
         for (auto& v :
              nlohmann::ordered_json::parse(settings::settings_to_json(settings::default_settings())))
           arr.push_back(json::parse(v.dump()));
         arr.push_back(true);
         a["new"] = arr;
       },
       kReadPrefix},
  };
  const std::string before_json = settings::settings_to_json(live_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Settings changed = live_;
    changed.clip_secs = 90;  // a change that must not be applied either
    changed.mic_volume = 150;
    changed.autostart = true;
    json args{{"new", settings_json(changed)}};
    c.edit(args);

    auto r = save(args);
    ASSERT_FALSE(r.ok());
    if (c.answer.ends_with(": ")) {
      EXPECT_TRUE(r.error().starts_with(c.answer)) << r.error();
      EXPECT_GT(r.error().size(), c.answer.size()) << "the reading error is missing";
    } else {
      EXPECT_EQ(r.error(), c.answer);
    }
    EXPECT_EQ(settings::settings_to_json(live()), before_json);
    EXPECT_FALSE(fs::exists(settings_file()));
    EXPECT_FALSE(fs::exists(root_ / "config/autostart"));
    EXPECT_TRUE(hotkey_calls_.empty());
    EXPECT_EQ(engine_clip_secs(), 30u);
    EXPECT_EQ(eng().mic_gain_percent(), 77u);
  }
  EXPECT_TRUE(app_->events().empty());
}

// The call's text as the page's transport delivers it: a field named twice is refused with the
// settings file's own words, whatever the two values; an unknown key named twice is skipped,
// as in the file.
TEST_F(SaveSettingsTest, AFieldNamedTwiceIsRefusedAsTheSettingsFileRefusesIt) {
  const std::string record = settings::settings_to_json(live_);  // "{...}"
  auto with_first = [&](const std::string& member) {
    return "{\"new\":{" + member + "," + record.substr(1) + "}";
  };
  const std::string before_json = settings::settings_to_json(live_);
  struct Case {
    std::string args;
    const char* field;
  } cases[] = {
      {with_first(R"("clip_secs":90)"), "clip_secs"},
      {with_first(R"("theme":"system")"), "theme"},  // the same value twice
      {with_first(R"("hotkey":"Control+Alt+KeyC","x":[{"a":1}])"), "hotkey"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto r = app::run_command(app_, "save_settings", c.args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), kReadPrefix + "duplicate field `" + c.field + "`");
    EXPECT_EQ(settings::settings_to_json(live()), before_json);
    EXPECT_FALSE(fs::exists(settings_file()));
    EXPECT_EQ(engine_clip_secs(), 30u);
  }

  auto r = app::run_command(app_, "save_settings", with_first(R"("x":1,"x":{"y":2,"y":3})"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), before_json);
  EXPECT_TRUE(fs::exists(settings_file()));
}

TEST_F(SaveSettingsTest, ClipLengthChangeIsLiveStoredAndRestartsNothing) {
  set_recording(true);  // as while recording
  Settings next = live_;
  next.clip_secs = 60;

  auto r = save(next);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, settings::settings_to_json(next));
  EXPECT_EQ(engine_clip_secs(), 60u);
  EXPECT_EQ(eng().mic_gain_percent(), 100u);  // set on every save
  EXPECT_EQ(live(), next);
  EXPECT_EQ(read_file(settings_file()), settings::settings_file_text(next));
  EXPECT_EQ(settings::load_settings_file(settings_file().string()), next);
  EXPECT_TRUE(hotkey_calls_.empty());
  EXPECT_TRUE(themes_.empty());
  EXPECT_FALSE(fs::exists(root_ / "config/autostart"));
  EXPECT_EQ(app_->tray_refreshes(), 0);
  EXPECT_FALSE(fixtures::wait_until([&] { return capture_started(); }, std::chrono::seconds(1)));
  EXPECT_TRUE(eng().is_running());
}

TEST_F(SaveSettingsTest, CaptureRestartsOnlyForCaptureSettingsWhileRecording) {
  // The microphone volume applies at once, without a restart.
  set_recording(true);
  Settings next = live_;
  next.mic_volume = 250;
  ASSERT_TRUE(save(next).ok());
  EXPECT_EQ(eng().mic_gain_percent(), 200u);
  EXPECT_EQ(live().mic_volume, 200u);
  EXPECT_FALSE(fixtures::wait_until([&] { return capture_started(); }, std::chrono::seconds(1)));

  // A frame-rate change while paused is only stored.
  set_recording(false);
  next.fps = 30;
  ASSERT_TRUE(save(next).ok());
  EXPECT_EQ(live().fps, 30u);
  EXPECT_FALSE(fixtures::wait_until([&] { return capture_started(); }, std::chrono::seconds(1)));

  // While recording it stops the capture and starts it again.
  set_recording(true);
  next.fps = 60;
  ASSERT_TRUE(save(next).ok());
  EXPECT_TRUE(fixtures::wait_until([&] { return capture_started(); }, std::chrono::seconds(30)));
}

TEST_F(SaveSettingsTest, LanguageAndThemeApplyWithoutTouchingShortcuts) {
  Settings next = live_;
  next.language = "en";
  next.theme = "dark";
  ASSERT_TRUE(save(next).ok());
  EXPECT_EQ(app_->tray_refreshes(), 1);
  EXPECT_EQ(themes_, std::vector<std::string>{"dark"});
  EXPECT_TRUE(hotkey_calls_.empty());
}

TEST_F(SaveSettingsTest, ShortcutChangesReRegisterAndATakenOneRestoresTheOldSet) {
  // A change of letter case alone re-registers.
  Settings next = live_;
  next.hotkey = "control+alt+keyc";
  ASSERT_TRUE(save(next).ok());
  ASSERT_EQ(hotkey_calls_.size(), 1u);
  EXPECT_EQ(hotkey_calls_[0].hotkey, "control+alt+keyc");

  // Switching voice commands on re-registers too (the push-to-talk key joins the set).
  hotkey_calls_.clear();
  next.voice_enabled = true;
  next.voice_hotkey = "F9";
  ASSERT_TRUE(save(next).ok());
  ASSERT_EQ(hotkey_calls_.size(), 1u);

  // Another program holds the new save shortcut.
  hotkey_calls_.clear();
  const Settings before = live();
  const std::string file_before = read_file(settings_file());
  taken_ = "Control+Shift+F5";
  Settings clash = before;
  clash.hotkey = taken_;
  clash.clip_secs = 120;
  auto r = save(clash);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "No se pudo usar ese atajo (HotKey already registered: Control+Shift+F5). Puede que otra "
            "app ya lo use.");
  ASSERT_EQ(hotkey_calls_.size(), 2u);
  EXPECT_EQ(hotkey_calls_[1], before);  // the previous set registered again
  EXPECT_EQ(live(), before);
  EXPECT_EQ(read_file(settings_file()), file_before);
  EXPECT_EQ(engine_clip_secs(), 30u);
}

TEST_F(SaveSettingsTest, AutostartEntryFollowsTheSetting) {
  const fs::path entry = root_ / "config/autostart/com.brivonbot.clips.desktop";
  Settings next = live_;
  next.autostart = true;
  ASSERT_TRUE(save(next).ok());
  std::string text = read_file(entry);
  EXPECT_NE(text.find("\" --minimized\n"), std::string::npos) << text;
  EXPECT_TRUE(live().autostart);

  next.autostart = false;
  ASSERT_TRUE(save(next).ok());
  EXPECT_FALSE(fs::exists(entry));

  // The entry's folder cannot be made: the answer says so and the settings stay.
  std::ofstream(root_ / "config/autostart.tmp") << "x";
  fs::remove_all(root_ / "config/autostart");
  fs::rename(root_ / "config/autostart.tmp", root_ / "config/autostart");
  const std::string file_before = read_file(settings_file());
  next.autostart = true;
  next.hotkey = "Control+Alt+KeyX";
  auto r = save(next);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("No se pudo cambiar el inicio con el equipo: ")) << r.error();
  EXPECT_FALSE(live().autostart);
  EXPECT_EQ(live().hotkey, "Control+Alt+KeyC");
  EXPECT_EQ(read_file(settings_file()), file_before);
  ASSERT_EQ(hotkey_calls_.size(), 1u);  // the new shortcuts stay registered
  EXPECT_EQ(hotkey_calls_[0].hotkey, "Control+Alt+KeyX");
}

// A blank clips folder means the default folder, never the process's working folder.
TEST_F(SaveSettingsTest, BlankClipsFolderMeansTheDefaultFolder) {
  const std::string fallback = (root_ / "home/Videos/BrivonClips").string();
  for (json blank : {json(""), json(" \t\u3000")}) {
    SCOPED_TRACE(blank.dump());
    json args{{"new", settings_json(live_)}};
    args["new"]["clips_dir"] = blank;
    auto r = save(args);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(json::parse(*r)["clips_dir"], fallback);
    EXPECT_EQ(eng().clips_dir(), fallback);
    EXPECT_EQ(live().clips_dir, fallback);
    // The file keeps no folder, so the default still follows the Videos folder.
    EXPECT_EQ(settings::load_settings_file(settings_file().string()).clips_dir, "");
  }

  // An empty record is all defaults, the clips folder included.
  auto r = save(json{{"new", json::object()}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(eng().clips_dir(), fallback);

  // A chosen folder is used as given.
  Settings next = live_;
  next.clips_dir = (root_ / "Vídeos ñ").string();
  ASSERT_TRUE(save(next).ok());
  EXPECT_EQ(eng().clips_dir(), next.clips_dir);
}

TEST_F(SaveSettingsTest, FileThatCannotBeWrittenKeepsTheLiveSettings) {
  fs::create_directories(root_ / "config");
  std::ofstream(root_ / "config/com.brivonbot.clips") << "a file where the folder should be";
  Settings next = live_;
  next.clip_secs = 45;
  auto r = save(next);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("(os error"), std::string::npos) << r.error();
  EXPECT_EQ(live(), live_);
  // What has a live effect before the write stays applied; the next save applies it again.
  EXPECT_EQ(engine_clip_secs(), 45u);
}

}  // namespace
