#pragma once
// The application handle of the desktop program, on the desktop shell: managed state
// registered once by the setup step, events through the shell's bridge, notifications, the
// task pool for short asynchronous commands, the threads of saves, pause presses and waiting
// commands, the sound player, and the main-loop hand-off.
//
// Nothing here ever waits for the main thread: posting, emitting, notifying and showing the
// window only queue work. A worker may therefore call any of them while holding a lock that the
// main thread also takes (the settings lock in the close handler, the engine's locks in
// engine_stop) without risking a deadlock.
#include <atomic>
#include <memory>
#include <mutex>

#include <boost/asio/thread_pool.hpp>

#include "app/app.h"
#include "common/thread_set.h"

namespace shell { class Notifier; }
namespace platform { class SoundPlayer; }

namespace app {

class DesktopApp final : public App {
 public:
  // `notifier` and `shortcuts` may be null (no notification service, no display).
  DesktopApp(shell::Shell& shell, std::unique_ptr<shell::Notifier> notifier);
  ~DesktopApp() override;

  // Set once, by the setup step on the main thread; later calls are ignored (the first stays).
  void register_state(std::unique_ptr<AppState> state);
  void set_shortcuts(std::unique_ptr<shell::GlobalShortcuts> shortcuts);
  // The end of the program, on the main thread once its loop has ended: the engine stops,
  // the task pool and the own threads finish their jobs, every subsystem joins its threads, the
  // shortcuts and the sound player go.
  // Events and notifications after it are dropped.
  void shutdown();

  AppState* state() override;
  bool closing() const override { return closing_.load(); }
  Poster main_loop_poster() override;
  void emit(const std::string& event, const std::string& payload_json) override;
  void refresh_tray() override;
  void post_to_main(std::function<void()> fn) override;
  void notify(const std::string& title, const std::string& body) override;
  void show_main_window() override;
  void quit() override;
  void play_sound_file(const std::string& name) override;
  std::string version() const override;
  void spawn_task(std::function<void()> job) override;
  void spawn_thread(std::function<void()> job) override;
  shell::Shell* shell() override { return &shell_; }
  shell::GlobalShortcuts* shortcuts() override;

 private:
  shell::Shell& shell_;
  std::unique_ptr<shell::Notifier> notifier_;
  std::mutex register_lock_;
  std::unique_ptr<AppState> state_owner_;       // under register_lock_
  std::atomic<AppState*> state_{nullptr};       // published once
  std::unique_ptr<shell::GlobalShortcuts> shortcuts_;  // under register_lock_
  std::atomic<shell::GlobalShortcuts*> shortcuts_ptr_{nullptr};

  std::mutex sounds_lock_;
  std::unique_ptr<platform::SoundPlayer> sounds_;  // under sounds_lock_; gone after shutdown

  std::atomic<bool> closing_{false};
  boost::asio::thread_pool pool_{4};
  common::ThreadSet threads_;
};

}  // namespace app
