// The synchronous command handlers on a fake application handle with the real engine record,
// link state, voice state, log file and (where it matters) a private X server or sound server.
#include "app/handlers_sync.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cloud/cloud.h"
#include "common/fake_app.h"
#include "diag/log.h"
#include "engine/engine.h"
#include "fixtures/fixtures.h"
#include "voice/voice.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// HOME and USER point at a made-up user folder and name, so the diagnostics can be checked for
// redaction. BRIVON_FFMPEG points at a path that does not exist.
class HandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fixtures::make_temp_dir("handlers_sync");
    // The user's folder and name as the redaction knows them.
    home_ = root_ / "home" / "streamer_jose";
    fs::create_directories(home_);
    setenv("HOME", home_.c_str(), 1);
    setenv("USER", "streamer_jose", 1);
    setenv("BRIVON_FFMPEG", (root_ / "no-ffmpeg").c_str(), 1);

    app_ = std::make_shared<testing_support::FakeApp>();
    auto& st = app_->raw_state();
    st.settings_file = settings::SettingsFile((root_ / "settings.json").string());
    app_->make_engine((root_ / "buffer").string(), (home_ / "Videos/BrivonClips").string(), 30);
    app_->make_voice((root_ / "models").string(), (root_ / "whisper").string());
    // A raw pointer into the fake application's cloud, kept so that tests can edit the session
    // directly.
    cloud_ = &app_->make_cloud((root_ / "roaming").string());
  }

  void TearDown() override {
    auto& eng = *app_->raw_state().engine;
    // A test may have started the engine on another thread. Waiting up to 60 s for it to stop
    // starting comes before the stop and before the root is removed under it.
    fixtures::wait_until([&] { return !eng.status().starting; },
                         std::chrono::seconds(60));
    eng.engine_stop();
    fs::remove_all(root_);
  }

  std::string diagnostics() {
    // The command answers a JSON string; parsing it gives back plain text with real line breaks.
    auto r = app::copy_diagnostics_command(app_, json::object());
    EXPECT_TRUE(r.ok());
    return json::parse(*r).get<std::string>();
  }
  // The text from its second line up to the log title.
  std::string state_lines(const std::string& text) {
    // If there is no newline, find returns npos, and npos + 1 wraps to 0, so a one-line text is
    // then taken from its start.
    size_t from = text.find('\n') + 1;
    // The length ends just before the newline that precedes the log title, so the last state line
    // keeps its own newline. If the title is missing, the length is huge and substr takes the rest
    // of the text.
    return text.substr(from, text.find("\n--- Registro") - from);
  }
  std::vector<std::string> events_named(const std::string& name) {
    std::vector<std::string> out;
    // Events come in the order the fake application recorded them, so index 0 is the first event
    // with that name.
    for (auto& [n, payload] : app_->events())
      if (n == name) out.push_back(payload);
    return out;
  }

  fs::path root_, home_;
  std::shared_ptr<testing_support::FakeApp> app_;
  cloud::Cloud* cloud_ = nullptr;
};

TEST_F(HandlersTest, DiagnosticsCarryStateSettingsAndTheLogTailWithoutTheUser) {
  // A log of 200 lines, Windows line ends, the user's folder in some of them.
  fs::path logs = root_ / "logs";
  diag::init_log(logs.string());
  {
    // The file is written in binary so the \r\n endings stay as written; the diagnostics must drop
    // every \r, as checked below.
    std::ofstream log(logs / "brivonclips.log", std::ios::binary | std::ios::trunc);
    for (int i = 1; i <= 200; ++i)
      log << "2026-01-01 10:00:00 linea " << i << " " << home_.string() << "/x\r\n";
  }
  auto& st = app_->raw_state();
  st.settings.mic = true;
  st.settings.mic_device = "Micro de streamer_jose";
  st.settings.fps = 30;
  st.settings.monitor = 1;
  // The engine error contains the home folder, which the text must show as ~.
  st.engine->edit_status_for_tests([&](engine::EngineStatus& s) { s.last_error = "no se pudo abrir " + home_.string() + "/buffer"; });

  std::string text = diagnostics();
  EXPECT_TRUE(text.starts_with("BrivonClips 0.2.8 · ")) << text;
  // Monitor 1 in the settings appears as pantalla 2, so the text shows the setting plus one. The
  // user name inside the microphone name becomes <usuario>.
  EXPECT_EQ(state_lines(text),
            "Grabando: no · codificador: — · buffer 0/30 s\n"
            "Último error del motor: no se pudo abrir ~/buffer\n"
            "Vídeo: calidad high · 30 fps · cursor true · pantalla 2\n"
            "Pantallas: ninguna detectada\n"
            "Audio: equipo true · micrófono true (Micro de <usuario>) · volumen micro 100 %\n"
            "Clips: 30 s · guardar en both · borrar tras 0 días\n"
            "Cuenta BrivonBot: sin vincular\n"
            "Actualizaciones: al día\n");
  const std::string title = "\n--- Registro (últimas 150 líneas) ---\n";
  ASSERT_NE(text.find(title), std::string::npos);
  std::string tail = text.substr(text.find(title) + title.size());
  // Only the last 150 of the 200 lines are kept: 200 - 150 + 1 = 51 is the first one shown.
  EXPECT_TRUE(tail.starts_with("2026-01-01 10:00:00 linea 51 ~/x\n")) << tail.substr(0, 200);
  EXPECT_TRUE(tail.ends_with("linea 200 ~/x")) << tail.substr(tail.size() - 100);
  // 150 lines joined without a final newline contain 149 newlines.
  EXPECT_EQ(std::count(tail.begin(), tail.end(), '\n'), 149);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  // Neither the home folder nor the bare user name may remain anywhere in the text.
  EXPECT_EQ(text.find(home_.string()), std::string::npos);
  EXPECT_EQ(text.find("streamer_jose"), std::string::npos);

  // A log that is not UTF-8 is left out, the rest of the text stays.
  std::ofstream(logs / "brivonclips.log", std::ios::binary | std::ios::trunc) << "linea \xff\xfe rota\n";
  text = diagnostics();
  EXPECT_TRUE(text.ends_with(title)) << text;
}

TEST_F(HandlersTest, DiagnosticsAccountAndUpdateLines) {
  struct Case {
    bool linked, connected, premium;
    std::string line;
  };
  const std::vector<Case> cases = {
      {false, false, false, "Cuenta BrivonBot: sin vincular\n"},
      {true, true, true, "Cuenta BrivonBot: vinculada · conectada · premium\n"},
      {true, false, false, "Cuenta BrivonBot: vinculada · SIN conexión · gratis\n"},
  };
  for (const auto& c : cases) {
    cloud_->edit_session([&](cloud::CloudSession& s) {
      s.linked = c.linked;
      s.connected = c.connected;
      s.premium = c.premium;
    });
    // The line is searched with a leading newline, so only a whole line matches and not the tail
    // of another one.
    EXPECT_NE(diagnostics().find("\n" + c.line), std::string::npos) << c.line;
  }
  // Without a recorded engine error the error line is absent.
  EXPECT_NE(diagnostics().find(" s\nVídeo: "), std::string::npos);
}

TEST_F(HandlersTest, DiagnosticsListTheMonitors) {
  // One 3840-wide screen is split into two 1920-wide monitors. In xrandr the leading * marks the
  // primary one, which the text labels principal.
  fixtures::Xvfb x(3840, 1080);
  ASSERT_TRUE(x.xrandr({"--setmonitor", "*LEFT", "1920/508x1080/286+0+0", "screen"}));
  ASSERT_TRUE(x.xrandr({"--setmonitor", "RIGHT", "1920/508x1080/286+1920+0", "none"}));
  EXPECT_NE(diagnostics().find("\nPantallas: 1:Monitor 1920x1080 (principal) | 2:Monitor 1920x1080\n"),
            std::string::npos)
      << diagnostics();
}

TEST_F(HandlersTest, PairingCancelOutdatesTheAttemptAndClearsTheCode) {
  // The counter grows on every cancel, even when no pairing is running, as the second loop pass
  // checks.
  const uint64_t before = cloud_->pair_attempts();
  cloud_->edit_session([&](cloud::CloudSession& s) {
    s.user_code = "ABCD-1234";
    s.verify_url = "https://brivonbot.example/link";
    s.last_error = "sin respuesta";
  });
  for (uint64_t expected : {before + 1, before + 2}) {  // the second time without a pairing: same steps
    auto r = app::cloud_link_cancel_command(app_, json::object());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, "null");
    EXPECT_EQ(cloud_->pair_attempts(), expected);
  }
  auto status = cloud_->status();
  EXPECT_FALSE(status.user_code);
  EXPECT_FALSE(status.verify_url);
  // Cancel clears the code and the verification address but keeps last_error.
  EXPECT_EQ(status.last_error, "sin respuesta");
  auto sent = events_named("cloud-changed");
  // Each cancel emits one cloud-changed event, and the first one already carries the cleared code.
  ASSERT_EQ(sent.size(), 2u);
  auto payload = json::parse(sent[0]);
  EXPECT_TRUE(payload["user_code"].is_null());
  EXPECT_EQ(payload["last_error"], "sin respuesta");
}

TEST_F(HandlersTest, VoiceModelRemovalAndDownloadStart) {
  auto& v = *app_->raw_state().voice;
  fs::create_directories(root_ / "models");
  // The model file is created by hand and model_ready is set, so the commands see an installed
  // model without any download.
  std::ofstream(v.model_path()) << "model";
  v.edit_status([&](voice::VoiceStatus& s) {
    s.model_ready = true;
  });

  // With the model present a download request changes nothing.
  ASSERT_EQ(app::voice_download_model_command(app_, json::object()).value(), "null");
  EXPECT_TRUE(events_named("voice-changed").empty());

  ASSERT_EQ(app::voice_delete_model_command(app_, json::object()).value(), "null");
  EXPECT_FALSE(fs::exists(v.model_path()));
  EXPECT_FALSE(v.status().model_ready);
  // Delete removed the file, cleared model_ready and emitted voice-changed exactly once.
  ASSERT_EQ(events_named("voice-changed").size(), 1u);
  // Deleting again (no file) still answers and tells the page.
  ASSERT_EQ(app::voice_delete_model_command(app_, json::object()).value(), "null");
  EXPECT_EQ(events_named("voice-changed").size(), 2u);

  // While a download runs a second request changes nothing.
  app_->clear();
  v.edit_status([&](voice::VoiceStatus& s) {
    s.downloading = true;
    s.progress = 40;
  });
  ASSERT_EQ(app::voice_download_model_command(app_, json::object()).value(), "null");
  EXPECT_TRUE(events_named("voice-changed").empty());
  EXPECT_EQ(v.status().progress, 40);

  // Idle and without a model: the download starts and announces itself first.
  v.edit_status([&](voice::VoiceStatus& s) {
    s.downloading = false;
    s.error = "intento anterior";
  });
  ASSERT_EQ(app::voice_download_model_command(app_, json::object()).value(), "null");
  auto sent = events_named("voice-changed");
  ASSERT_GE(sent.size(), 1u);
  auto first = json::parse(sent[0]);
  // The first event shows the reset state: downloading true, progress 0 and the earlier error
  // cleared.
  EXPECT_EQ(first["downloading"], true);
  EXPECT_EQ(first["progress"], 0);
  EXPECT_TRUE(first["error"].is_null());
  // The download thread always ends by clearing `downloading`.
  EXPECT_TRUE(fixtures::wait_until([&] { return !v.status().downloading; },
                                   std::chrono::seconds(120)));
}

TEST_F(HandlersTest, ToggleRecordingStopsARecordingEngineAndStartsAStoppedOne) {
  auto& eng = *app_->raw_state().engine;
  // Only the status flag is set; no real process runs. The toggle must still stop the engine and
  // refresh the tray once.
  eng.edit_status_for_tests([](engine::EngineStatus& s) { s.running = true; });
  ASSERT_EQ(app::toggle_recording_command(app_, json::object()).value(), "null");
  EXPECT_FALSE(eng.is_running());
  EXPECT_EQ(app_->tray_refreshes(), 1);

  app_->clear();
  // With the engine stopped, the toggle starts it and answers null without waiting for the start
  // to finish.
  ASSERT_EQ(app::toggle_recording_command(app_, json::object()).value(), "null");
  // The start runs on its own thread and announces itself with status-changed.
  EXPECT_TRUE(fixtures::wait_until([&] { return !events_named("status-changed").empty(); },
                                   std::chrono::seconds(30)));
}

TEST_F(HandlersTest, MicrophoneListNamesTheInputsAndMarksTheDefault) {
  // A private sound server, so the only microphones listed are the ones loaded here.
  fixtures::PulseServer pulse;
  ASSERT_TRUE(pulse.ok());
  // Two microphones: sources of their own (not monitors), named by their descriptions.
  auto add_mic = [&](const std::string& name, const std::string& description) {
    // Each microphone is a null sink plus a source remapped from that sink's monitor, so it counts
    // as an input of its own.
    ASSERT_EQ(pulse.pactl({"load-module", "module-null-sink", "sink_name=" + name + "_in"}).status, 0);
    ASSERT_EQ(
        pulse
            .pactl({"load-module", "module-remap-source", "master=" + name + "_in.monitor",
                    "source_name=" + name, "source_properties=device.description=\"" + description + "\""})
            .status,
        0);
  };
  // The backslashes escape the spaces for the module argument parser; the answer shows the names
  // without them.
  add_mic("usb", "Micrófono\\ USB");
  add_mic("studio", "Mic\\ de\\ estudio");
  ASSERT_EQ(pulse.pactl({"set-default-source", "usb"}).status, 0);

  auto r = app::list_mics_command(app_, json::object());
  ASSERT_TRUE(r.ok());
  // The expected list is in loading order, and only the source set as default has default true.
  EXPECT_EQ(*r, R"([{"name":"Micrófono USB","default":true},{"name":"Mic de estudio","default":false}])");
}

}  // namespace
