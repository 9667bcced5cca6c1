#pragma once
// The desktop shell: the main loop, the window "main" with the embedded page, the command
// bridge and events between page and native side, signals and the folder picker.
// One implementation per platform (gtk/: GTK 3 + WebKitGTK 4.1). No toolkit types here.
//
// Threads: the shell's main loop runs on the thread that calls run(). Every method may be
// called from any thread unless it says otherwise; work that needs the toolkit is posted to
// the main loop and nothing here waits for the main thread, so a caller may hold its own locks.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "shell/app_context.h"
#include "shell/bridge.h"
#include "shell/single_instance.h"

namespace shell {

class Shell {
 public:
  virtual ~Shell() = default;

  // --- before run(), on the main thread ---
  // Program commands from the page (and from the test transport). Called on the main thread.
  virtual void set_command_handler(CommandHandler handler) = 0;
  // A close request of the window "main" (title-bar button, Alt+F4). Return true to prevent
  // the close (the handler usually hides the window); false lets it close, which ends the
  // program through the exit path. Without a handler the close is prevented and the window hidden.
  virtual void set_close_request_handler(std::function<bool()> handler) = 0;
  // Runs on the main thread once the main loop is asked to end (quit(), SIGTERM), before
  // run() returns: the run-event "exit" hook (stop the engine here).
  virtual void set_exit_handler(std::function<void()> handler) = 0;
  // SIGTERM/SIGINT/SIGHUP, delivered on the main thread. Default: quit(0).
  virtual void set_terminate_handler(std::function<void()> handler) = 0;
  // A later launch of the program by the same user forwarded its arguments and working
  // folder. Called on the main thread. Only effective when the shell was given the instance lock.
  virtual void set_second_instance_handler(
      std::function<void(const std::vector<std::string>& args, const std::string& cwd)> handler) = 0;
  // The page finished loading (each load). Main thread.
  virtual void set_page_loaded_handler(std::function<void()> handler) = 0;

  // Runs `setup` on the main thread (the window exists, hidden; no page call is handled before
  // it returns), then the main loop until quit(). Returns the exit code. Main thread only.
  virtual int run(std::function<void()> setup) = 0;
  // Ends the main loop through the exit path (exit handler, then run() returns `code`).
  // Any thread; a second request while exiting is ignored.
  virtual void quit(int code) = 0;
  // Runs fn on the main loop later; never runs it inline and never waits.
  virtual void post(std::function<void()> fn) = 0;
  // As post, but only once the loop has nothing more urgent pending (the page's process and
  // the window go first). For start-up work that the page does not wait for.
  virtual void post_when_idle(std::function<void()> fn) = 0;

  // --- the window "main" (any thread; applied on the main loop) ---
  // Unminimise, show and focus, in that order; failures ignored.
  virtual void show_main_window() = 0;
  virtual void hide_main_window() = 0;
  // Whether the window is currently shown (a best-effort snapshot kept by the main loop).
  virtual bool main_window_visible() const = 0;
  // "dark", "light"; anything else follows the desktop's colour scheme.
  virtual void set_theme(const std::string& theme) = 0;

  // --- events to the page ---
  // Delivers {event, payload} to every `listen`er of `event` in every page (and every
  // test-transport client). `payload_json` is a JSON text ("null" for none). Any thread;
  // an event nobody listens to is lost.
  virtual void emit(const std::string& event, const std::string& payload_json) = 0;

  // --- dialogs ---
  // Folder picker starting in `start_dir` (empty: the toolkit's default). `done` runs on the
  // main thread with the chosen local path, or nullopt when cancelled or not a local path.
  virtual void pick_folder(const std::string& start_dir,
                           std::function<void(std::optional<std::string>)> done) = 0;

  // The configuration the shell was built from.
  virtual const AppContext& context() const = 0;
};

struct ShellOptions {
  int argc = 0;
  char** argv = nullptr;
  // The single-instance lock of this (primary) process, from claim_single_instance; the shell
  // serves later launches on it. Null: no single-instance service.
  std::unique_ptr<InstanceLock> instance;
};

// Initialises GTK (with argc/argv) and builds the shell and its hidden window "main" with the
// page loading. Main thread. Fails with a text when there is no display or the toolkit fails.
// In test builds (BRIVON_TEST_TRANSPORT=ON) with the environment variable
// BRIVON_TEST_TRANSPORT_FILE set, it also opens the test transport and writes its
// {"port":…,"token":"…"} to that file.
common::Result<std::unique_ptr<Shell>> make_gtk_shell(const AppContext& ctx, ShellOptions options);

}  // namespace shell
