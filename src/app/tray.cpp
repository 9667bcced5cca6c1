#include "app/tray.h"

#include "shell/tray.h"

namespace app {

TrayHandles::~TrayHandles() {
  {
    std::lock_guard l(watch_lock);
    watch_stop = true;
  }
  watch_wake.notify_all();
  if (watcher.joinable()) {
    if (watcher.get_id() == std::this_thread::get_id()) watcher.detach();
    else watcher.join();
  }
}

common::Status build_tray(std::shared_ptr<App> app) {
  (void)app;
  return {};
}

void refresh_tray(App& app) { app.emit("status-changed", "null"); }

void on_tray_menu_event(const std::shared_ptr<App>& app, const std::string& item_id) {
  (void)app;
  (void)item_id;
}

std::string tray_icon_name(bool light, bool recording, bool high_resolution) {
  return std::string("brivon-tray-") + (light ? "light" : "dark") + (recording ? "-rec" : "-paused") +
         (high_resolution ? "-64" : "-32");
}

std::string tray_icon_dir() { return {}; }

}  // namespace app
