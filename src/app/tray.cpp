#include "app/tray.h"

#include "app/events.h"

#include <chrono>
#include <filesystem>
#include <fstream>

#include "app/clip_save.h"
#include "app/handlers.h"
#include "app/ui_text.h"
#include "engine/engine.h"
#include "platform/desktop_theme.h"
#include "platform/paths.h"
#include "shell/tray.h"

namespace app {

namespace {

namespace fs = std::filesystem;

constexpr const char* kTrayId = "brivonclips";

// Before AppState exists the tray shows recording; without an engine, not.
bool is_recording(App& app) {
  AppState* st = app.state();
  if (st == nullptr) return true;
  return st->engine && st->engine->is_running();
}

std::shared_ptr<shell::Tray> current_tray(App& app) {
  AppState* st = app.state();
  if (st == nullptr) return nullptr;
  std::lock_guard l(st->tray_lock);
  return st->tray ? st->tray->tray : nullptr;
}

void apply_icon(App& app, shell::Tray& tray, bool light) {
  tray.set_icon(tray_icon_name(light, is_recording(app), tray.high_resolution()));
}

// Main loop.
void apply_tray_state(App& app, shell::Tray& tray, bool light) {
  const TrayTexts t = tray_texts(ui_language(app), is_recording(app));
  for (size_t i = 0; i < kTrayItemIds.size(); ++i) tray.set_label(kTrayItemIds[i], t.labels[i]);
  tray.set_enabled("save", t.save_enabled);
  tray.set_tooltip(t.tooltip);
  apply_icon(app, tray, light);
}

// A PNG of the given square size (signature and IHDR checked).
bool valid_picture(const fs::path& path, uint32_t size) {
  std::ifstream in(path, std::ios::binary);
  unsigned char head[24] = {};
  if (!in.read(reinterpret_cast<char*>(head), sizeof head)) return false;
  static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (!std::equal(head, head + 8, kSignature) || std::string(head + 12, head + 16) != "IHDR") return false;
  auto be32 = [&](int at) {
    return (uint32_t(head[at]) << 24) | (uint32_t(head[at + 1]) << 16) | (uint32_t(head[at + 2]) << 8) |
           head[at + 3];
  };
  return be32(16) == size && be32(20) == size;
}

bool complete_icon_dir(const fs::path& dir) {
  for (bool light : {false, true}) {
    for (bool rec : {false, true}) {
      for (bool hi : {false, true}) {
        if (!valid_picture(dir / (tray_icon_name(light, rec, hi) + ".png"), hi ? 64 : 32)) return false;
      }
    }
  }
  return true;
}

// Holds the application only weakly, and only inside the posted job (on the main loop), so
// that this thread never ends up owning it.
void theme_watcher(Poster post, std::weak_ptr<App> weak_app, std::weak_ptr<shell::Tray> weak_tray,
                   std::shared_ptr<ThemeWatchControl> control, bool last) {
  for (;;) {
    {
      std::unique_lock l(control->lock);
      if (control->wake.wait_for(l, std::chrono::milliseconds(kThemePollMillis),
                                 [&] { return control->stop; })) {
        return;
      }
    }
    const bool light = platform::system_uses_light_theme();
    if (light == last) continue;
    last = light;
    post([weak_app, weak_tray, light] {
      auto a = weak_app.lock();
      auto t = weak_tray.lock();
      if (a && t) apply_icon(*a, *t, light);
    });
  }
}

}  // namespace

TrayHandles::~TrayHandles() {
  {
    std::lock_guard l(watch->lock);
    watch->stop = true;
  }
  watch->wake.notify_all();
  if (watcher.joinable()) watcher.join();
}

TrayTexts tray_texts(const std::string& language, bool recording) {
  TrayTexts t;
  t.labels = {ui_text(language, "save"), ui_text(language, recording ? "pause" : "resume"),
              ui_text(language, "settings"), ui_text(language, "folder"), ui_text(language, "quit")};
  t.save_enabled = recording;
  t.tooltip = ui_text(language, recording ? "recording" : "paused");
  return t;
}

std::string tray_icon_name(bool light, bool recording, bool high_resolution) {
  return std::string("brivon-tray-") + (light ? "light" : "dark") + (recording ? "-rec" : "-paused") +
         (high_resolution ? "-64" : "-32");
}

std::string tray_icon_dir() {
  std::vector<fs::path> candidates;
  if (auto res = platform::resource_dir()) {
    candidates.push_back(fs::path(*res) / "icons" / "tray");
    candidates.push_back(fs::path(*res) / ".." / "share" / "brivonclips" / "icons" / "tray");
  }
  // A build that runs from its build folder finds the pictures in the source tree.
  candidates.push_back(fs::path(__FILE__).parent_path().parent_path().parent_path() / "icons" / "tray");
  for (const auto& dir : candidates) {
    std::error_code ec;
    if (complete_icon_dir(dir)) return fs::weakly_canonical(dir, ec).string();
  }
  return {};
}

common::Status build_tray(std::shared_ptr<App> app) {
  AppState* st = app->state();
  const std::string language = ui_language(*app);
  const std::string icon_dir = tray_icon_dir();
  if (icon_dir.empty()) return common::err("icono de bandeja inválido");
  const bool light = platform::system_uses_light_theme();

  // Recording has not started yet: the toggle offers to pause, while save, tooltip and picture
  // show the paused state until the engine start refreshes the tray.
  shell::TrayConfig config;
  config.id = kTrayId;
  config.icon_dir = icon_dir;
  config.icon = tray_icon_name(light, is_recording(*app), false);
  config.tooltip = ui_text(language, "paused");
  const TrayTexts recording_texts = tray_texts(language, true);
  for (size_t i = 0; i < kTrayItemIds.size(); ++i) {
    config.items.push_back({kTrayItemIds[i], recording_texts.labels[i], i != 0});
    if (i == 1 || i == 3) config.items.push_back({"", "", true});
  }
  // Hosts open the menu on a click; a middle click shows the window, as a click would elsewhere.
  config.activate_item = "settings";
  std::weak_ptr<App> weak = app;
  config.on_item = [weak](const std::string& id) {
    if (auto a = weak.lock()) on_tray_menu_event(a, id);
  };
  auto tray = shell::create_tray(std::move(config));
  if (!tray) return common::err(tray.error());

  auto handles = std::make_shared<TrayHandles>();
  handles->tray = std::shared_ptr<shell::Tray>(std::move(tray.value()));
  apply_icon(*app, *handles->tray, light);
  handles->watcher =
      std::thread(theme_watcher, app->main_loop_poster(), weak, std::weak_ptr<shell::Tray>(handles->tray),
                  handles->watch, light);
  if (st != nullptr) {
    std::lock_guard l(st->tray_lock);
    st->tray = handles;
  }
  return {};
}

void refresh_tray(App& app) {
  if (auto tray = current_tray(app)) {
    // Nothing here waits for the main loop: the changes are applied there later, from the
    // state as it is then, so a refresh from any thread can't block one on the main thread.
    const bool light = platform::system_uses_light_theme();
    std::weak_ptr<App> weak_app = app.weak_from_this();
    std::weak_ptr<shell::Tray> weak_tray = tray;
    app.post_to_main([weak_app, weak_tray, light] {
      auto a = weak_app.lock();
      auto t = weak_tray.lock();
      if (a && t) apply_tray_state(*a, *t, light);
    });
  }
  app.emit(events::kStatusChanged, "null");
}

void on_tray_menu_event(const std::shared_ptr<App>& app, const std::string& item_id) {
  if (item_id == "save") {
    spawn_save_clip(app);
  } else if (item_id == "toggle") {
    AppState* st = app->state();
    if (st == nullptr || !st->engine) return;
    if (st->engine->is_running()) {
      st->engine->engine_stop();
      app->refresh_tray();
    } else {
      start_engine(*app);
    }
  } else if (item_id == "settings") {
    app->show_main_window();
  } else if (item_id == "folder") {
    reveal_clips_folder(*app);
  } else if (item_id == "quit") {
    app->quit();
  }
}

}  // namespace app
