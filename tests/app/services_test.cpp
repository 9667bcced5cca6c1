// The voice and updater objects in their initial states: what they read from
// disk, what they write, their JSON forms and their events. Real files in a temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "common/fake_app.h"
#include "engine/engine.h"
#include "fixtures.h"
#include "updater/updater.h"
#include "voice/voice.h"

namespace {

using fixtures::read_file;
using fixtures::write_file;

namespace fs = std::filesystem;

// Each probe builds a fresh FakeApp, so the voice object reads the folder anew every time. The
// same folder is passed as both arguments of make_voice, which makes the ggml-base.bin planted in
// dir the model it checks, and only the status's model_ready flag comes back.
bool model_ready(const std::string& dir) {
  auto app = std::make_shared<testing_support::FakeApp>();
  return app->make_voice(dir, dir).status().model_ready;
}

// Four states are probed in turn. A missing file reads false, a directory of that name reads
// false, a symlink to an existing file reads true, and the same symlink reads false once its
// target is removed.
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

// The comparison is on the exact string, so it pins both the key order and the escaping of quotes
// and newlines. listening and thinking are left at their defaults and still appear, as false.
// Accented text passes through unescaped.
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

// BRIVON_UPDATE_URL is removed both before and after each test, so a URL set by one case or test
// cannot reach the next one.
class Updater : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("BRIVON_UPDATE_URL");
    app_ = std::make_shared<testing_support::FakeApp>();
  }
  void TearDown() override { ::unsetenv("BRIVON_UPDATE_URL"); }
  std::shared_ptr<testing_support::FakeApp> app_;
};

// A one-hour schedule keeps any automatic check out of this test's window, so only the manual
// checks below produce events.
TEST_F(Updater, UnreachableCheckRecordsItsErrorBetweenTwoEvents) {
  app_->make_updater("0.2.8").start_schedule(std::chrono::hours(1));
  struct Case {
    const char* url;  // nullptr: unset
    const char* error;
  };
  // The order matters because setenv is never undone inside the loop: the unset case must run
  // first. The other three fail on a relative URL, a plain-http scheme and an unreachable loopback
  // port.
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
    // Recorded events are cleared so that each case counts only its own two.
    app_->clear();
    app_->raw_state().updater->check_for_update(true);
    auto events = app_->events();
    ASSERT_EQ(events.size(), 2u);  // start and end; no update-none after a failure
    EXPECT_NE(events[0].second.find(R"("current":"0.2.8","checking":true,)"), std::string::npos)
        << events[0].second;
    // The previous case left an error in the status, so null here shows that a check resets the
    // error when it starts.
    EXPECT_NE(events[0].second.find(R"("error":null)"), std::string::npos);
    auto st = app_->raw_state().updater->status();
    EXPECT_FALSE(st.checking);
    EXPECT_EQ(st.error, c.error);
    ASSERT_TRUE(st.last_check);
    EXPECT_EQ(events[1].first, "update-changed");
    EXPECT_EQ(events[1].second, updater::serialize_update_status(st));
  }
  // Every check has failed, so nothing is pending and the install is refused with the Spanish
  // text.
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
  // Marking the engine as running makes stop_recording_for_install report true, meaning recording
  // should be resumed later. The call stops the engine and refreshes the tray exactly once.
  engine.edit_status_for_tests([](engine::EngineStatus& s) { s.running = true; });
  const int refreshes = app_->tray_refreshes();
  EXPECT_TRUE(events.stop_recording_for_install());
  EXPECT_FALSE(engine.is_running());
  EXPECT_EQ(app_->tray_refreshes(), refreshes + 1);  // the tray and the page say it stopped

  app_->clear();
  // resume_recording returns before the start attempt settles, so the test waits for the refresh
  // count to go past refreshes + 1.
  events.resume_recording();
  // A start attempt: the page hears of it, and the tray follows once it settles.
  EXPECT_TRUE(
      fixtures::wait_until([&] { return app_->tray_refreshes() > refreshes + 1; }, std::chrono::seconds(60)));
  EXPECT_FALSE(app_->events().empty());

  // ui_language reads settings.language at call time, so the change shows at once.
  app_->raw_state().settings.language = "en";
  EXPECT_EQ(events.ui_language(), "en");
  events.update_notify("BrivonClips", "Version 0.2.9 is available.");
  EXPECT_EQ(app_->notifications().back(),
            std::make_pair(std::string("BrivonClips"), std::string("Version 0.2.9 is available.")));
  events.quit_for_install();
  EXPECT_EQ(app_->quit_requests(), 1);
}

// Three busy states are tried in turn: checking, installing, or a progress value present, even 0.
// In each, check_for_update returns with no event and no last_check. s = {} clears the earlier
// pass, so only one marker is set each time.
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

// The fixture left no URL configured, so this scheduled check is bound to fail. That is why only
// update-changed events may appear.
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

// POSIX "CET-1" means UTC+1, so 20:04:05 UTC prints as 21:04:05+01:00. The fraction takes 0, 3, 6
// or 9 digits, the fewest that keep it exact: 250 ms prints as .250, 250001 µs as .250001 and 1 ns
// as .000000001. tzset follows each TZ change so local time sees it.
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
  // The 1 ns case survives time_point_cast only where system_clock counts nanoseconds.
  for (auto& c : cases)
    EXPECT_EQ(updater::rfc3339_local(time_point_cast<system_clock::duration>(base + c.frac)), c.text);
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  // Under UTC0 the offset is written as +00:00, not as Z.
  EXPECT_EQ(updater::rfc3339_local(system_clock::time_point(base)), "2026-03-07T20:04:05+00:00");
  ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
