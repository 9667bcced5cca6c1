// A program with the real shell and a small command table, for driving the test transport
// from a browser: transport_host (with DISPLAY and BRIVON_TEST_TRANSPORT_FILE set). Serves
// until SIGTERM.
#include <chrono>
#include <cstdio>
#include <thread>

#include "shell/gtk/gtk_shell.h"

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
    if (call.name == "get_status") {
      call.reply.ok(
          R"({"running":true,"starting":false,"encoder":0,"recording_secs":1,"buffered_secs":4,"max_secs":30,"last_error":null})");
    } else if (call.name == "app_info") {
      call.reply.ok(R"({"version":"0.2.8","ffmpeg":"ffmpeg"})");
    } else if (call.name == "echo") {
      call.reply.ok(call.bytes_payload ? "\"bytes\"" : call.args_json);
    } else if (call.name == "fail") {
      call.reply.error("No hay ninguna actualización disponible");
    } else if (call.name == "later") {
      std::thread([reply = call.reply] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        reply.ok(R"("done")");
      }).detach();
    } else if (call.name == "emit") {
      call.reply.ok("null");
      sh.emit("clip-saved", R"({"file_name":"a.mp4","seconds":30})");
    } else {
      return false;
    }
    return true;
  });
  return sh.run(nullptr);
}
