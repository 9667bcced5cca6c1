// The clip-save flow end to end below the shell: a real segment buffer kept alive by FFmpeg, the
// real cut, thumbnail and duration, and the application handle recording what the user and the
// page would get.
#include "app/clip_save.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/save_rig.h"
#include "cloud/cloud.h"
#include "common/fake_app.h"
#include "engine/engine.h"
#include "fixtures/fixtures.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Events = std::vector<std::pair<std::string, std::string>>;

class ClipSave : public clips_test::SaveRigTest {
 protected:
  // start_rig may fail fatally. Returning early keeps make_cloud from running on a rig that is not
  // there.
  void SetUp() override {
    start_rig("clip-save");
    if (HasFatalFailure()) return;
    cloud_ = &app_->make_cloud(fixtures::make_temp_dir("cloud"));
  }
  void set_settings(const std::function<void(settings::Settings&)>& change) {
    // Edits the program's settings under settings_lock, the same lock the fake app's state exposes
    // with them.
    std::lock_guard l(app_->raw_state().settings_lock);
    change(app_->raw_state().settings);
  }
  void set_link(bool connected, uint32_t max_secs) {
    // Sets linked and connected to the same value, and sets the plan's clip limit in max_secs.
    cloud_->edit_session([&](cloud::CloudSession& s) {
      s.linked = connected;
      s.connected = connected;
      s.max_secs = max_secs;
    });
  }
  // Saves as the shortcut does (its own thread) and waits until `finals` requests have ended.
  Events save(int requests = 1) {
    // Every request is started before any wait, so save(2) makes two saves run at the same time.
    for (int i = 0; i < requests; ++i) app::spawn_save_clip(app_);
    EXPECT_TRUE(fixtures::wait_until(
        [&] {
          auto n = app_->event_names();
          // A request has ended once it gives clip-saved or clip-error. With two requests, this
          // waits until both have ended.
          return std::count(n.begin(), n.end(), "clip-saved") +
                     std::count(n.begin(), n.end(), "clip-error") >=
                 requests;
        },
        120s));
    std::this_thread::sleep_for(300ms);  // a late extra event would show up here
    return app_->events();
  }
  static std::vector<std::string> names(const Events& ev) {
    std::vector<std::string> out;
    for (auto& e : ev) out.push_back(e.first);
    return out;
  }
  std::vector<std::string> clip_files() {
    std::vector<std::string> out;
    if (fs::exists(clips_))
      for (auto& f : fs::directory_iterator(clips_)) out.push_back(f.path().filename().string());
    return out;
  }

  cloud::Cloud* cloud_ = nullptr;
};

TEST_F(ClipSave, SavedClipIsAnnouncedWithSoundNotificationAndSortedEntry) {
  auto ev = save();
  ASSERT_EQ(names(ev), (std::vector<std::string>{"clip-saving", "clip-saved"}));
  // The payload is the clip length as text; 10 is the rig's clip length.
  EXPECT_EQ(ev[0].second, "10");
  auto entry = nlohmann::json::parse(ev[1].second);
  std::vector<std::string> keys;
  for (auto& [k, v] : entry.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"created_at", "duration", "file_name", "path", "seconds",
                                            "size_bytes", "thumb", "url"}));
  // Key order in the text itself, not just after parsing.
  EXPECT_LT(ev[1].second.find("\"created_at\""), ev[1].second.find("\"duration\""));
  EXPECT_LT(ev[1].second.find("\"thumb\""), ev[1].second.find("\"url\""));
  EXPECT_TRUE(entry["url"].is_null());
  EXPECT_EQ(entry["seconds"], 10);
  ASSERT_TRUE(entry["duration"].is_number());
  EXPECT_NEAR(entry["duration"].get<double>(), 10.0, 0.5);
  EXPECT_TRUE(entry["thumb"].get<std::string>().starts_with("data:image/jpeg;base64,"));
  const std::string file = entry["file_name"];
  EXPECT_TRUE(fs::is_regular_file(fs::path(clips_) / file));
  // size_bytes has to match the file actually on disk.
  EXPECT_EQ(entry["size_bytes"], fs::file_size(fs::path(clips_) / file));

  EXPECT_EQ(app_->sounds(), std::vector<std::string>{"Windows Notify System Generic.wav"});
  EXPECT_EQ(
      app_->notifications(),
      (Events{{"Clip guardado",
               file + " \u00b7 " + std::to_string(std::lround(entry["duration"].get<double>())) + " s"}}));

  // Sound and notification each have their own switch.
  app_->clear();
  // Both switches are turned off together. The second save must still emit its events while making
  // no sound and showing no notification.
  set_settings([](settings::Settings& s) {
    s.sound_on_save = false;
    s.notify_on_save = false;
  });
  ev = save();
  EXPECT_EQ(names(ev), (std::vector<std::string>{"clip-saving", "clip-saved"}));
  EXPECT_TRUE(app_->sounds().empty());
  EXPECT_TRUE(app_->notifications().empty());
}

TEST_F(ClipSave, NotRecordingFailsWithTheCutsTextAndNoClip) {
  struct Case {
    bool starting;
    const char* language;
    bool notify;
    Events notifications;
  } cases[] = {
      {false, "es", true, {{"No se pudo guardar el clip", "La grabación no está activa"}}},
      {true, "en", true, {{"Couldn't save the clip", "La grabación no está activa"}}},
      {false, "es", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.language) + (c.starting ? " starting" : " paused"));
    app_->clear();
    // Makes the recorder not running, in either state the case names ("starting" or "paused"). The
    // cut then has nothing to save.
    set_running(false, c.starting);
    set_settings([&](settings::Settings& s) {
      s.language = c.language;
      s.notify_on_save = c.notify;
    });
    // Stderr is captured so the Spanish log line of the failed save can be checked.
    testing::internal::CaptureStderr();
    auto ev = save();
    std::string log = testing::internal::GetCapturedStderr();
    // The page's error text is Spanish in every case. Only the notification title follows the
    // language, and notify_on_save false shows no notification at all.
    EXPECT_EQ(ev, (Events{{"clip-saving", "10"}, {"clip-error", "\"La grabación no está activa\""}}));
    EXPECT_EQ(app_->notifications(), c.notifications);
    EXPECT_TRUE(app_->sounds().empty());
    EXPECT_NE(log.find("[clip] ERROR al guardar: La grabación no está activa"), std::string::npos) << log;
  }
  // No case may leave a clip behind.
  EXPECT_TRUE(clip_files().empty());
}

TEST_F(ClipSave, TwoRequestsAtOnceGiveTwoClips) {
  auto ev = save(2);
  auto n = names(ev);
  EXPECT_EQ(std::count(n.begin(), n.end(), "clip-saving"), 2);
  // A std::set collapses equal paths, so two requests writing to one file would leave a size of 1.
  std::set<std::string> paths;
  for (auto& [name, payload] : ev) {
    if (name == "clip-saved") paths.insert(nlohmann::json::parse(payload)["path"].get<std::string>());
  }
  ASSERT_EQ(paths.size(), 2u) << "each request gets its own clip";
  for (auto& p : paths) EXPECT_TRUE(fs::is_regular_file(p)) << p;
  EXPECT_EQ(clip_files().size(), 2u);
}

TEST_F(ClipSave, StorageModeAndPlanDecideTheUpload) {
  struct Case {
    const char* mode;
    bool connected;
    uint32_t max_secs;  // the clip is ~10 s: a limit of 5 + 4 keeps it back
    std::vector<std::string> events;
    std::string note_or_error;
  } cases[] = {
      {"local", true, 5, {"clip-saving", "clip-saved"}, ""},
      {"both", true, 5, {"clip-saving", "clip-saved", "clip-note-plan"}, "\"5\""},
      {"cloud", true, 5, {"clip-saving", "clip-saved", "clip-note-plan"}, "\"5\""},
      {"cloud", false, 60, {"clip-saving", "clip-saved"}, ""},
      {"unknown", false, 60, {"clip-saving", "clip-saved"}, ""},
      // No session runs here (the link state is edited), so an upload that starts fails for that reason.
      {"both",
       true,
       60,
       {"clip-saving", "clip-uploading", "clip-error", "clip-saved"},
       "\"Guardado en el PC, pero no se pudo subir: sin conexión con BrivonBot\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.connected ? " connected" : " offline") + " max " +
                 std::to_string(c.max_secs));
    app_->clear();
    set_settings([&](settings::Settings& s) { s.storage_mode = c.mode; });
    // The link state is edited in place. Case 6 is connected, but its upload still fails, with the
    // no-connection text.
    set_link(c.connected, c.max_secs);
    auto ev = save();
    ASSERT_EQ(names(ev), c.events);
    for (auto& [name, payload] : ev) {
      if (name == "clip-note-plan" || name == "clip-error") {
        EXPECT_EQ(payload, c.note_or_error);
      }
      if (name == "clip-saved") {
        auto entry = nlohmann::json::parse(payload);
        // In every case the clip-saved entry has no link, even when an upload was attempted.
        EXPECT_TRUE(entry["url"].is_null());
        EXPECT_TRUE(fs::is_regular_file(entry["path"].get<std::string>()))
            << "the clip stays on this computer";
      }
    }
  }
}

}  // namespace
