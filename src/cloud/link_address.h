#pragma once
// Where the link goes: the service's base address, the websocket address made from an
// account's server, and the rule that keeps the bearer token off unencrypted connections to
// other computers.
#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"

namespace cloud {

// BRIVON_SERVER (read anew at every call; valid UTF-8 only, an empty value stays empty) or the
// built-in address, without any trailing "/".
std::string service_base_url();

// The server with its first "https://" turned into "wss://", then its first "http://" into
// "ws://", followed by "/clipapp/ws"; nothing else is changed.
std::string websocket_url(const std::string& server);

struct WebsocketTarget {
  bool tls = false;
  std::string host;  // without the brackets of an IPv6 literal
  uint16_t port = 0;
  std::string target;  // path and query, "/" when empty
  // The Host header: the host, with the port when it is not the scheme's own.
  std::string host_header() const;
};

// "URL inválida" for an address without a host; other descriptions for anything else that is
// not a ws:// or wss:// address with a valid port.
common::Result<WebsocketTarget> parse_websocket_url(const std::string& url);

// A token can be a header value only without control bytes (tab aside) and DEL.
bool is_header_safe(const std::string& token);

// Plain http and ws carry the token in the clear: only to a loopback address. Nothing when the
// address may be used; otherwise the description to show.
std::optional<std::string> cleartext_refusal(const std::string& url);

// Saturating seconds for durations the service chooses.
inline constexpr uint64_t kLongestServiceWait = 24ull * 3600;

}  // namespace cloud
