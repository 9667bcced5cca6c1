#pragma once
// The GTK 3 / WebKitGTK 4.1 shell. The program uses it through shell::Shell; tests also use the
// few extra hooks below to drive the real page.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "shell/shell.h"

namespace shell::gtk {

class GtkShell : public Shell {
 public:
  struct Impl;
  explicit GtkShell(std::shared_ptr<Impl> impl);
  ~GtkShell() override;

  void set_command_handler(CommandHandler handler) override;
  void set_close_request_handler(std::function<bool()> handler) override;
  void set_exit_handler(std::function<void()> handler) override;
  void set_terminate_handler(std::function<void()> handler) override;
  void set_second_instance_handler(
      std::function<void(const std::vector<std::string>&, const std::string&)> handler) override;
  void set_page_loaded_handler(std::function<void()> handler) override;
  int run(std::function<void()> setup) override;
  void quit(int code) override;
  void post(std::function<void()> fn) override;
  void post_when_idle(std::function<void()> fn) override;
  void show_main_window() override;
  void hide_main_window() override;
  bool main_window_visible() const override;
  void set_theme(const std::string& theme) override;
  void emit(const std::string& event, const std::string& payload_json) override;
  void pick_folder(const std::string& start_dir,
                   std::function<void(std::optional<std::string>)> done) override;
  const AppContext& context() const override;

  // --- test hooks (main thread) ---
  // Runs `body` as the body of an async JavaScript function in the page (it may `await` and
  // `return`); `done` gets the JSON of the returned value, or the exception text with ok=false.
  void run_page_script(const std::string& body, std::function<void(bool ok, std::string json)> done);
  // Iterates the main loop until `cond` holds or `limit` passes.
  bool pump_until(const std::function<bool()>& cond, std::chrono::milliseconds limit);
  // The web view's current address, and how many navigations and new windows were refused.
  std::string page_uri() const;
  int refused_navigations() const;
  // Starts loading an address in the web view as if the page had navigated there.
  void load_uri(const std::string& uri);
  // The GtkWindow of "main" (as a plain pointer, so this header stays toolkit-free).
  void* native_window() const;

 private:
  std::shared_ptr<Impl> impl_;
};

// Like make_gtk_shell, with the concrete type (tests).
common::Result<std::unique_ptr<GtkShell>> create_gtk_shell(const AppContext& ctx, ShellOptions options);

// The script put into every page of ours before its own script: the global object
// `global_api_object` with core.invoke and event.listen, and the facility objects.
const std::string& global_api_script();

}  // namespace shell::gtk
