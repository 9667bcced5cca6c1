// A save and a pause press start at once whatever else the program is doing. The desktop
// application handle on its real GTK shell, with a real engine cutting from a live buffer and
// the service link uploading to the service double: the double holds four uploads and four
// folder dialogs stay open, yet a save by the shortcut is cut and announced, the pause shortcut
// stops the recording and the clip library answers, all before the held uploads are let go.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/clip_save.h"
#include "app/commands.h"
#include "app/desktop_app.h"
#include "app/shortcuts.h"
#include "app/subsystem_events.h"
#include "cloud/cloud.h"
#include "common/clip_media.h"
#include "engine/engine.h"
#include "fixtures/fixtures.h"
#include "platform/token_protector.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/notifier.h"

// GTK, WebKit and fontconfig keep caches for the life of the process; they are not our leaks.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\nleak:libwebkit2gtk-4.1.so\n"
         "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\nleak:libpango-1.0.so\nleak:libpangoft2-1.0.so\nleak:libharfbuzz.so\n"
         "leak:libcairo.so\nleak:libsoup-3.0.so\nleak:libX11.so\nleak:libdbus-1.so\n";
}

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The real shell, with every event the application sends recorded on the way to the page.
class RecordingShell final : public shell::Shell {
 public:
  explicit RecordingShell(shell::Shell& real) : real_(real) {}
  void set_command_handler(shell::CommandHandler h) override { real_.set_command_handler(std::move(h)); }
  void set_close_request_handler(std::function<bool()> h) override {
    real_.set_close_request_handler(std::move(h));
  }
  void set_exit_handler(std::function<void()> h) override { real_.set_exit_handler(std::move(h)); }
  void set_terminate_handler(std::function<void()> h) override { real_.set_terminate_handler(std::move(h)); }
  void set_second_instance_handler(
      std::function<void(const std::vector<std::string>&, const std::string&)> h) override {
    real_.set_second_instance_handler(std::move(h));
  }
  void set_page_loaded_handler(std::function<void()> h) override {
    real_.set_page_loaded_handler(std::move(h));
  }
  int run(std::function<void()> setup) override { return real_.run(std::move(setup)); }
  void quit(int code) override { real_.quit(code); }
  void post(std::function<void()> fn) override { real_.post(std::move(fn)); }
  void post_when_idle(std::function<void()> fn) override { real_.post_when_idle(std::move(fn)); }
  void show_main_window() override { real_.show_main_window(); }
  void hide_main_window() override { real_.hide_main_window(); }
  bool main_window_visible() const override { return real_.main_window_visible(); }
  void set_theme(const std::string& theme) override { real_.set_theme(theme); }
  void emit(const std::string& event, const std::string& payload) override {
    {
      std::lock_guard l(lock_);
      events_.emplace_back(event, payload);
    }
    real_.emit(event, payload);
  }
  void pick_folder(const std::string& start, std::function<void(std::optional<std::string>)> done) override {
    real_.pick_folder(start, std::move(done));
  }
  const shell::AppContext& context() const override { return real_.context(); }

  std::vector<std::pair<std::string, std::string>> events() {
    std::lock_guard l(lock_);
    return events_;
  }
  long count(const std::string& name) {
    std::lock_guard l(lock_);
    return std::count_if(events_.begin(), events_.end(), [&](auto& e) { return e.first == name; });
  }

 private:
  shell::Shell& real_;
  std::mutex lock_;
  std::vector<std::pair<std::string, std::string>> events_;
};

struct Answer {
  std::atomic<bool> answered{false};
  std::string text;
};

shell::Call make_call(const std::string& name, Answer& out) {
  shell::Call call;
  call.name = name;
  call.args_json = "{}";
  call.reply = shell::Reply(name, [&out](bool, std::string text) {
    out.text = std::move(text);
    out.answered = true;
  });
  return call;
}

std::vector<std::string> visible_windows() {
  auto r = fixtures::run({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(getpid())}, {}, 20s);
  std::vector<std::string> ids;
  std::istringstream in(r.out);
  for (std::string id; std::getline(in, id);)
    if (!id.empty()) ids.push_back(id);
  return ids;
}

TEST(SaveStartsAtOnce, WhileUploadsAreHeldAndFolderDialogsOpen) {
  fixtures::EnvGuard env;
  env.set("WEBKIT_DISABLE_COMPOSITING_MODE", "1");
  env.set("GTK_A11Y", "none");
  env.set("GTK_USE_PORTAL", std::nullopt);
  const std::string dir = fixtures::make_temp_dir("save-at-once");
  env.set("HOME", dir);
  fixtures::Xvfb xvfb(1280, 1024);
  fixtures::DbusSession bus;

  clips_test::LiveWriter writer(dir + "/buffer", 8);
  ASSERT_TRUE(writer.wait_live(1));
  const fixtures::TestCa ca = fixtures::make_test_ca(dir + "/ca");
  env.set("SSL_CERT_FILE", ca.ca_file);
  env.set("SSL_CERT_DIR", std::nullopt);
  fixtures::ServiceDouble service(ca);
  ASSERT_TRUE(service.ok());
  // Four uploads wait for the test; any later one is answered at once.
  service.script(
      "put", json::array(
                 {{{"hold", "uploads"}}, {{"hold", "uploads"}}, {{"hold", "uploads"}}, {{"hold", "uploads"}}})
                 .dump());
  auto puts = [&] {
    size_t n = 0;
    const json log = json::parse(service.log());
    for (auto& r : log["http"]) n += r["route"] == "put";
    return n;
  };

  auto ctx = shell::build_app_context(shell::embedded_assets());
  auto made = shell::gtk::create_gtk_shell(ctx, {});
  ASSERT_TRUE(made.ok()) << made.error();
  std::unique_ptr<shell::gtk::GtkShell> gtk = std::move(made.value());
  RecordingShell sh(*gtk);
  auto app = std::make_shared<app::DesktopApp>(sh, nullptr);

  auto state = std::make_unique<app::AppState>();
  state->settings = settings::default_settings();
  state->settings.storage_mode = "both";
  state->settings_file = settings::SettingsFile(dir + "/settings.json");
  state->thumbs_dir = dir + "/thumbs";
  state->events = std::make_unique<app::SubsystemEvents>(*app);
  state->engine = std::make_unique<engine::Engine>(dir + "/buffer", dir + "/clips", 10, state->events.get());
  state->engine->set_ffmpeg("ffmpeg");
  // The live buffer stands for the capture.
  state->engine->edit_status_for_tests([](engine::EngineStatus& st) { st.running = true; });
  std::shared_ptr<platform::TokenProtector> protector = platform::make_token_protector(dir + "/local");
  fs::create_directories(dir + "/roaming");
  ASSERT_TRUE(cloud::save_account_file(dir + "/roaming/account.json",
                                       cloud::LinkedAccount{service.base_url(), "tok", "canal"}, *protector)
                  .ok());
  state->cloud = std::make_unique<cloud::Cloud>(dir + "/roaming", *state->events,
                                                cloud::CloudOptions{"0.2.8", protector});
  const app::Hotkey save_key = app::parse_hotkey("Control+Alt+KeyC").value();
  const app::Hotkey pause_key = app::parse_hotkey("Control+Alt+KeyP").value();
  state->pause_hotkey = pause_key;
  app::AppState* st = state.get();
  app->register_state(std::move(state));
  st->cloud->start();
  ASSERT_TRUE(gtk->pump_until([&] { return st->cloud->is_connected(); }, 30s));

  // Four saves whose uploads the service holds.
  for (int i = 0; i < 4; ++i) app::spawn_save_clip(app);
  ASSERT_TRUE(gtk->pump_until([&] { return puts() == 4; }, 120s)) << puts() << " uploads reached the service";
  ASSERT_EQ(sh.count("clip-saving"), 4);
  ASSERT_EQ(sh.count("clip-saved"), 0);

  // Four folder dialogs, opened from the page and left open.
  const size_t windows_before = visible_windows().size();
  std::vector<std::unique_ptr<Answer>> dialogs;
  std::shared_ptr<app::App> handle = app;
  const app::TaskSpawner pool = [&](std::function<void()> job) { app->spawn_task(std::move(job)); };
  for (int i = 0; i < 4; ++i) {
    dialogs.push_back(std::make_unique<Answer>());
    auto call = make_call("pick_folder", *dialogs.back());
    ASSERT_TRUE(app::invoke_handler(handle, call, pool));
  }
  ASSERT_TRUE(gtk->pump_until([&] { return visible_windows().size() >= windows_before + 4; }, 60s))
      << "the folder dialogs did not show";

  // The save shortcut, then the clip library as the page asks for it, then the pause shortcut.
  gtk->post([&] { app::on_global_shortcut(app, save_key, true); });
  EXPECT_TRUE(gtk->pump_until([&] { return sh.count("clip-saved") == 1; }, 60s)) << "the save did not end";
  Answer listed;
  {
    auto call = make_call("list_clips", listed);
    ASSERT_TRUE(app::invoke_handler(handle, call, pool));
  }
  EXPECT_TRUE(gtk->pump_until([&] { return listed.answered.load(); }, 60s)) << "list_clips got no answer";
  gtk->post([&] { app::on_global_shortcut(app, pause_key, true); });
  EXPECT_TRUE(gtk->pump_until([&] { return !st->engine->is_running(); }, 60s)) << "the pause did not stop";

  // All of it while the four uploads were still held.
  auto ev = sh.events();
  EXPECT_EQ(sh.count("clip-saving"), 5);
  EXPECT_EQ(sh.count("clip-saved"), 1);
  for (auto& [name, payload] : ev)
    if (name == "clip-saved") {
      const json entry = json::parse(payload);
      EXPECT_TRUE(entry["url"].is_string()) << payload;  // its own upload was not held
      EXPECT_NE(listed.text.find(entry["file_name"].get<std::string>()), std::string::npos)
          << "the library does not list the new clip";
    }
  for (auto& d : dialogs) EXPECT_FALSE(d->answered);
  EXPECT_EQ(puts(), 5u);

  // Let the uploads go: the held saves end with their links.
  service.control("POST", "/release", R"({"name":"uploads"})");
  EXPECT_TRUE(gtk->pump_until([&] { return sh.count("clip-saved") == 5; }, 120s));
  for (auto& [name, payload] : sh.events())
    if (name == "clip-saved") {
      EXPECT_TRUE(json::parse(payload)["url"].is_string()) << payload;
    }

  // The open dialogs give up once the program ends; every thread is joined.
  app->shutdown();
  gtk.reset();
  // GLib ends the process with SIGTERM when its session bus goes away; here that is only the
  // test's own bus.
  std::signal(SIGTERM, SIG_IGN);
  if (!HasFailure()) fs::remove_all(dir);
}

}  // namespace
