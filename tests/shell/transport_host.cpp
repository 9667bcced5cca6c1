// A program with the real shell and a small command table, for driving the test transport
// from a browser: transport_host (with DISPLAY and BRIVON_TEST_TRANSPORT_FILE set). Serves
// until SIGTERM.
#include <cstdio>

#include "shell/gtk/gtk_shell.h"
#include "test_commands.h"

int main(int argc, char** argv) {
  static shell::AppContext ctx = shell::build_app_context(shell::embedded_assets());
  shell::ShellOptions options;
  options.argc = argc;
  options.argv = argv;
  auto made = shell::make_gtk_shell(ctx, std::move(options));
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().c_str());
    return 3;
  }
  shell::Shell& sh = *made.value();
  sh.set_command_handler([&sh](shell::Call& call) {
    return shell_test::answer_test_command(
        call,
        R"({"running":true,"starting":false,"encoder":0,"recording_secs":1,"buffered_secs":4,"max_secs":30,"last_error":null})",
        &sh);
  });
  return sh.run(nullptr);
}
