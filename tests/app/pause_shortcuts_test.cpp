// The pause toggle, the routing of the global shortcuts (real X11 grabs under Xvfb, keys typed
// by xdotool) and the checks of the push-to-talk start.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/pause.h"
#include "app/shortcuts.h"
#include "cloud/cloud.h"
#include "common/fake_app.h"
#include "engine/engine.h"
#include "fixtures/fixtures.h"
#include "voice/voice.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Events = std::vector<std::pair<std::string, std::string>>;

// A FakeApp with a real global-shortcut facility (when one is made).
class ShortcutApp : public testing_support::FakeApp {
 public:
  // Returns the facility a test has made; while none has been made, the unique_ptr is empty and
  // this is null.
  shell::GlobalShortcuts* shortcuts() override { return facility.get(); }
  std::unique_ptr<shell::GlobalShortcuts> facility;
};

class AppFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fixtures::make_temp_dir("pause-shortcuts");
    app_ = std::make_shared<ShortcutApp>();
    auto& st = app_->raw_state();
    app_->make_engine(dir_ + "/buffer", dir_ + "/clips", 10);
    // This path does not exist.
    st.engine->set_ffmpeg(dir_ + "/no-ffmpeg");  // a start attempt ends at once
    app_->make_voice(dir_ + "/models", dir_ + "/whisper");
    cloud_ = &app_->make_cloud(fixtures::make_temp_dir("cloud"));
  }
  void set_running(bool running) {
    app_->raw_state().engine->edit_status_for_tests([&](engine::EngineStatus& s) { s.running = running; });
  }
  bool running() { return app_->raw_state().engine->is_running(); }
  // Settings are edited under settings_lock, so a thread that reads them under the same lock never
  // sees a half-made change.
  void set_settings(const std::function<void(settings::Settings&)>& change) {
    std::lock_guard l(app_->raw_state().settings_lock);
    change(app_->raw_state().settings);
  }

  std::string dir_;
  std::shared_ptr<ShortcutApp> app_;
  cloud::Cloud* cloud_ = nullptr;
};

using PauseToggle = AppFixture;

TEST_F(PauseToggle, StopsWithSoundAndNotificationAndRefreshesTheTray) {
  struct Case {
    const char* language;
    bool sound_on_save;
    const char* body;
  } cases[] = {
      {"es", true, "Grabación en pausa. No se guarda nada de la pantalla."},
      {"en", true, "Recording paused. Nothing on screen is being saved."},
      {"es", false, "Grabación en pausa. No se guarda nada de la pantalla."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.language) + (c.sound_on_save ? " sound" : " silent"));
    app_->clear();
    set_settings([&](settings::Settings& s) {
      s.language = c.language;
      s.sound_on_save = c.sound_on_save;
      s.notify_on_save = false;  // not consulted by the toggle
      s.voice_sounds = true;     // nor this one
    });
    set_running(true);
    // Taken before the toggle, so the check counts only this case's refresh.
    int refreshes = app_->tray_refreshes();
    app::toggle_pause(app_);
    EXPECT_FALSE(running());
    EXPECT_EQ(app_->tray_refreshes(), refreshes + 1);
    EXPECT_EQ(app_->event_names(), std::vector<std::string>{"status-changed"});
    // The sound follows sound_on_save alone; the notification is sent whatever notify_on_save
    // says.
    EXPECT_EQ(app_->sounds(), c.sound_on_save ? std::vector<std::string>{"Windows Notify System Generic.wav"}
                                              : std::vector<std::string>{});
    EXPECT_EQ(app_->notifications(), (Events{{"BrivonClips", c.body}}));
  }
}

TEST_F(PauseToggle, ResumeIsConfirmedAtOnceWhateverTheStartGivesLater) {
  set_settings([](settings::Settings& s) { s.language = "en"; });
  // Resuming notifies and plays the sound before the start is tried. The start then fails on the
  // missing ffmpeg path set in SetUp.
  set_running(false);
  app::toggle_pause(app_);
  EXPECT_EQ(app_->notifications(), (Events{{"BrivonClips", "Recording resumed."}}));
  EXPECT_EQ(app_->sounds(), std::vector<std::string>{"Windows Notify System Generic.wav"});
  // The start runs on its own thread and refreshes the tray when its attempt ends (here: failed).
  EXPECT_TRUE(fixtures::wait_until([&] { return app_->tray_refreshes() >= 1; }, 60s));
  // The failed start leaves the engine stopped, even though resuming was already announced.
  EXPECT_FALSE(running());
}

class Shortcuts : public AppFixture {
 protected:
  void SetUp() override {
    // x_ is a member, so the X server is already up before this body builds the facility.
    AppFixture::SetUp();
    auto made = app::make_app_shortcuts(app_);
    ASSERT_TRUE(made.ok()) << made.error();
    // Stored in the fake application, so that shortcuts() hands it to apply_hotkeys and to the
    // flows.
    app_->facility = std::move(made.value());
  }
  void TearDown() override {
    app_->facility.reset();  // while its X server still runs
    AppFixture::TearDown();
  }
  void key(const std::string& keys) {
    // xdotool types the combination on the private X server, so the grabs see a real press and
    // release.
    auto r = fixtures::run({"xdotool", "key", keys});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  std::optional<app::Hotkey> pause_slot() {
    // The slot is read under its own lock and returned as a copy, so the caller holds no lock
    // afterwards.
    std::lock_guard l(app_->raw_state().pause_hotkey_lock);
    return app_->raw_state().pause_hotkey;
  }
  std::optional<app::Hotkey> voice_slot() {
    std::lock_guard l(app_->raw_state().voice_hotkey_lock);
    return app_->raw_state().voice_hotkey;
  }

  fixtures::Xvfb x_;  // before the facility connects (it is built in SetUp)
};

TEST_F(Shortcuts, SaveAndPauseKeysReachTheirFlows) {
  auto s = settings::default_settings();
  // The default settings fill the save and pause slots only, since voice commands are off by
  // default.
  ASSERT_TRUE(app::apply_hotkeys(app_, s).ok());
  EXPECT_EQ(pause_slot()->text, "Control+Alt+KeyP");
  EXPECT_FALSE(voice_slot());

  set_running(true);
  key("ctrl+alt+p");
  ASSERT_TRUE(fixtures::wait_until([&] { return !app_->notifications().empty(); }, 20s));
  EXPECT_FALSE(running());
  EXPECT_EQ(app_->notifications()[0].second, "Grabación en pausa. No se guarda nada de la pantalla.");

  app_->clear();
  key("ctrl+alt+c");  // recording is paused now: the flow reports it
  ASSERT_TRUE(fixtures::wait_until([&] { return app_->event_names().size() >= 2; }, 30s));
  // After two events, a further 500 ms gives any unwanted third event time to arrive and fail the
  // exact comparison.
  std::this_thread::sleep_for(500ms);
  // The clip-saving payload matches the 10 given to make_engine in SetUp.
  EXPECT_EQ(app_->events(),
            (Events{{"clip-saving", "10"}, {"clip-error", "\"La grabación no está activa\""}}));
}

TEST_F(Shortcuts, ATakenCombinationFailsAndLeavesEarlierStepsInPlace) {
  std::atomic<int> other_presses{0};
  // A second facility whose callbacks run inline. It registers first, so it holds the grab that
  // the app later asks for.
  auto other = shell::make_global_shortcuts([&](const shell::Shortcut&, bool p) { other_presses += p; },
                                            [](std::function<void()> fn) { fn(); });
  ASSERT_TRUE(other.ok());
  // Another program holds the pause combination.
  ASSERT_TRUE(other.value()->register_shortcut({shell::kModControl | shell::kModAlt, 25}, "other").ok());

  auto s = settings::default_settings();
  auto r = app::apply_hotkeys(app_, s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Control+Alt+KeyP ya está en uso por otra aplicación");
  EXPECT_FALSE(pause_slot()) << "the slot keeps its earlier (empty) value";

  // The save shortcut, registered before the failing step, still works.
  set_running(false);
  key("ctrl+alt+c");
  ASSERT_TRUE(fixtures::wait_until([&] { return app_->event_names().size() >= 2; }, 30s));
  // Saving while stopped still begins with clip-saving, which shows that the save grab from the
  // failed call still receives the key.
  EXPECT_EQ(app_->event_names()[0], "clip-saving");

  // A text the parser refuses ends the call before anything is registered.
  s.pause_hotkey = "Control+Alt+KeyQ";
  s.hotkey = "Control+Alt+Nope";
  // The pause text is changed to a free key, so only the parser can fail here. The error quotes
  // the refused key part.
  r = app::apply_hotkeys(app_, s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "tecla desconocida \"Nope\"");
}

TEST_F(Shortcuts, PushToTalkKeyOnlyWhileVoiceCommandsAreOn) {
  auto s = settings::default_settings();
  // The voice key is set but voice_enabled is still false, so the slot stays empty and the key
  // triggers nothing.
  s.voice_hotkey = "Control+Alt+KeyV";
  ASSERT_TRUE(app::apply_hotkeys(app_, s).ok());
  EXPECT_FALSE(voice_slot()) << "voice commands are off";
  key("ctrl+alt+v");
  // Nothing is expected here, so a fixed wait stands in for a condition that could be polled.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(app_->events().empty());

  s.voice_enabled = true;
  // With voice commands on, applying again fills the voice slot.
  ASSERT_TRUE(app::apply_hotkeys(app_, s).ok());
  EXPECT_EQ(voice_slot()->text, "Control+Alt+KeyV");
  // No voice model here: a press is refused with one notification; its release does nothing.
  key("ctrl+alt+v");
  ASSERT_TRUE(fixtures::wait_until([&] { return !app_->notifications().empty() && !app_->sounds().empty(); }, 20s));
  std::this_thread::sleep_for(500ms);  // room for anything further the press would wrongly do
  EXPECT_EQ(app_->notifications(),
            (Events{{"BrivonClips \u00b7 \u274c",
                     "Primero descarga el modelo de voz (Grabación → Comandos de voz)."}}));
  EXPECT_EQ(app_->sounds(), std::vector<std::string>{"Speech Misrecognition.wav"});
  EXPECT_TRUE(app_->events().empty()) << "no voice-changed and no clip";
}

class VoiceStart : public AppFixture {
 protected:
  // Sets the four things voice_start checks: whether the model is ready, the busy flag, and the
  // link and connection of the cloud session.
  void set_voice(bool model_ready, bool busy, bool linked, bool connected) {
    auto& v = *app_->raw_state().voice;
    v.edit_status([&](voice::VoiceStatus& s) {
      s.model_ready = model_ready;
    });
    v.set_busy(busy);
    cloud_->edit_session([&](cloud::CloudSession& s) {
      s.linked = linked;
      s.connected = connected;
    });
  }
  bool recording() { return app_->raw_state().voice->is_recording(); }
};

// Some cases have several checks failing at once. The text shown reveals the order: busy first,
// then the model, then the link, then the connection.
TEST_F(VoiceStart, RefusalsInOrderOfTheChecks) {
  struct Case {
    bool model, busy, linked, connected;
    const char* language;
    const char* text;
  } cases[] = {
      {true, true, true, true, "es", "Aún estoy con la orden anterior."},
      {false, true, true, true, "en", "Still working on the previous command."},
      {false, false, true, true, "en", "Download the voice model first (Recording → Voice commands)."},
      {true, false, false, true, "es", "Vincula tu cuenta de BrivonBot para usar los comandos de voz."},
      {true, false, true, false, "en", "No connection with BrivonBot right now."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    app_->clear();
    set_voice(c.model, c.busy, c.linked, c.connected);
    set_settings([&](settings::Settings& s) { s.language = c.language; });
    app::voice_start(app_);
    // Each refusal gives exactly one notification, emits no event and leaves the microphone
    // closed.
    EXPECT_EQ(app_->notifications(), (Events{{"BrivonClips \u00b7 \u274c", c.text}}));
    EXPECT_TRUE(app_->events().empty());
    EXPECT_FALSE(recording());
  }
}

TEST_F(VoiceStart, MicrophoneStartsOnceAndEndsOnReleaseOrFailsWithItsText) {
  set_voice(true, false, true, true);
  std::atomic<int> recorders{0};
  // This recorder reports a successful start at once, waits for the stop flag, and then hands back
  // an empty take.
  app_->raw_state().voice->set_recorder([&](std::string, std::shared_ptr<std::atomic<bool>> stop,
                              std::promise<std::optional<std::string>> started,
                              std::promise<voice::RecordedTake> take) {
    recorders++;
    started.set_value(std::nullopt);
    while (!stop->load()) std::this_thread::sleep_for(10ms);
    take.set_value({});
  });
  // The same hotkey is put in the voice slot, so on_global_shortcut routes its presses to
  // push-to-talk.
  app::Hotkey talk{"Control+Alt+KeyV", shell::kModControl | shell::kModAlt, 47};
  {
    std::lock_guard l(app_->raw_state().voice_hotkey_lock);
    app_->raw_state().voice_hotkey = talk;
  }
  app::on_global_shortcut(app_, talk, true);
  app::on_global_shortcut(app_, talk, true);  // a repeat of the held key
  // The microphone opens on the take's own thread; the press itself returns at once.
  ASSERT_TRUE(fixtures::wait_until([&] { return app_->raw_state().voice->status().listening; }, 30s));
  EXPECT_TRUE(recording());
  // The repeated press opened no second recorder.
  EXPECT_EQ(recorders.load(), 1);
  EXPECT_TRUE(app_->raw_state().voice->status().listening);
  EXPECT_EQ(app_->event_names(), std::vector<std::string>{"voice-changed"});
  EXPECT_EQ(app_->sounds(), std::vector<std::string>{"Speech On.wav"});
  EXPECT_TRUE(app_->notifications().empty());
  // The facility may report the shortcut without its text: modifiers and key decide.
  app::on_global_shortcut(app_, app::Hotkey{"", talk.mods, talk.key}, false);
  EXPECT_FALSE(recording());
  EXPECT_FALSE(app_->raw_state().voice->status().listening);

  // A microphone that never answers: the start gives up after 3 s and says so.
  app_->clear();
  std::promise<void> release;
  auto released = release.get_future().share();
  // This recorder never fulfils `started`. It waits for the test's release and then checks that
  // the stop flag was already set when the start gave up.
  app_->raw_state().voice->set_recorder([released](std::string, std::shared_ptr<std::atomic<bool>> stop,
                                     std::promise<std::optional<std::string>>,
                                     std::promise<voice::RecordedTake>) {
    released.wait();
    EXPECT_TRUE(stop->load()) << "the late recorder finds the stop flag set";
  });
  set_settings([](settings::Settings& s) { s.language = "en"; });
  // The give-up is written to stderr under the [voz] tag, so stderr is captured to check that
  // line.
  testing::internal::CaptureStderr();
  app::voice_start(app_);
  EXPECT_TRUE(fixtures::wait_until([&] { return !app_->notifications().empty(); }, 30s));
  std::string log = testing::internal::GetCapturedStderr();
  // The release comes only after the notification, so the start had to time out rather than get an
  // answer.
  release.set_value();
  EXPECT_NE(log.find("[voz] el micrófono no respondió"), std::string::npos) << log;
  EXPECT_EQ(app_->notifications(),
            (Events{{"BrivonClips \u00b7 \u274c", "Microphone: el micrófono no respondió"}}));
  EXPECT_FALSE(recording());
  EXPECT_TRUE(app_->events().empty());
}

}  // namespace
