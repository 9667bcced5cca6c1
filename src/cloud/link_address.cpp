/*
 * Builds the addresses the cloud link uses and checks what may travel over them. The service base
 * comes from BRIVON_SERVER or a built-in default, and websocket_url derives the socket address
 * from it. parse_websocket_url splits a ws/wss address into the scheme's TLS flag, host, port and
 * request target, and host_header rebuilds the Host value from those parts. is_header_safe and
 * cleartext_refusal decide whether a bearer token may be sent at all.
 */
#include "cloud/link_address.h"

#include <cctype>
#include <cstdlib>

#include "common/utf8.h"
#include "net/http.h"

namespace cloud {
namespace {

constexpr const char* kBuiltInServer = "https://brivonbot.com";

std::string lower(std::string s) {
  // The cast to unsigned char keeps bytes above 0x7F from reaching std::tolower as negative
  // values, which is undefined. Only ASCII letters change.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void replace_first(std::string& s, const std::string& from, const std::string& to) {
  if (auto at = s.find(from); at != std::string::npos) s.replace(at, from.size(), to);
}

}  // namespace

std::string service_base_url() {
  const char* env = std::getenv("BRIVON_SERVER");
  // A value that is set but is not valid UTF-8 falls back to the built-in address. Stripping every
  // trailing '/' turns "h//" into "h", so paths appended with a leading "/" never double it.
  std::string url = env && common::is_valid_utf8(env) ? env : kBuiltInServer;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string websocket_url(const std::string& server) {
  std::string url = server;
  replace_first(url, "https://", "wss://");
  replace_first(url, "http://", "ws://");
  return url + "/clipapp/ws";
}

std::string WebsocketTarget::host_header() const {
  std::string h;
  // A colon can only be an IPv6 literal here, because parsing stored the host without its
  // brackets. For example, host "::1" on port 8443 with tls gives "[::1]:8443".
  if (host.find(':') != std::string::npos) {
    h.append("[").append(host).append("]");
  } else {
    h = host;
  }
  if (port != (tls ? 443 : 80)) h.append(":").append(std::to_string(port));
  return h;
}

common::Result<WebsocketTarget> parse_websocket_url(const std::string& url) {
  WebsocketTarget t;
  auto sep = url.find("://");
  if (sep == std::string::npos) return common::err("dirección sin esquema");
  const std::string scheme = lower(url.substr(0, sep));
  if (scheme == "wss") {
    t.tls = true;
  } else if (scheme != "ws") {
    return common::err("esquema no admitido: " + scheme);
  }
  std::string rest = url.substr(sep + 3);
  const auto path_at = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, path_at);
  t.target = path_at == std::string::npos ? "/" : rest.substr(path_at);
  if (auto hash = t.target.find('#'); hash != std::string::npos) t.target.erase(hash);
  if (t.target.empty() || t.target[0] != '/') t.target = "/" + t.target;
  // Any userinfo is dropped up to the last '@', so "a@b@host" keeps "host".
  if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);

  std::string port_text;
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) return common::err("dirección IPv6 sin cerrar");
    t.host = authority.substr(1, close - 1);
    std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return common::err("dirección mal formada");
      port_text = after.substr(1);
    }
  } else {
    // Without brackets the first colon splits host from port. For example, "h:1:2" leaves port
    // text "1:2", which the digit check rejects.
    auto colon = authority.find(':');
    t.host = authority.substr(0, colon);
    if (colon != std::string::npos) port_text = authority.substr(colon + 1);
  }
  if (t.host.empty()) return common::err("URL inválida");
  for (char c : t.host)
    if (static_cast<unsigned char>(c) <= 0x20 || c == '/' || c == '\\')
      return common::err("nombre de servidor no válido");
  t.port = t.tls ? 443 : 80;
  if (!port_text.empty()) {
    // At most five digits keeps the accumulation far from overflow. "00080" still reads as 80,
    // "65536" fails the range check, and "h:" with nothing after the colon keeps the default port.
    if (port_text.size() > 5) return common::err("puerto no válido");
    unsigned long p = 0;
    for (char c : port_text) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return common::err("puerto no válido");
      p = p * 10 + static_cast<unsigned long>(c - '0');
    }
    if (p > 65535) return common::err("puerto no válido");
    t.port = static_cast<uint16_t>(p);
  }
  return t;
}

bool is_header_safe(const std::string& token) {
  for (unsigned char c : token)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

std::optional<std::string> cleartext_refusal(const std::string& url) {
  // The first eight bytes are enough to hold either prefix, and lowering them makes the scheme
  // check case-insensitive. https, wss or no scheme at all return nothing.
  const std::string l = lower(url.substr(0, 8));
  const bool cleartext = l.rfind("http://", 0) == 0 || l.rfind("ws://", 0) == 0;
  if (!cleartext || net::is_loopback_address(url)) return std::nullopt;
  return "sin cifrar solo se admite hacia este equipo; usa https";
}

}  // namespace cloud
