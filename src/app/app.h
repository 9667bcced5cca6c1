#pragma once
// The application handle: the managed state (settings and the subsystems), events to the
// page, the tray refresh and the main loop. The desktop program implements it on the shell;
// tests implement it with a recorder. Only app/ sees it: the subsystems report through their
// own events interfaces, which app/subsystem_events.* connects to this handle.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/version.h"
#include "settings/settings.h"

namespace engine {
class Engine;
class ClipRetentionThread;
}
namespace voice { class Voice; }
namespace cloud { class Cloud; }
namespace updater { class Updater; }
namespace shell {
class Shell;
class GlobalShortcuts;
}

namespace app {

// A registered global shortcut (as the shortcut facility parsed it).
struct Hotkey {
  std::string text;
  uint32_t mods = 0;
  uint32_t key = 0;
  bool operator==(const Hotkey&) const = default;
};

struct TrayHandles;  // defined by the tray (src/app/tray.h)
class SubsystemEvents;  // src/app/subsystem_events.h

struct AppState {
  AppState();
  ~AppState();  // stop_subsystems(), then the rest
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;
  // The tray, the clip retention and the subsystems end, each joining its threads, in the
  // reverse order of their making (the voice commands just before the service link they wait
  // on, which gives their requests up first); their events object stays.
  void stop_subsystems();

  settings::SettingsFile settings_file;
  std::string thumbs_dir;

  // Declared first, so it outlives every subsystem that reports through it.
  std::unique_ptr<SubsystemEvents> events;
  std::unique_ptr<engine::Engine> engine;
  std::unique_ptr<voice::Voice> voice;
  std::unique_ptr<cloud::Cloud> cloud;
  std::unique_ptr<updater::Updater> updater;
  std::unique_ptr<engine::ClipRetentionThread> retention;

  mutable std::mutex settings_lock;
  settings::Settings settings;  // under settings_lock

  std::mutex tray_lock;
  std::shared_ptr<TrayHandles> tray;  // under tray_lock

  std::mutex pause_hotkey_lock;
  std::optional<Hotkey> pause_hotkey;
  std::mutex voice_hotkey_lock;
  std::optional<Hotkey> voice_hotkey;
  // What the shortcut facility has registered now, so that an event (modifiers and key) finds
  // its shortcut again.
  std::mutex registered_lock;
  std::vector<Hotkey> registered;  // under registered_lock

  settings::Settings settings_snapshot() const {
    std::lock_guard lock(settings_lock);
    return settings;
  }
};

using Poster = std::function<void(std::function<void()>)>;

class App : public std::enable_shared_from_this<App> {
 public:
  virtual ~App() = default;
  // Null until the setup step registered it, and again once the program is ending.
  virtual AppState* state() = 0;
  // Sends an event to every web view; payload is a JSON text ("null" for none). Any thread;
  // never blocks on the main thread; failures are ignored.
  virtual void emit(const std::string& event, const std::string& payload_json) = 0;
  // Re-labels the tray from the engine state and emits status-changed (any thread).
  virtual void refresh_tray() = 0;
  // Runs fn on the main loop later; never waits.
  virtual void post_to_main(std::function<void()> fn) = 0;
  // The same hand-off as post_to_main, usable by threads that must not hold the application.
  virtual Poster main_loop_poster() {
    return [](std::function<void()> fn) { fn(); };
  }
  // Shows a desktop notification (queued; never fatal).
  virtual void notify(const std::string& title, const std::string& body) = 0;
  // Unminimises, shows and focuses the window "main" (any thread; done on the main loop).
  virtual void show_main_window() = 0;
  // The exit path (tray "quit", SIGTERM): stops the engine and ends the main loop with code 0.
  virtual void quit() = 0;
  // Plays one of our built-in sounds by its file name, e.g. "Speech On.wav"; asynchronous.
  virtual void play_sound_file(const std::string& name) = 0;
  // The version text of the application configuration.
  virtual std::string version() const { return kAppVersion; }
  // Runs blocking work on a thread the application owns and joins before it ends (the task
  // pool of asynchronous commands); never on the main thread. The pool is small and shared:
  // a job that may wait long (a dialog, the network, a device) or that must start at once
  // belongs on spawn_thread instead.
  virtual void spawn_task(std::function<void()> job) = 0;
  // Runs `job` on a new thread of its own that the application owns and joins before it ends:
  // a save, a pause press, a dialog or a command that waits on the network never queues behind
  // other work.
  virtual void spawn_thread(std::function<void()> job) { spawn_task(std::move(job)); }
  // True once the program has begun to end: waits for the user (a dialog) give up.
  virtual bool closing() const { return false; }
  // The desktop shell (window, theme, folder picker); null outside the desktop program.
  virtual shell::Shell* shell() { return nullptr; }
  // The global-shortcut facility; null when there is none (no display, tests).
  virtual shell::GlobalShortcuts* shortcuts() { return nullptr; }
};

// The language for native texts: "en" or anything else (Spanish).
std::string ui_language(App& app);
// Plays a voice-command sound while the setting voice_sounds is on.
void play_sound(App& app, const std::string& name);
// Asks the engine to start recording with the settings as they are (on the engine's thread).
void start_engine(App& app);

}  // namespace app
