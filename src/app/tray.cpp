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
#include "platform/read_file.h"
#include "shell/shell.h"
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
  // Icon themes link pictures freely; a FIFO or a giant is still no picture.
  platform::ReadOptions options;
  options.max_bytes = 4u << 20;
  options.follow_links = true;
  auto file = platform::read_file(path.string(), options);
  if (!file || !file.value() || file.value()->size() < 24) return false;
  const auto* head = reinterpret_cast<const unsigned char*>(file.value()->data());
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

// A switch of the desktop's light/dark preference: the tray picture follows, and so does the
// window while the theme setting is "system". Runs on the main loop.
void on_desktop_theme(App& app, shell::Tray& tray, bool light) {
  apply_icon(app, tray, light);
  AppState* st = app.state();
  shell::Shell* sh = app.shell();
  if (st && sh && st->settings_snapshot().theme == "system") sh->set_theme("system");
}

}  // namespace

TrayHandles::~TrayHandles() { theme_watch.reset(); }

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
  // The pictures are built into the program and written out to a private folder for the
  // indicator, so a program in any folder shows them.
  auto dir = shell::tray_pictures_dir();
  if (!dir || !complete_icon_dir(*dir)) return {};
  return *dir;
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
  // The watch's thread holds neither the application nor the tray: its job runs on the main
  // loop and finds them again there.
  Poster post = app->main_loop_poster();
  std::weak_ptr<shell::Tray> weak_tray = handles->tray;
  handles->theme_watch = platform::watch_desktop_theme([post, weak, weak_tray](bool now_light) {
    post([weak, weak_tray, now_light] {
      auto a = weak.lock();
      auto t = weak_tray.lock();
      if (a && t) on_desktop_theme(*a, *t, now_light);
    });
  });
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
