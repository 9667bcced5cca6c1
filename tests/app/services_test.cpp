// The service link, voice and updater objects in their initial states: what they read from
// disk, what they write, their JSON forms and their events. Real files in a temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "cloud/cloud.h"
#include "common/fake_app.h"
#include "engine/engine.h"
#include "fixtures.h"
#include "updater/updater.h"
#include "voice/voice.h"

namespace {

using fixtures::read_file;
using fixtures::write_file;

namespace fs = std::filesystem;

class CloudLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fixtures::make_temp_dir("cloud");
    app_ = std::make_shared<testing_support::FakeApp>();
    ::unsetenv("BRIVON_SERVER");
  }
  std::string dir_;
  std::shared_ptr<testing_support::FakeApp> app_;
};

TEST_F(CloudLoad, AccountFileDecidesTheLinkAndIsNeverRewritten) {
  struct Case {
    const char* name;
    const char* account;  // nullptr: no file
    bool linked;
    const char* channel;
  };
  const Case cases[] = {
      {"no file", nullptr, false, ""},
      {"plain token", R"({"server":"https://a.example","channel":"chan","token":"t1"})", true, "chan"},
      {"extra member", R"({"server":"https://a.example","channel":"c","token":"t","x":1})", true, "c"},
      // A protected token cannot be read back in this build: unlinked, file untouched.
      {"protected token", R"({"server":"https://a.example","channel":"c","token_enc":"AAAA"})", false, ""},
      {"both forms", R"({"server":"s","channel":"c","token_enc":"AAAA","token":"t"})", false, ""},
      {"no channel", R"({"server":"s","token":"t"})", false, ""},
      {"server number", R"({"server":5,"channel":"c","token":"t"})", false, ""},
      {"duplicate key", R"({"server":"s","channel":"c","token":"t","token":"u"})", false, ""},
      {"trailing word", R"({"server":"s","channel":"c","token":"t"} x)", false, ""},
      {"empty token", R"({"server":"s","channel":"c","token":""})", false, ""},
      {"bom", "\xEF\xBB\xBF{\"server\":\"s\",\"channel\":\"c\",\"token\":\"t\"}", false, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir_ + "/account.json";
    fs::remove(path);
    if (c.account) write_file(path, c.account);
    auto* cloud = &app_->make_cloud(dir_);
    auto st = cloud->status();
    EXPECT_EQ(st.linked, c.linked);
    EXPECT_EQ(st.channel, c.channel);
    EXPECT_FALSE(st.connected);
    EXPECT_EQ(st.max_secs, 30u);
    EXPECT_TRUE(st.voice_enabled);
    EXPECT_EQ(st.server, c.linked ? "https://a.example" : "https://brivonbot.com");
    if (c.account) {
      EXPECT_EQ(read_file(path), c.account);
    }
  }
}

TEST_F(CloudLoad, UploadsIndexIsReadStrictlyAndRewrittenWhole) {
  struct Case {
    const char* text;
    std::map<std::string, std::string> expected;
  };
  const Case cases[] = {
      {" \n{\"a.mp4\":\"https://x/a\",\"b.mp4\":\"https://x/b\"}\r\n\t",
       {{"a.mp4", "https://x/a"}, {"b.mp4", "https://x/b"}}},
      {"{\"a.mp4\":\"1\",\"a.mp4\":\"2\"}", {{"a.mp4", "2"}}},  // the later value wins
      {"{\"a.mp4\":5}", {}},
      {"[\"a\"]", {}},
      {"{\"a.mp4\":\"1\"} {}", {}},
      {"{\"a.mp4\":\"\xff\"}", {}},  // not UTF-8
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_file(dir_ + "/uploads.json", c.text);
    auto* cloud = &app_->make_cloud(dir_);
    EXPECT_EQ(cloud->uploads(), c.expected);
    EXPECT_EQ(read_file(dir_ + "/uploads.json"), c.text);  // the load never touches it
  }

  write_file(dir_ + "/uploads.json", "{\"old.mp4\":\"https://x/old\"}");
  auto* cloud = &app_->make_cloud(dir_);
  cloud->record_upload("new \"1\".mp4", "https://x/new");
  cloud->record_upload("old.mp4", "https://x/old2");
  EXPECT_EQ(read_file(dir_ + "/uploads.json"),
            R"({"new \"1\".mp4":"https://x/new","old.mp4":"https://x/old2"})");
  EXPECT_EQ(cloud->upload_link("old.mp4"), "https://x/old2");
  EXPECT_EQ(cloud->upload_link("none.mp4"), std::nullopt);
  for (auto& e : fs::directory_iterator(dir_))  // no temporary file left beside it
    EXPECT_TRUE(e.path().filename() == "uploads.json") << e.path();

  // A folder that cannot be written loses the file write, never the entry in memory.
  auto* lost = &app_->make_cloud(dir_ + "/missing");
  lost->record_upload("c.mp4", "https://x/c");
  EXPECT_EQ(lost->upload_link("c.mp4"), "https://x/c");
}

TEST_F(CloudLoad, LocalUnlinkForgetsTheAccountAndTellsThePage) {
  write_file(dir_ + "/account.json", R"({"server":"https://a.example","channel":"chan","token":"t"})");
  auto* engine = &app_->make_engine(dir_ + "/buffer", dir_ + "/clips", 30);
  engine->set_plan_max_secs(120);
  auto* cloud = &app_->make_cloud(dir_);
  ASSERT_TRUE(cloud->status().linked);
  ::setenv("BRIVON_SERVER", "https://now.example/", 1);

  cloud->cloud_unlink_local(std::string("otro equipo"));
  ::unsetenv("BRIVON_SERVER");

  EXPECT_FALSE(fs::exists(dir_ + "/account.json"));
  EXPECT_EQ(cloud->generation(), 1u);
  EXPECT_EQ(engine->plan_max_secs(), 0u);
  auto events = app_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "cloud-changed");
  EXPECT_EQ(
      events[0].second,
      R"({"linked":false,"connected":false,"channel":"","premium":false,"max_secs":30,"user_code":null,)"
      R"("verify_url":null,"last_error":"otro equipo","server":"https://now.example","voice_enabled":false})");
}

TEST_F(CloudLoad, PairingCancelAndUnreachableService) {
  auto* cloud = &app_->make_cloud(dir_);
  cloud->edit_session([](cloud::CloudSession& s) {
    s.user_code = "ABCD";
    s.verify_url = "https://v";
    s.last_error = "kept";
  });
  cloud->cloud_link_cancel();
  EXPECT_EQ(cloud->pair_attempts(), 1u);
  auto st = cloud->status();
  EXPECT_FALSE(st.user_code);
  EXPECT_FALSE(st.verify_url);
  EXPECT_EQ(st.last_error, "kept");
  EXPECT_EQ(app_->event_names(), std::vector<std::string>{"cloud-changed"});

  auto pairing = cloud->start_pairing();
  ASSERT_FALSE(pairing.ok());
  EXPECT_EQ(pairing.error().rfind("No se pudo contactar con BrivonBot: ", 0), 0u) << pairing.error();
  EXPECT_EQ(cloud->pair_attempts(), 2u);
}

bool model_ready(const std::string& dir) {
  auto app = std::make_shared<testing_support::FakeApp>();
  return app->make_voice(dir, dir).status().model_ready;
}

TEST(Voice, ModelReadyOnlyForARegularFile) {
  std::string dir = fixtures::make_temp_dir("voice");
  std::string model = dir + "/ggml-base.bin";
  EXPECT_FALSE(model_ready(dir));
  fs::create_directory(model);
  EXPECT_FALSE(model_ready(dir));
  fs::remove(model);
  write_file(dir + "/real.bin", "x");
  fs::create_symlink(dir + "/real.bin", model);  // links are followed
  EXPECT_TRUE(model_ready(dir));
  fs::remove(dir + "/real.bin");  // a dangling link
  EXPECT_FALSE(model_ready(dir));
}

TEST(Voice, StatusJsonEscapesTextsAndKeepsKeyOrder) {
  voice::VoiceStatus s;
  s.model_ready = true;
  s.downloading = true;
  s.progress = 42;
  s.error = "sin red";
  s.last = voice::LastVoiceCommand{"dijo \"hola\"\n", true, "Título cambiado", "2026-01-02T03:04:05+01:00"};
  EXPECT_EQ(voice::voice_status_json(s),
            R"({"model_ready":true,"downloading":true,"progress":42,"listening":false,"thinking":false,)"
            R"("error":"sin red","last":{"heard":"dijo \"hola\"\n","ok":true,"text":"Título cambiado",)"
            R"("at":"2026-01-02T03:04:05+01:00"}})");
}

class Updater : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("BRIVON_UPDATE_URL");
    app_ = std::make_shared<testing_support::FakeApp>();
  }
  void TearDown() override { ::unsetenv("BRIVON_UPDATE_URL"); }
  std::shared_ptr<testing_support::FakeApp> app_;
};

TEST_F(Updater, UnreachableCheckRecordsItsErrorBetweenTwoEvents) {
  app_->make_updater("0.2.8").start_schedule(std::chrono::hours(1));
  struct Case {
    const char* url;  // nullptr: unset
    const char* error;
  };
  const Case cases[] = {
      {nullptr, "No updater endpoint is configured"},
      {"releases/latest.json", "relative URL without a base"},
      {"http://updates.example/latest.json",
       "The configured updater endpoint must use a secure protocol like `https`."},
      {"https://127.0.0.1:1/latest.json", "Could not fetch a valid release JSON from the remote"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.url ? c.url : "unset");
    if (c.url) ::setenv("BRIVON_UPDATE_URL", c.url, 1);
    app_->clear();
    app_->raw_state().updater->check_for_update(true);
    auto events = app_->events();
    ASSERT_EQ(events.size(), 2u);  // start and end; no update-none after a failure
    EXPECT_NE(events[0].second.find(R"("current":"0.2.8","checking":true,)"), std::string::npos)
        << events[0].second;
    EXPECT_NE(events[0].second.find(R"("error":null)"), std::string::npos);
    auto st = app_->raw_state().updater->status();
    EXPECT_FALSE(st.checking);
    EXPECT_EQ(st.error, c.error);
    ASSERT_TRUE(st.last_check);
    EXPECT_EQ(events[1].first, "update-changed");
    EXPECT_EQ(events[1].second, updater::serialize_update_status(st));
  }
  auto install = app_->raw_state().updater->install_pending_update();
  ASSERT_FALSE(install.ok());
  EXPECT_EQ(install.error(), "No hay ninguna actualización disponible");
}

// What the updater asks of the rest of the program, as the application answers it.
TEST_F(Updater, InstallRequestsReachTheEngineTheTrayTheNotifierAndTheExitPath) {
  const std::string dir = fixtures::make_temp_dir("updater-events");
  auto& engine = app_->make_engine(dir + "/buffer", dir + "/clips", 30);
  engine.set_ffmpeg(dir + "/no-ffmpeg");  // a start attempt ends at once
  updater::UpdaterEvents& events = *app_->raw_state().events;

  // Not recording: nothing to start again afterwards.
  EXPECT_FALSE(events.stop_recording_for_install());
  {
    std::lock_guard lock(engine.status_cell()->lock);
    engine.status_cell()->status.running = true;
  }
  const int refreshes = app_->tray_refreshes();
  EXPECT_TRUE(events.stop_recording_for_install());
  EXPECT_FALSE(engine.is_running());
  EXPECT_EQ(app_->tray_refreshes(), refreshes + 1);  // the tray and the page say it stopped

  app_->clear();
  events.resume_recording();
  // A start attempt: the page hears of it, and the tray follows once it settles.
  EXPECT_TRUE(
      fixtures::wait_until([&] { return app_->tray_refreshes() > refreshes + 1; }, std::chrono::seconds(60)));
  EXPECT_FALSE(app_->events().empty());

  app_->raw_state().settings.language = "en";
  EXPECT_EQ(events.ui_language(), "en");
  events.update_notify("BrivonClips", "Version 0.2.9 is available.");
  EXPECT_EQ(app_->notifications().back(),
            std::make_pair(std::string("BrivonClips"), std::string("Version 0.2.9 is available.")));
  events.quit_for_install();
  EXPECT_EQ(app_->quit_requests(), 1);
}

TEST_F(Updater, BusyUpdaterRefusesAnotherCheckSilently) {
  app_->make_updater("0.2.8").start_schedule(std::chrono::hours(1));
  for (int which = 0; which < 3; which++) {
    app_->raw_state().updater->edit_status([which](updater::UpdateStatus& s) {
      s = {};
      if (which == 0) s.checking = true;
      if (which == 1) s.installing = true;
      if (which == 2) s.progress = 0;
    });
    app_->clear();
    app_->raw_state().updater->check_for_update(true);
    EXPECT_TRUE(app_->events().empty()) << which;
    EXPECT_FALSE(app_->raw_state().updater->status().last_check) << which;
  }
}

TEST_F(Updater, ScheduleChecksAfterItsDelay) {
  app_->make_updater("0.2.8").start_schedule(std::chrono::seconds(1));
  EXPECT_EQ(app_->raw_state().updater->status().current, "0.2.8");
  EXPECT_TRUE(app_->events().empty());
  ASSERT_TRUE(
      fixtures::wait_until([&] { return app_->raw_state().updater->status().last_check.has_value(); },
                           std::chrono::seconds(30)));
  // An automatic check that fails sends no update-none.
  for (auto& name : app_->event_names()) EXPECT_EQ(name, "update-changed");
}

TEST(UpdaterTime, Rfc3339LocalKeepsTheFewestFractionDigitsAndANumericOffset) {
  ::setenv("TZ", "CET-1", 1);
  ::tzset();
  using namespace std::chrono;
  auto base = sys_days{year{2026} / 3 / 7} + hours(20) + minutes(4) + seconds(5);
  struct Case {
    nanoseconds frac;
    const char* text;
  };
  const Case cases[] = {
      {nanoseconds(0), "2026-03-07T21:04:05+01:00"},
      {milliseconds(250), "2026-03-07T21:04:05.250+01:00"},
      {microseconds(250001), "2026-03-07T21:04:05.250001+01:00"},
      {nanoseconds(1), "2026-03-07T21:04:05.000000001+01:00"},
  };
  for (auto& c : cases)
    EXPECT_EQ(updater::rfc3339_local(time_point_cast<system_clock::duration>(base + c.frac)), c.text);
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  EXPECT_EQ(updater::rfc3339_local(system_clock::time_point(base)), "2026-03-07T20:04:05+00:00");
  ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
