#pragma once
// The application handle: what every subsystem reaches through the running application —
// the managed state, events to the page, the tray refresh and the main loop.
// The desktop program implements it on the shell; tests implement it with a recorder.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "settings/settings.h"

namespace engine { struct Engine; }
namespace voice { struct Voice; }
namespace cloud { struct Cloud; }
namespace updater { struct UpdateState; }
namespace shell {
class Shell;
class GlobalShortcuts;
}

namespace app {

// The application's version as configured (the start line, app_info, the update status).
inline constexpr const char* kAppVersion = "0.2.8";

// A registered global shortcut (as the shortcut facility parsed it).
struct Hotkey {
  std::string text;
  uint32_t mods = 0;
  uint32_t key = 0;
  bool operator==(const Hotkey&) const = default;
};

struct TrayHandles;  // defined by the tray (src/app/tray.h)

struct AppState {
  std::string settings_path;
  std::string thumbs_dir;
  std::shared_ptr<engine::Engine> engine;
  std::shared_ptr<voice::Voice> voice;

  mutable std::mutex settings_lock;
  settings::Settings settings;  // under settings_lock

  std::mutex tray_lock;
  std::shared_ptr<TrayHandles> tray;  // under tray_lock

  std::mutex pause_hotkey_lock;
  std::optional<Hotkey> pause_hotkey;
  std::mutex voice_hotkey_lock;
  std::optional<Hotkey> voice_hotkey;

  settings::Settings settings_snapshot() const {
    std::lock_guard lock(settings_lock);
    return settings;
  }
};

class App : public std::enable_shared_from_this<App> {
 public:
  virtual ~App() = default;
  // Null until the setup step registered it.
  virtual AppState* state() = 0;
  virtual std::shared_ptr<cloud::Cloud> cloud() = 0;
  virtual updater::UpdateState* updates() = 0;
  // Sends an event to every web view; payload is a JSON text ("null" for none). Any thread;
  // never blocks on the main thread; failures are ignored.
  virtual void emit(const std::string& event, const std::string& payload_json) = 0;
  // Re-labels the tray from the engine state and emits status-changed (any thread).
  virtual void refresh_tray() = 0;
  // Runs fn on the main loop later; never waits.
  virtual void post_to_main(std::function<void()> fn) = 0;
  // Shows a desktop notification (queued; never fatal).
  virtual void notify(const std::string& title, const std::string& body) = 0;
  // Unminimises, shows and focuses the window "main" (any thread; done on the main loop).
  virtual void show_main_window() = 0;
  // The exit path (tray "quit", SIGTERM): stops the engine and ends the main loop with code 0.
  virtual void quit() = 0;
  // Plays one of our sound files by its (Windows) name, e.g. "Speech On.wav"; asynchronous.
  virtual void play_sound_file(const std::string& name) = 0;
  // The version text of the application configuration.
  virtual std::string version() const { return kAppVersion; }
  // Runs blocking work on the task pool (asynchronous commands); never on the main thread.
  virtual void spawn_task(std::function<void()> job) { std::thread(std::move(job)).detach(); }
  // The desktop shell (window, theme, folder picker); null outside the desktop program.
  virtual shell::Shell* shell() { return nullptr; }
  // The global-shortcut facility; null when there is none (no display, tests).
  virtual shell::GlobalShortcuts* shortcuts() { return nullptr; }
};

// The language for native texts: "en" or anything else (Spanish).
std::string ui_language(App& app);
// Plays a voice-command sound while the setting voice_sounds is on.
void play_sound(App& app, const std::string& name);

}  // namespace app
