#pragma once
// The small command table the shell tests serve: a state command (answering `status_json`),
// app_info, echo of the arguments, a failure, an answer given later from a worker thread, and
// (with `emit_target`) a command that sends an event. Returns false for any other name.
#include <chrono>
#include <string>
#include <thread>

#include "shell/shell.h"

namespace shell_test {

inline bool answer_test_command(shell::Call& call, const std::string& status_json,
                                shell::Shell* emit_target = nullptr) {
  if (call.name == "get_status") {
    call.reply.ok(status_json);
  } else if (call.name == "app_info") {
    call.reply.ok(R"({"version":"0.2.8","ffmpeg":"ffmpeg"})");
  } else if (call.name == "echo") {
    call.reply.ok(call.bytes_payload ? "\"bytes\"" : call.args_json);
  } else if (call.name == "fail") {
    call.reply.error("No hay ninguna actualización disponible");
  } else if (call.name == "later") {
    // Answered later from a worker thread, like the asynchronous commands.
    std::thread([reply = call.reply] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      reply.ok(R"("done")");
    }).detach();
  } else if (call.name == "emit" && emit_target) {
    call.reply.ok("null");
    emit_target->emit("clip-saved", R"({"file_name":"a.mp4","seconds":30})");
  } else {
    return false;
  }
  return true;
}

}  // namespace shell_test
