#include "app/desktop_app.h"

#include <boost/asio/post.hpp>

#include "app/tray.h"
#include "cloud/cloud.h"
#include "engine/engine.h"
#include "engine/segments.h"
#include "platform/sounds.h"
#include "shell/notifier.h"
#include "shell/shell.h"
#include "shell/shortcuts.h"
#include "updater/updater.h"

namespace app {

DesktopApp::DesktopApp(shell::Shell& shell, std::unique_ptr<shell::Notifier> notifier)
    : shell_(shell), notifier_(std::move(notifier)), sounds_(platform::make_sound_player()) {}

DesktopApp::~DesktopApp() { shutdown(); }

void DesktopApp::shutdown() {
  std::unique_ptr<AppState> state;
  std::unique_ptr<shell::GlobalShortcuts> shortcuts;
  closing_.store(true);
  if (AppState* st = state_.load(std::memory_order_acquire); st) {
    // A download under way gives up, so the task pool below finishes soon.
    if (st->updater) st->updater->stop();
    // A save or a chat clip waiting on the service gives up now, not after its own time-out:
    // the clip stays on disk, as for any failed upload.
    if (st->cloud) st->cloud->close();
    if (st->engine) st->engine->engine_stop();
  }
  // Commands, saves and pause presses already under way finish first: they hold the state. A
  // folder dialog left open gives up once it sees the program closing.
  pool_.join();
  threads_.join_all();
  {
    std::lock_guard lock(register_lock_);
    state_.store(nullptr, std::memory_order_release);
    state = std::move(state_owner_);
    shortcuts_ptr_.store(nullptr, std::memory_order_release);
    shortcuts = std::move(shortcuts_);
  }
  std::string buffer = state && state->engine ? state->engine->buffer_dir() : std::string();
  state.reset();  // each subsystem stops and joins its threads
  // The last minutes of the screen do not outlive the program.
  if (!buffer.empty()) engine::empty_buffer(buffer);
  // Last: the subsystems above may still have asked for a sound while they ended.
  std::unique_ptr<platform::SoundPlayer> sounds;
  {
    std::lock_guard lock(sounds_lock_);
    sounds = std::move(sounds_);
  }
}

void DesktopApp::register_state(std::unique_ptr<AppState> state) {
  std::lock_guard lock(register_lock_);
  if (state_owner_) return;
  state_owner_ = std::move(state);
  state_.store(state_owner_.get(), std::memory_order_release);
}

void DesktopApp::set_shortcuts(std::unique_ptr<shell::GlobalShortcuts> shortcuts) {
  std::lock_guard lock(register_lock_);
  if (shortcuts_) return;
  shortcuts_ = std::move(shortcuts);
  shortcuts_ptr_.store(shortcuts_.get(), std::memory_order_release);
}

AppState* DesktopApp::state() { return state_.load(std::memory_order_acquire); }

Poster DesktopApp::main_loop_poster() {
  return [&sh = shell_](std::function<void()> fn) { sh.post(std::move(fn)); };
}

shell::GlobalShortcuts* DesktopApp::shortcuts() { return shortcuts_ptr_.load(std::memory_order_acquire); }

void DesktopApp::emit(const std::string& event, const std::string& payload_json) {
  shell_.emit(event, payload_json);
}

void DesktopApp::refresh_tray() { app::refresh_tray(*this); }

void DesktopApp::post_to_main(std::function<void()> fn) { shell_.post(std::move(fn)); }

void DesktopApp::notify(const std::string& title, const std::string& body) {
  if (notifier_) notifier_->show(title, body);
}

void DesktopApp::show_main_window() { shell_.show_main_window(); }

void DesktopApp::quit() { shell_.quit(0); }

void DesktopApp::play_sound_file(const std::string& name) {
  std::lock_guard lock(sounds_lock_);
  if (sounds_) sounds_->play(name);
}

std::string DesktopApp::version() const { return shell_.context().version.text(); }

void DesktopApp::spawn_task(std::function<void()> job) { boost::asio::post(pool_, std::move(job)); }

void DesktopApp::spawn_thread(std::function<void()> job) { threads_.spawn(std::move(job)); }

}  // namespace app
