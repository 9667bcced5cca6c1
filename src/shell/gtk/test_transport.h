#pragma once
// Test builds only (BRIVON_TEST_TRANSPORT): the command bridge and the events on a loopback
// websocket, so that a browser can drive the real program. The address and a random token go
// to the file named by BRIVON_TEST_TRANSPORT_FILE; other builds contain only the stub.
//
// Protocol (text frames, JSON): connect to ws://127.0.0.1:PORT/bridge?token=TOKEN;
//   → {"id":N,"cmd":"get_status","args":"<JSON text>","bytes":false}
//   ← {"id":N,"ok":true,"value":<JSON>} or {"id":N,"ok":false,"error":"<text>"}
//   ← {"event":"status-changed","payload":<JSON>}
//   → {"emit":"clip-saved","payload":<JSON>}  sends that event to every connected page
// BRIVON_TEST_FAIL_COMMANDS (a comma-separated list of command names) makes the transport
// answer those commands with an error without running them.
#include <functional>
#include <memory>
#include <string>

#include "common/result.h"
#include "shell/bridge.h"

namespace shell::gtk {

class TestTransport {
 public:
  virtual ~TestTransport() = default;
  // Main loop only.
  virtual void emit(const std::string& event, const std::string& payload_json) = 0;
  virtual int port() const = 0;
};

// Started on the main loop when the build has the transport and BRIVON_TEST_TRANSPORT_FILE is
// set; null otherwise. `on_call` runs on the main loop for every authenticated call.
common::Result<std::unique_ptr<TestTransport>> start_test_transport_from_env(
    std::function<void(Call)> on_call);

}  // namespace shell::gtk
