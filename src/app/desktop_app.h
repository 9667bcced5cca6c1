#pragma once
// The application handle of the desktop program, on the desktop shell: managed state
// registered once by the setup step, events through the shell's bridge, notifications, the
// task pool for asynchronous commands, and the main-loop hand-off.
//
// Nothing here ever waits for the main thread: posting, emitting, notifying and showing the
// window only queue work. A worker may therefore call any of them while holding a lock that the
// main thread also takes (the settings lock in the close handler, the engine's locks in
// engine_stop) without risking a deadlock.
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "app/app.h"
#include "updater/updater.h"

namespace shell { class Notifier; }

namespace app {

class DesktopApp final : public App {
 public:
  // `notifier` and `shortcuts` may be null (no notification service, no display).
  DesktopApp(shell::Shell& shell, std::unique_ptr<shell::Notifier> notifier);
  ~DesktopApp() override;

  // Set once, by the setup step on the main thread; later calls are ignored (the first stays).
  void register_state(std::unique_ptr<AppState> state);
  void register_cloud(std::shared_ptr<cloud::Cloud> cloud);
  void set_shortcuts(std::unique_ptr<shell::GlobalShortcuts> shortcuts);
  // Keeps an object (a background thread's owner) alive as long as the application.
  void keep(std::shared_ptr<void> owned);

  AppState* state() override;
  std::shared_ptr<cloud::Cloud> cloud() override;
  updater::UpdateState* updates() override { return &updates_; }
  void emit(const std::string& event, const std::string& payload_json) override;
  void refresh_tray() override;
  void post_to_main(std::function<void()> fn) override;
  void notify(const std::string& title, const std::string& body) override;
  void show_main_window() override;
  void quit() override;
  void play_sound_file(const std::string& name) override;
  std::string version() const override;
  void spawn_task(std::function<void()> job) override;
  shell::Shell* shell() override { return &shell_; }
  shell::GlobalShortcuts* shortcuts() override;

 private:
  shell::Shell& shell_;
  std::unique_ptr<shell::Notifier> notifier_;
  updater::UpdateState updates_;  // registered from the start, before the setup step

  std::mutex register_lock_;
  std::unique_ptr<AppState> state_owner_;       // under register_lock_
  std::atomic<AppState*> state_{nullptr};       // published once
  std::shared_ptr<cloud::Cloud> cloud_;         // under register_lock_
  std::unique_ptr<shell::GlobalShortcuts> shortcuts_;  // under register_lock_
  std::atomic<shell::GlobalShortcuts*> shortcuts_ptr_{nullptr};
  std::vector<std::shared_ptr<void>> kept_;     // under register_lock_

  boost::asio::thread_pool pool_{4};
};

}  // namespace app
