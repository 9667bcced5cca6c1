/*
 * Serves the program's command bridge and its events over a loopback websocket in builds with
 * BRIVON_TEST_TRANSPORT. start_test_transport_from_env makes a random token, starts the server
 * through start(), and writes the port and token to the named file. Each connection must present
 * that token before it joins clients_. Each accepted text frame either rebroadcasts an event to
 * all pages or becomes a Call handed to on_call; its reply is posted to the main loop and sent
 * back on the same connection. Builds without the flag get a stub that returns a null transport.
 */
#include "shell/gtk/test_transport.h"

#include <cstdlib>

#ifdef BRIVON_TEST_TRANSPORT

#include <libsoup/soup.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string_view>
#include <vector>

#include "platform/atomic_file.h"
#include "shell/gtk/main_loop.h"

namespace shell::gtk {

namespace {

// BRIVON_TEST_FAIL_COMMANDS="get_cloud,list_mics": commands that this transport answers with
// an error instead of running them, so a browser test can see how the page takes a failure of
// a command that never fails on its own.
std::set<std::string> commands_made_to_fail() {
  // Empty entries are skipped and repeats collapse in the set, so "a,,b,a," yields {a, b}.
  std::set<std::string> out;
  const char* list = std::getenv("BRIVON_TEST_FAIL_COMMANDS");
  std::string_view rest = list ? list : "";
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    std::string_view name = rest.substr(0, comma);
    if (!name.empty()) out.emplace(name);
    // With no comma left, the last name has been taken and the loop ends.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return out;
}

class SoupTestTransport : public TestTransport {
 public:
  SoupTestTransport(std::function<void(Call)> on_call, std::string token)
      : on_call_(std::move(on_call)), token_(std::move(token)), failing_(commands_made_to_fail()) {}

  // Handlers carry `this` as their data, so they are disconnected before the unref; otherwise a
  // close signal could reach on_closed after the object is gone.
  ~SoupTestTransport() override {
    for (auto* ws : clients_) {
      g_signal_handlers_disconnect_by_data(ws, this);
      g_object_unref(ws);
    }
    if (server_) {
      soup_server_disconnect(server_);
      g_object_unref(server_);
    }
  }

  common::Status start() {
    server_ = soup_server_new("server-header", nullptr, nullptr);
    soup_server_add_websocket_handler(server_, "/bridge", nullptr, nullptr, &SoupTestTransport::on_websocket,
                                      this, nullptr);
    GError* error = nullptr;
    // Port 0 lets the system choose a free port, on the IPv4 loopback only.
    if (!soup_server_listen_local(server_, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
      std::string text = error ? error->message : "listen failed";
      if (error) g_error_free(error);
      return common::err("test transport: " + text);
    }
    // The chosen port is read back from the server's URI list, and the list and its URIs are freed
    // here.
    GSList* uris = soup_server_get_uris(server_);
    if (uris) port_ = g_uri_get_port(static_cast<GUri*>(uris->data));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    if (port_ <= 0) return common::err("test transport: no port");
    return {};
  }

  void emit(const std::string& event, const std::string& payload_json) override {
    // The event name is escaped as a JSON string, with invalid UTF-8 replaced rather than thrown
    // on. payload_json goes in unchanged, so it must already be JSON text.
    std::string frame =
        "{\"event\":" + nlohmann::json(event).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
        ",\"payload\":" + payload_json + "}";
    for (auto* ws : clients_) {
      if (soup_websocket_connection_get_state(ws) == SOUP_WEBSOCKET_STATE_OPEN) {
        soup_websocket_connection_send_text(ws, frame.c_str());
      }
    }
  }

  int port() const override { return port_; }

 private:
  static void on_websocket(SoupServer*, SoupServerMessage* msg, const char*, SoupWebsocketConnection* ws,
                           gpointer data) {
    auto* self = static_cast<SoupTestTransport*>(data);
    std::string token;
    // A missing query or a missing token parameter leaves `token` empty, and the length check
    // below then rejects it.
    if (const char* query = g_uri_get_query(soup_server_message_get_uri(msg))) {
      if (GHashTable* params = g_uri_parse_params(query, -1, "&", G_URI_PARAMS_NONE, nullptr)) {
        if (auto* t = static_cast<const char*>(g_hash_table_lookup(params, "token"))) token = t;
        g_hash_table_unref(params);
      }
    }
    // Lengths are compared first because CRYPTO_memcmp reads token.size() bytes from both strings.
    // The compare has no early exit at the first differing byte.
    if (token.size() != self->token_.size() ||
        CRYPTO_memcmp(token.data(), self->token_.data(), token.size()) != 0) {
      soup_websocket_connection_close(ws, SOUP_WEBSOCKET_CLOSE_POLICY_VIOLATION, "bad token");
      return;
    }
    // clients_ holds its own reference, which on_closed or the destructor releases.
    g_object_ref(ws);
    // Incoming frames are capped at 1 << 20 = 1048576 bytes.
    soup_websocket_connection_set_max_incoming_payload_size(ws, 1 << 20);
    self->clients_.push_back(ws);
    g_signal_connect(ws, "message", G_CALLBACK(&SoupTestTransport::on_message), self);
    g_signal_connect(ws, "closed", G_CALLBACK(&SoupTestTransport::on_closed), self);
  }

  static void on_closed(SoupWebsocketConnection* ws, gpointer data) {
    auto* self = static_cast<SoupTestTransport*>(data);
    // The connection leaves clients_ before its unref, so emit never touches a released
    // connection.
    std::erase(self->clients_, ws);
    g_signal_handlers_disconnect_by_data(ws, self);
    g_object_unref(ws);
  }

  static void on_message(SoupWebsocketConnection* ws, gint type, GBytes* bytes, gpointer data) {
    auto* self = static_cast<SoupTestTransport*>(data);
    if (type != SOUP_WEBSOCKET_DATA_TEXT) return;
    gsize size = 0;
    const char* text = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    // Exceptions are off here: malformed text yields a discarded value, which is not an object, so
    // the checks below drop the frame.
    nlohmann::json m = nlohmann::json::parse(text, text + size, nullptr, false);
    // A test plays the program's part for an event whose cause it cannot bring about here (an
    // upload, a chat request): every connected page hears it as the program would send it.
    if (m.is_object() && m.contains("emit") && m["emit"].is_string()) {
      // A missing payload is sent as null.
      self->emit(m["emit"].get<std::string>(),
                 m.value("payload", nlohmann::json())
                     .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      return;
    }
    // "args" must be a string that holds JSON text, not an object.
    if (!m.is_object() || !m.contains("cmd") || !m["cmd"].is_string() || !m.contains("args") ||
        !m["args"].is_string()) {
      return;
    }
    // The id is echoed back as its own JSON text (number or string), or as null when absent, so
    // the page can match replies to requests.
    std::string id = m.contains("id") ? m["id"].dump() : "null";
    Call call;
    call.name = m["cmd"].get<std::string>();
    call.args_json = m["args"].get<std::string>();
    call.bytes_payload = m.value("bytes", false);
    call.window = "main";
    // The reply holds an extra reference, so the connection stays valid until the reply is sent.
    // The posted lambda drops that reference.
    g_object_ref(ws);
    call.reply = Reply(call.name, [ws, id](bool ok, std::string answer) {
      // The reply may come from any thread; sending always happens on the main loop.
      post_to_main_loop([ws, id, ok, answer = std::move(answer)] {
        std::string frame =
            "{\"id\":" + id + ",\"ok\":" +
            (ok ? "true,\"value\":" + answer
                : "false,\"error\":" +
                      nlohmann::json(answer).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) +
            "}";
        if (soup_websocket_connection_get_state(ws) == SOUP_WEBSOCKET_STATE_OPEN) {
          soup_websocket_connection_send_text(ws, frame.c_str());
        }
        g_object_unref(ws);
      });
    });
    // Commands in the fail list get their error reply here and never reach on_call_.
    if (self->failing_.count(call.name)) {
      call.reply.error("fallo de prueba: " + call.name);
      return;
    }
    self->on_call_(std::move(call));
  }

  std::function<void(Call)> on_call_;
  std::string token_;
  std::set<std::string> failing_;
  SoupServer* server_ = nullptr;
  std::vector<SoupWebsocketConnection*> clients_;
  int port_ = 0;
};

}  // namespace

common::Result<std::unique_ptr<TestTransport>> start_test_transport_from_env(
    std::function<void(Call)> on_call) {
  const char* file = std::getenv("BRIVON_TEST_TRANSPORT_FILE");
  // An unset or empty variable gives a null transport and no error.
  if (!file || !*file) return std::unique_ptr<TestTransport>();
  // 24 random bytes become a 48-character hex token.
  unsigned char random[24];
  if (RAND_bytes(random, sizeof random) != 1) return common::err("test transport: no random token");
  static const char* kHex = "0123456789abcdef";
  std::string token;
  for (unsigned char b : random) {
    // Each byte gives two digits, high nibble first: 0xA7 becomes "a7".
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 15]);
  }
  auto transport = std::make_unique<SoupTestTransport>(std::move(on_call), token);
  // On failure the transport is destroyed here, which disconnects its server.
  if (auto started = transport->start(); !started) return common::err(started.error());
  nlohmann::json info = {{"port", transport->port()}, {"token", token}};
  // The token is a secret: a private file, never through a name planted beforehand.
  if (auto written = platform::write_file_atomic(file, info.dump(), 0600); !written)
    return common::err(std::string("test transport: cannot write ") + file + ": " + written.error());
  return std::unique_ptr<TestTransport>(std::move(transport));
}

}  // namespace shell::gtk

#else  // no test transport in this build

namespace shell::gtk {

common::Result<std::unique_ptr<TestTransport>> start_test_transport_from_env(std::function<void(Call)>) {
  return std::unique_ptr<TestTransport>();
}

}  // namespace shell::gtk

#endif
