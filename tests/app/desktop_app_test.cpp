// The desktop application handle on the real GTK shell: a worker that holds a lock the main
// thread wants (the settings lock, as the close handler takes it) can still emit, post, show
// the window, notify and refresh the tray, because none of these waits for the main thread.
#include "app/desktop_app.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/tray.h"
#include "app/window_life.h"
#include "fixtures.h"
#include "settings/settings.h"
#include "shell/notifier.h"
#include "shell/shell.h"

namespace {

using namespace std::chrono_literals;

const bool source_dir_known = [] { return ::setenv("BRIVON_SOURCE_DIR", BRIVON_TEST_SOURCE_DIR, 0) == 0; }();

TEST(DesktopApp, AWorkerHoldingTheSettingsLockNeverWaitsForTheMainThread) {
  fixtures::Xvfb xvfb;
  fixtures::DbusSession bus;
  std::string dir = fixtures::make_temp_dir("desktop-app");
  pid_t watcher = fixtures::start_background(
      {"/usr/bin/python3", fixtures::source_dir() + "/tools/sni_watcher/sni_watcher.py", "serve", dir + "/sni.json"});
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);

  auto ctx = shell::build_app_context(shell::embedded_assets());
  auto made = shell::make_gtk_shell(ctx, {});
  ASSERT_TRUE(made.ok()) << made.error();
  shell::Shell& sh = *made.value();
  auto app = std::make_shared<app::DesktopApp>(sh, shell::make_notifier("BrivonClips"));
  auto state = std::make_unique<app::AppState>();
  state->settings = settings::default_settings();
  state->settings_file = settings::SettingsFile(dir + "/settings.json");
  app->register_state(std::move(state));

  std::atomic<bool> locked{false}, worker_done{false}, main_got_lock{false}, posted_ran{false};
  std::thread worker;
  int code = sh.run([&] {
    ASSERT_TRUE(app::build_tray(app).ok());
    worker = std::thread([&] {
      std::lock_guard hold(app->state()->settings_lock);
      locked = true;
      for (int i = 0; i < 20; i++) {
        app->emit("status-changed", "null");
        app->refresh_tray();
        app->post_to_main([&] { posted_ran = true; });
        app->show_main_window();
        app->notify("BrivonClips", "prueba");
      }
      worker_done = true;
    });
    while (!locked) std::this_thread::yield();
    // The main thread now wants the lock, as the close handler does.
    main_got_lock = fixtures::wait_until([&] {
      if (!app->state()->settings_lock.try_lock()) return false;
      app->state()->settings_lock.unlock();
      return true;
    }, 60s);
    // The close handler itself, taking the same lock on the main thread.
    if (main_got_lock) app::on_window_close_requested(*app, [&] { sh.hide_main_window(); });
    app->post_to_main([&] { sh.quit(0); });
  });
  worker.join();
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(main_got_lock) << "a worker holding the settings lock waited for the main thread";
  EXPECT_TRUE(worker_done);
  EXPECT_TRUE(posted_ran);
  fixtures::stop_process(watcher);
  // GDBus ends a process whose session bus goes away; this one outlives the test's bus.
  if (GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    g_dbus_connection_set_exit_on_close(c, FALSE);
    g_object_unref(c);
  }
}

}  // namespace
