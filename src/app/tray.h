#pragma once
// The tray icon and its menu: building it, the desktop theme watch, relabelling on every recording
// start/stop or language change, and the menu's actions.
#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/app.h"
#include "common/result.h"
#include "platform/desktop_theme.h"

namespace shell {
class Tray;
}

namespace app {

inline constexpr std::array<const char*, 5> kTrayItemIds = {"save", "toggle", "settings", "folder", "quit"};

// Held in AppState::tray once the tray exists; replaced only whole.
struct TrayHandles {
  // The icon with its menu. Used on the main loop only (through App::post_to_main).
  std::shared_ptr<shell::Tray> tray;
  std::array<std::string, 5> items{kTrayItemIds[0], kTrayItemIds[1], kTrayItemIds[2], kTrayItemIds[3],
                                   kTrayItemIds[4]};

  TrayHandles() = default;
  TrayHandles(const TrayHandles&) = delete;
  TrayHandles& operator=(const TrayHandles&) = delete;
  ~TrayHandles();  // stops and joins the theme watch

  // Follows the desktop's light/dark preference (tray picture; the window under "system").
  std::unique_ptr<platform::DesktopThemeWatch> theme_watch;
};

// What the tray shows for a language and recording state.
struct TrayTexts {
  std::array<std::string, 5> labels;  // in the order of kTrayItemIds
  bool save_enabled = false;
  std::string tooltip;
};
TrayTexts tray_texts(const std::string& language, bool recording);

// Builds the icon ("main") and its menu on the main thread, stores the handles in AppState::tray
// and starts the desktop theme watch. Fails when the pictures are missing or the icon can't be created.
common::Status build_tray(std::shared_ptr<App> app);

// Relabels the menu, enables "save" only while recording, sets tooltip and picture, then emits
// status-changed. Any thread: the toolkit work is posted to the main loop and nothing waits for
// it, so no lock is ever held while the main thread is busy.
void refresh_tray(App& app);

// Tray menu actions by item id (main loop).
void on_tray_menu_event(const std::shared_ptr<App>& app, const std::string& item_id);

// Picture name (file name without ".png") for a theme, recording state and resolution.
std::string tray_icon_name(bool light, bool recording, bool high_resolution);
// Folder holding the eight tray pictures, written out from the program; empty when they could
// not be written.
std::string tray_icon_dir();

}  // namespace app
