// The tray as a desktop tray host sees it: a StatusNotifierWatcher on a private session bus
// reads the item's properties and its dbusmenu, and clicks its entries. GTK runs on this
// thread; the tests pump its main loop while they wait.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <future>
#include <thread>

#include "app/tray.h"
#include "app/ui_text.h"
#include "common/fake_app.h"
#include "engine/engine.h"
#include "fixtures/fixtures.h"
#include "platform/desktop_theme.h"
#include "resources/embedded_files.h"
#include "shell/tray.h"
#include "common/tray_test_support.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Main-loop work really goes to the GTK main loop, as in the program.
class LoopApp : public testing_support::FakeApp {
 public:
  void post_to_main(std::function<void()> fn) override {
    auto* heap = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }
  void refresh_tray() override { app::refresh_tray(*this); }
};

template <class F>
bool pump_until(F cond, std::chrono::milliseconds limit = 20s) {
  return fixtures::wait_until(
      [&] {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        return cond();
      },
      limit);
}

class Tray : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fixtures::make_temp_dir("tray");
    scheme_file_ = dir_ + "/scheme";
    set_scheme(1);
    portal_pid_ = fixtures::start_background({"/usr/bin/python3",
                                              std::string(TRAY_SOURCE_DIR) + "/tests/common/fake_portal.py",
                                              scheme_file_, dir_ + "/portal-ready"});
    ASSERT_TRUE(fixtures::wait_until([&] { return std::filesystem::exists(dir_ + "/portal-ready"); }, 20s));
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    app_ = std::make_shared<LoopApp>();
    app_->make_engine(dir_ + "/buffer", dir_ + "/clips", 30);
  }
  void TearDown() override {
    if (app_) {
      std::lock_guard l(app_->raw_state().tray_lock);
      app_->raw_state().tray.reset();
    }
    fixtures::stop_process(portal_pid_);
  }

  void set_scheme(int scheme) {
    std::ofstream(scheme_file_ + ".tmp") << scheme;
    std::filesystem::rename(scheme_file_ + ".tmp", scheme_file_);
  }
  void set_recording(bool running) {
    app_->raw_state().engine->edit_status_for_tests([&](engine::EngineStatus& s) { s.running = running; });
  }
  void set_language(const std::string& lang) {
    std::lock_guard l(app_->raw_state().settings_lock);
    app_->raw_state().settings.language = lang;
  }
  // The menu as the host sees it: label, or "-" for a separator; "(off)" after a disabled one.
  static std::vector<std::string> menu(const json& item) {
    std::vector<std::string> out;
    for (auto& e : item["menu"]) {
      if (e["type"] == "separator")
        out.push_back("-");
      else
        out.push_back(e["label"].get<std::string>() + (e["enabled"].get<bool>() ? "" : " (off)"));
    }
    return out;
  }
  bool item_shows(const std::function<bool(const json&)>& pred) {
    return pump_until([&] {
      auto item = watcher_->item();
      return !item.is_null() && pred(item);
    });
  }

  // The menu answers the click on the main loop, so it keeps running meanwhile.
  ::testing::AssertionResult click(const std::string& label) {
    auto done = std::async(std::launch::async,
                           [&] { return label.empty() ? watcher_->middle_click() : watcher_->click(label); });
    pump_until([&] { return done.wait_for(0s) == std::future_status::ready; }, 30s);
    auto r = done.get();
    if (r.status == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "click " << label << ": " << r.err;
  }

  fixtures::Xvfb x_;
  fixtures::DbusSession bus_;
  std::string dir_;
  std::string scheme_file_;
  pid_t portal_pid_ = -1;
  std::unique_ptr<tray_test::SniWatcher> watcher_;
  std::shared_ptr<LoopApp> app_;
};

TEST_F(Tray, BuiltPausedThenFollowsRecordingAndLanguage) {
  watcher_ = std::make_unique<tray_test::SniWatcher>(dir_);
  ASSERT_TRUE(watcher_->ready());
  ASSERT_TRUE(app::build_tray(app_).ok());

  ASSERT_TRUE(item_shows([](const json& i) { return i["menu"].size() == 7; })) << watcher_->state().dump();
  json item = watcher_->item();
  EXPECT_EQ(item["Id"], "brivonclips");
  EXPECT_EQ(item["Status"], "Active");
  EXPECT_EQ(item["Title"], "BrivonClips \u00b7 En pausa");
  EXPECT_EQ(item["IconName"], "brivon-tray-dark-paused-32");
  EXPECT_EQ(item["IconThemePath"], app::tray_icon_dir());
  // Before the first start attempt the toggle already offers to pause.
  EXPECT_EQ(menu(item), (std::vector<std::string>{"Guardar clip (off)", "Pausar grabación", "-", "Ajustes",
                                                  "Abrir carpeta de clips", "-", "Salir"}));

  // The engine start ends on its own thread and refreshes from there.
  set_recording(true);
  std::thread([app = app_] { app->refresh_tray(); }).join();
  ASSERT_TRUE(item_shows([](const json& i) { return i["Title"] == "BrivonClips \u00b7 Grabando"; }));
  item = watcher_->item();
  EXPECT_EQ(item["IconName"], "brivon-tray-dark-rec-32");
  EXPECT_EQ(menu(item), (std::vector<std::string>{"Guardar clip", "Pausar grabación", "-", "Ajustes",
                                                  "Abrir carpeta de clips", "-", "Salir"}));

  set_language("en");
  app_->refresh_tray();
  ASSERT_TRUE(item_shows([](const json& i) { return i["Title"] == "BrivonClips \u00b7 Recording"; }));
  EXPECT_EQ(menu(watcher_->item()), (std::vector<std::string>{"Save clip", "Pause recording", "-", "Settings",
                                                              "Open clips folder", "-", "Quit"}));

  // A failed update install stops the engine without a refresh of its own; the updater then
  // asks for one, and the tray must stop claiming to record.
  app_->raw_state().engine->engine_stop();
  std::thread([app = app_] { app->refresh_tray(); }).join();
  ASSERT_TRUE(item_shows([](const json& i) { return i["Title"] == "BrivonClips \u00b7 Paused"; }));
  item = watcher_->item();
  EXPECT_EQ(item["IconName"], "brivon-tray-dark-paused-32");
  EXPECT_EQ(menu(item), (std::vector<std::string>{"Save clip (off)", "Resume recording", "-", "Settings",
                                                  "Open clips folder", "-", "Quit"}));
  auto names = app_->event_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "status-changed"), 3);
}

TEST_F(Tray, MenuEntriesActOnTheApplication) {
  watcher_ = std::make_unique<tray_test::SniWatcher>(dir_);
  ASSERT_TRUE(watcher_->ready());
  set_recording(true);
  ASSERT_TRUE(app::build_tray(app_).ok());
  app_->refresh_tray();
  ASSERT_TRUE(item_shows([](const json& i) { return i["Title"] == "BrivonClips \u00b7 Grabando"; }));

  ASSERT_TRUE(click("Ajustes"));
  ASSERT_TRUE(pump_until([&] { return app_->shown() == 1; }));
  ASSERT_TRUE(click(""));  // a middle click on the icon shows the window too
  ASSERT_TRUE(pump_until([&] { return app_->shown() == 2; }));

  ASSERT_TRUE(click("Pausar grabación"));
  ASSERT_TRUE(item_shows([](const json& i) { return i["Title"] == "BrivonClips \u00b7 En pausa"; }));
  EXPECT_FALSE(app_->raw_state().engine->is_running());
  EXPECT_EQ(menu(watcher_->item())[1], "Reanudar grabación");
  EXPECT_TRUE(app_->notifications().empty()) << "the tray's toggle is silent";
  EXPECT_TRUE(app_->sounds().empty());

  // "save" reaches the clip-save flow (which now finds recording paused).
  app_->clear();
  app::on_tray_menu_event(app_, "save");
  ASSERT_TRUE(pump_until([&] { return app_->event_names().size() >= 2; }));
  EXPECT_EQ(app_->events()[1],
            (std::pair<std::string, std::string>{"clip-error", "\"La grabación no está activa\""}));

  ASSERT_TRUE(click("Salir"));
  ASSERT_TRUE(pump_until([&] { return app_->quit_requests() == 1; }));
}

TEST_F(Tray, PictureFollowsTheDesktopThemeWhenItSwitches) {
  watcher_ = std::make_unique<tray_test::SniWatcher>(dir_);
  ASSERT_TRUE(watcher_->ready());
  EXPECT_FALSE(platform::system_uses_light_theme());
  set_recording(true);
  ASSERT_TRUE(app::build_tray(app_).ok());
  ASSERT_TRUE(item_shows([](const json& i) { return i["IconName"] == "brivon-tray-dark-rec-32"; }));

  set_scheme(2);
  EXPECT_TRUE(platform::system_uses_light_theme());
  auto changed_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(item_shows([](const json& i) { return i["IconName"] == "brivon-tray-light-rec-32"; }));
  // The switch is heard, not polled for: well within the host's reading of the change
  // (generous on a loaded machine).
  EXPECT_LT(std::chrono::steady_clock::now() - changed_at, 8s);
  EXPECT_EQ(watcher_->item()["Title"], "BrivonClips \u00b7 En pausa")
      << "the theme watch changes the picture only";

  set_scheme(1);
  ASSERT_TRUE(item_shows([](const json& i) { return i["IconName"] == "brivon-tray-dark-rec-32"; }));
}

TEST_F(Tray, NoTrayHostIsNoFailureAndRefreshesFromBothSidesNeverBlock) {
  // No StatusNotifierWatcher on this bus.
  ASSERT_TRUE(app::build_tray(app_).ok());
  {
    std::lock_guard l(app_->raw_state().tray_lock);
    ASSERT_TRUE(app_->raw_state().tray);
  }
  // A worker refreshing while the main thread refreshes too (a tray click does): each side
  // must finish on its own.
  std::atomic<int> worker_done{0};
  std::thread worker([&] {
    for (int i = 0; i < 300; ++i) {
      set_recording(i % 2 == 0);
      app_->refresh_tray();
    }
    worker_done = 1;
  });
  for (int i = 0; i < 300; ++i) {
    app_->refresh_tray();
    g_main_context_iteration(nullptr, FALSE);
  }
  EXPECT_TRUE(pump_until([&] { return worker_done.load() == 1; }, 60s));
  worker.join();
  auto changes = [&] {
    auto names = app_->event_names();
    return std::count(names.begin(), names.end(), "status-changed");
  };
  pump_until([&] { return changes() >= 600; }, 30s);
  pump_until([] { return false; }, 200ms);  // room for a stray extra one
  auto names = app_->event_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "status-changed"), 600);
}

TEST_F(Tray, WithoutATrayHostTheFallbackIconRunsSafely) {
  // No StatusNotifierWatcher on this bus: about a second after start the indicator library
  // falls back to an XEmbed icon, and on every picture change it looks for the picture folder
  // in the icon theme's search path. It only stops inside the list when it finds the folder
  // there, so the folder must be in the list before the fallback begins.
  set_recording(true);
  ASSERT_TRUE(app::build_tray(app_).ok());
  const std::string icon_dir = app::tray_icon_dir();
  gchar** path = nullptr;
  gint n = 0;
  gtk_icon_theme_get_search_path(gtk_icon_theme_get_default(), &path, &n);
  int found = 0;
  for (gint i = 0; i < n; ++i) found += icon_dir == path[i];
  g_strfreev(path);
  EXPECT_EQ(found, 1) << icon_dir;

  // The fallback starts, then the picture changes both ways.
  pump_until([] { return false; }, 3s);
  for (bool running : {false, true, false}) {
    set_recording(running);
    app_->refresh_tray();
    pump_until([] { return false; }, 500ms);
  }
}

std::string file_bytes(const std::string& path) { return fixtures::read_file(path); }

mode_t mode_of(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST_F(Tray, AnEmptyPictureFolderMeansThePicturesBuiltIntoTheProgram) {
  watcher_ = std::make_unique<tray_test::SniWatcher>(dir_);
  ASSERT_TRUE(watcher_->ready());
  // A runtime folder of its own, holding a left-over folder that is too open and a damaged
  // picture: both are put right.
  fixtures::EnvGuard env;
  const std::string run = dir_ + "/run";
  std::filesystem::create_directories(run + "/brivonclips-tray");
  ::chmod(run.c_str(), 0700);
  ::chmod((run + "/brivonclips-tray").c_str(), 0755);
  fixtures::write_file(run + "/brivonclips-tray/brivon-tray-dark-rec-32.png", "not a picture");
  env.set("XDG_RUNTIME_DIR", run);

  shell::TrayConfig config;
  config.id = "brivonclips-built-in";
  config.icon = "brivon-tray-dark-rec-32";
  config.tooltip = "BrivonClips";
  config.items = {{"settings", "Ajustes", true}};
  auto tray = shell::create_tray(config);
  ASSERT_TRUE(tray.ok()) << tray.error();
  ASSERT_TRUE(item_shows([](const json& i) { return i["Id"] == "brivonclips-built-in"; }))
      << watcher_->state().dump();

  const std::string pictures = run + "/brivonclips-tray";
  EXPECT_EQ(watcher_->item()["IconThemePath"], pictures);
  EXPECT_EQ(watcher_->item()["IconName"], "brivon-tray-dark-rec-32");
  EXPECT_EQ(mode_of(pictures), 0700u);
  for (bool light : {false, true}) {
    for (bool rec : {false, true}) {
      for (bool hi : {false, true}) {
        const std::string name = app::tray_icon_name(light, rec, hi) + ".png";
        const auto* built_in = resources::find_file(resources::tray_pictures(), name);
        ASSERT_NE(built_in, nullptr) << name;
        EXPECT_EQ(file_bytes(pictures + "/" + name),
                  std::string(built_in->bytes.begin(), built_in->bytes.end()))
            << name;
        EXPECT_EQ(mode_of(pictures + "/" + name), 0600u) << name;
      }
    }
  }
  // The same pictures as the ones shipped in the source tree.
  EXPECT_EQ(file_bytes(pictures + "/brivon-tray-light-paused-64.png"),
            file_bytes(std::string(TRAY_SOURCE_DIR) + "/icons/tray/brivon-tray-light-paused-64.png"));
}

}  // namespace
