#pragma once
// HTTP(S) requests for the service link, the voice model download and the updater: libcurl with
// a new handle per request, TLS verified against the system's certificates (or SSL_CERT_FILE /
// SSL_CERT_DIR, as OpenSSL-based tools honour them), http and https only (redirects too, at most
// five), never verbose. Blocking: call from a worker thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace net {

struct Request {
  std::string method = "GET";  // GET, POST, PUT, DELETE
  std::string url;
  // Refuses any address, redirects included, that is not https (the updater's manifest and
  // packages).
  bool https_only = false;
  std::vector<std::pair<std::string, std::string>> headers;  // name, value
  std::string body;                                          // POST/PUT body in memory
  std::optional<std::string> upload_file;                    // PUT: streamed from this file instead
  // PUT: streamed from this open descriptor (not owned, read from its current offset), with
  // exactly `upload_size` bytes announced as Content-Length; a shorter file fails the transfer.
  int upload_fd = -1;
  uint64_t upload_size = 0;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // The whole exchange; zero: none (long transfers use the low-speed limit instead).
  std::chrono::milliseconds total_timeout{std::chrono::seconds(30)};
  // Ends a transfer slower than `low_speed_bytes` per second for `low_speed_time` (0: off).
  uint32_t low_speed_bytes = 0;
  std::chrono::seconds low_speed_time{0};
  bool follow_redirects = true;
  // Straight to the host, whatever the proxy variables say.
  bool no_proxy = false;
  // False: the answer's body is read and dropped (an upload that needs only the status).
  bool keep_body = true;
  // Upper bound of the body kept in memory; a longer answer fails the request.
  uint64_t max_body_bytes = 4u << 20;
  // The body ends where the server ends it (the connection's close, the last chunk, the end
  // of the stream), never where its Content-Length says: a malformed length then fails
  // nothing, and the caller judges the header itself. The server is asked to close the
  // connection after the answer.
  bool ignore_content_length = false;
};

struct Response {
  long status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::optional<std::string> header(const std::string& lower_name) const;
};

// Progress of a download, after every chunk the sink took: body bytes so far and the length
// the server announced (0: unknown).
using Progress = std::function<void(uint64_t received, uint64_t total)>;

// One request with the answer in memory. The error is the transport's text (no status code is
// an error here: the caller reads `status`).
common::Result<Response> perform(const Request& request, const std::atomic<bool>* cancel = nullptr);

// What a download learns of the final answer before its body: status and headers. A false
// return ends the transfer with an error before any byte reaches the sink.
using HeadCheck = std::function<bool(const Response& head)>;

// One GET whose body goes to `sink` chunk by chunk (a false return ends the transfer with an
// error). Only a 2xx answer's body reaches the sink and `progress`; another status keeps its
// body in Response::body (up to max_body_bytes), so an error page never lands in a file.
// `head`, when given, is called once before the first chunk (an empty body never reaches it:
// read the returned Response instead).
common::Result<Response> download(const Request& request, const std::function<bool(const char*, size_t)>& sink,
                                  const Progress& progress = {}, const std::atomic<bool>* cancel = nullptr,
                                  const HeadCheck& head = {});

// An https server whose certificate does not verify (unknown issuer, self-signed, expired, made
// for another host) fails the request with this text, followed by the TLS library's detail in
// parentheses, so that callers can tell it from a host that cannot be reached.
inline constexpr std::string_view kUntrustedCertificate = "The server's certificate is not trusted";
bool is_certificate_failure(const std::string& error_text);

// True for http:// and https:// addresses (any letter case), the only ones requests accept.
bool is_web_address(const std::string& url);
// True when the address's host is a loopback one (127.0.0.0/8, ::1, localhost).
bool is_loopback_address(const std::string& url);

}  // namespace net
