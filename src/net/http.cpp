/*
 * Runs one blocking HTTP(S) request per call through libcurl's easy interface. perform and
 * download each fill a Transfer with borrowed pointers to the caller's request, callbacks and
 * cancel flag, then hand it to run. run checks the address, sets up the handle and points every
 * curl callback at that same Transfer, which lives until the call returns. The callbacks gather
 * headers, route or buffer the body, stream a PUT body and poll the cancel flag. Failures come
 * back as text, and certificate failures carry a fixed prefix that is_certificate_failure tests
 * for.
 */
#include "net/http.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace net {
namespace {

// The deleters let unique_ptr free the handle, the header list and the upload file on every return
// path of run, the early error returns included.
struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct FileDeleter {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// curl_global_init must run before any handle is made and is not thread-safe, so call_once lets
// only the first caller run it.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Each byte goes through unsigned char because tolower on a negative char is undefined.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// State shared by all callbacks of one run through curl's user pointer; a null pointer means that
// feature is unused.
struct Transfer {
  Response response;
  CURL* curl = nullptr;
  const Request* request = nullptr;
  const std::function<bool(const char*, size_t)>* sink = nullptr;
  const Progress* progress = nullptr;
  const std::atomic<bool>* cancel = nullptr;
  uint64_t received = 0;  // body bytes the sink took
  const HeadCheck* head = nullptr;
  bool head_seen = false;
  // These flags record why a callback made curl stop, so run can give a specific message instead
  // of curl's generic write or read error.
  bool too_long = false;
  bool sink_refused = false;
  int upload_fd = -1;
  // The descriptor's offset when the upload began, so a rewind returns there and not to byte 0.
  off_t upload_start = 0;
  bool read_failed = false;
};

bool success_status(CURL* c) {
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return status >= 200 && status < 300;
}

// Returning fewer bytes than were given makes curl abort. The head check runs once, on the first
// chunk. After it, the sink only gets 2xx bodies, so an error page is never written to it and
// falls through to buffering instead.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!t->head_seen && t->head && *t->head) {
    t->head_seen = true;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &t->response.status);
    if (!(*t->head)(t->response)) {
      t->sink_refused = true;
      return 0;
    }
  }
  if (t->sink && success_status(t->curl)) {
    if (!(*t->sink)(data, n)) {
      t->sink_refused = true;
      return 0;
    }
    t->received += n;
    if (t->progress && *t->progress) {
      curl_off_t length = -1;
      curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      (*t->progress)(t->received, length > 0 ? static_cast<uint64_t>(length) : 0);
    }
    return n;
  }
  if (!t->request->keep_body) return n;
  // The cap aborts the transfer instead of truncating it. With max 1000 and 900 held, a 200-byte
  // chunk sets too_long.
  if (t->response.body.size() + n > t->request->max_body_bytes) {
    t->too_long = true;
    return 0;
  }
  t->response.body.append(data, n);
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string line(data, n);
  // A new status line clears the list, so only the final answer's headers remain after redirects.
  if (line.rfind("HTTP/", 0) == 0) t->response.headers.clear();  // a redirect's next answer
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string value = line.substr(colon + 1);
    // Trailing CR, LF and spaces go first, then leading blanks. Lines without a colon, such as the
    // status line and the blank end line, are not stored.
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
      value.pop_back();
    size_t start = value.find_first_not_of(" \t");
    t->response.headers.emplace_back(lower(line.substr(0, colon)),
                                     start == std::string::npos ? std::string() : value.substr(start));
  }
  return n;
}

// The body of a streamed PUT, straight from the descriptor: no more in memory than curl's buffer.
size_t on_upload_read(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  for (;;) {
    const ssize_t n = ::read(t->upload_fd, buffer, size * count);
    // A return of 0 at end of file tells curl the body is done. EINTR is retried, and any other
    // error aborts.
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    t->read_failed = true;
    return CURL_READFUNC_ABORT;
  }
}

// A redirect sends the body again from its start.
int on_upload_seek(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  // Only absolute seeks work, measured from upload_start: with a start of 4096, offset 0 seeks to
  // 4096.
  if (origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  return ::lseek(t->upload_fd, t->upload_start + offset, SEEK_SET) < 0 ? CURL_SEEKFUNC_FAIL
                                                                       : CURL_SEEKFUNC_OK;
}

// Called at least once a second even while nothing arrives: the place to notice a cancel.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // A nonzero return ends the transfer with CURLE_ABORTED_BY_CALLBACK.
  return t->cancel && t->cancel->load() ? 1 : 0;
}

common::Result<Response> run(const Request& req, Transfer& t) {
  // The scheme is checked before any curl work. https_only compares only the first 8 characters,
  // lowercased.
  if (!is_web_address(req.url)) return common::err("dirección no admitida: solo http y https");
  if (req.https_only && lower(req.url.substr(0, 8)) != "https://")
    return common::err("dirección no admitida: solo https");
  global_init();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return common::err("no se pudo preparar la petición");
  CURL* c = curl.get();
  // The callbacks read the request and the handle through the Transfer, so both must be set before
  // perform.
  t.request = &req;
  t.curl = c;

  const char* protocols = req.https_only ? "https" : "http,https";
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  // The same list limits redirect targets, so an https_only request cannot be sent on to plain
  // http.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  // Without this, curl may use signals for its timeouts, which is not usable from threaded
  // programs.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // An empty proxy string turns proxies off, the ones from environment variables included.
  if (req.no_proxy) curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // OpenSSL-based tools honour these; libcurl does not read them by itself.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) curl_easy_setopt(c, CURLOPT_CAINFO, file);
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) curl_easy_setopt(c, CURLOPT_CAPATH, dir);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
  // A total timeout of 0 leaves the transfer unlimited. The low-speed pair aborts it when it stays
  // under low_speed_bytes per second for low_speed_time seconds.
  if (req.total_timeout.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.total_timeout.count()));
  if (req.low_speed_bytes > 0) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(req.low_speed_bytes));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(req.low_speed_time.count()));
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  // The xferinfo callback, and with it the cancel check, is only called once progress is switched
  // on.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto add_header = [&](const std::string& line) {
    // Ownership passes from headers into curl_slist_append and back, since the append may return a
    // new head.
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  };
  for (const auto& [name, value] : req.headers) add_header(name + ": " + value);
  if (req.ignore_content_length) {
    curl_easy_setopt(c, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
    // Otherwise a keep-alive server leaves the end of the body unmarked. HTTP/2 has no such
    // header (libcurl leaves it out there), and a stream's end marks the body's.
    add_header("Connection: close");
  }

  std::unique_ptr<std::FILE, FileDeleter> upload;
  // GET, a PUT streamed from a descriptor, a PUT from a named file, or any other method with
  // req.body.
  if (req.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "PUT" && req.upload_fd >= 0) {
    t.upload_fd = req.upload_fd;
    // The upload starts at the descriptor's current offset, or at 0 when lseek fails.
    t.upload_start = ::lseek(req.upload_fd, 0, SEEK_CUR);
    if (t.upload_start < 0) t.upload_start = 0;
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, on_upload_read);
    curl_easy_setopt(c, CURLOPT_READDATA, &t);
    curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, on_upload_seek);
    curl_easy_setopt(c, CURLOPT_SEEKDATA, &t);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.upload_size));
    // A header with an empty value removes curl's default Expect header.
    add_header("Expect:");  // no 100-continue round trip
  } else if (req.method == "PUT" && req.upload_file) {
    // The "e" in the mode is glibc's close-on-exec flag. With READDATA and no read function, curl
    // reads this FILE with fread.
    upload.reset(std::fopen(req.upload_file->c_str(), "rbe"));
    if (!upload) return common::err("no se pudo abrir " + *req.upload_file);
    // The size comes from seeking to the end. A failed ftell gives -1 and is refused below.
    std::fseek(upload.get(), 0, SEEK_END);
    const long size = std::ftell(upload.get());
    std::rewind(upload.get());
    if (size < 0) return common::err("no se pudo leer " + *req.upload_file);
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READDATA, upload.get());
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
    add_header("Expect:");  // no 100-continue round trip
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    // A DELETE with an empty body sends none; every other method sends the body even when it is
    // empty.
    if (req.method != "DELETE" || !req.body.empty()) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.c_str());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
    add_header("Expect:");
  }
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  const CURLcode rc = curl_easy_perform(c);
  // The flags are tested before the generic causes, because a refused write and an oversized body
  // both show up as write errors.
  if (rc != CURLE_OK) {
    if (t.too_long) return common::err("respuesta demasiado grande");
    if (rc == CURLE_ABORTED_BY_CALLBACK) return common::err("cancelado");
    if (t.sink_refused) return common::err("no se pudo escribir lo recibido");
    if (t.read_failed) return common::err("no se pudo leer el archivo");
    const std::string detail = error[0] ? std::string(error) : std::string(curl_easy_strerror(rc));
    // These errors get the kUntrustedCertificate prefix, so is_certificate_failure can tell them
    // apart.
    if (rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_ISSUER_ERROR ||
        rc == CURLE_SSL_PINNEDPUBKEYNOTMATCH || rc == CURLE_SSL_INVALIDCERTSTATUS)
      return common::err(std::string(kUntrustedCertificate) + " (" + detail + ")");
    return common::err(detail);
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.response.status);
  return std::move(t.response);
}

}  // namespace

// A linear search that returns the first match. The name must be given lowercased, as on_header
// stores names that way.
std::optional<std::string> Response::header(const std::string& lower_name) const {
  for (const auto& [name, value] : headers)
    if (name == lower_name) return value;
  return std::nullopt;
}

common::Result<Response> perform(const Request& request, const std::atomic<bool>* cancel) {
  Transfer t;
  t.cancel = cancel;
  return run(request, t);
}

// head runs once before the first body byte, the sink takes a 2xx body, and progress is called
// after each chunk it accepts.
common::Result<Response> download(const Request& request, const std::function<bool(const char*, size_t)>& sink,
                                  const Progress& progress, const std::atomic<bool>* cancel, const HeadCheck& head) {
  Transfer t;
  t.head = &head;
  t.sink = &sink;
  t.progress = &progress;
  t.cancel = cancel;
  return run(request, t);
}

bool is_certificate_failure(const std::string& error_text) {
  return std::string_view(error_text).starts_with(kUntrustedCertificate);
}

bool is_web_address(const std::string& url) {
  const std::string l = lower(url.substr(0, 8));
  return l.rfind("http://", 0) == 0 || l.rfind("https://", 0) == 0;
}

bool is_loopback_address(const std::string& url) {
  auto scheme = url.find("://");
  if (scheme == std::string::npos) return false;
  std::string rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  std::string host;
  if (!rest.empty() && rest[0] == '[') {
    // With no closing bracket, everything after the opening bracket is taken.
    host = rest.substr(1, rest.find(']') == std::string::npos ? std::string::npos : rest.find(']') - 1);
  } else {
    host = rest.substr(0, rest.find(':'));
  }
  host = lower(host);
  if (host == "localhost" || host == "::1") return true;
  // 127.0.0.0/8 in dotted form.
  if (host.rfind("127.", 0) != 0) return false;
  int dots = 0;
  for (char ch : host) {
    if (ch == '.') dots++;
    else if (!std::isdigit(static_cast<unsigned char>(ch))) return false;
  }
  return dots == 3;
}

}  // namespace net
