// The voice model's download: streamed to a .part file while hashed, checked against the
// expected SHA-256, flushed, and only then renamed into place. Three attempts.
#include <openssl/evp.h>

#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "diag/log.h"
#include "net/http.h"
#include "platform/output_file.h"
#include "platform/paths.h"
#include "voice/voice.h"

namespace voice {
namespace {

using namespace std::chrono_literals;

constexpr int kAttempts = 3;
constexpr auto kConnectTimeout = 15s;
constexpr auto kReadTimeout = 60s;
constexpr uint64_t kAssumedSize = 147951465;

struct DigestDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// An unsigned decimal, a leading "+" allowed; anything else is no size at all.
std::optional<uint64_t> parse_content_length(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string_view v = *value;
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

std::string hex(const unsigned char* bytes, unsigned len) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
  return out;
}

void remove_quietly(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

}  // namespace

void Voice::publish_progress(unsigned percent) {
  {
    std::lock_guard lock(status_lock_);
    status_.progress = static_cast<uint8_t>(percent);
  }
  changed();
}

common::Status Voice::download_attempt(const ModelSource& source, const std::string& part,
                                       const std::string& target, bool& final) {
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> digest(EVP_MD_CTX_new());
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1)
    return common::err("no se pudo calcular el SHA-256");

  net::Request request;
  request.url = source.url;
  request.connect_timeout = kConnectTimeout;
  request.total_timeout = std::chrono::milliseconds(0);
  // A read that brings nothing for 60 s ends the transfer.
  request.low_speed_bytes = 1;
  request.low_speed_time = kReadTimeout;
  // The length is read here: one that is malformed (negative, with letters, too large) only
  // leaves the size unknown, where libcurl would refuse the answer or stop short.
  request.ignore_content_length = true;

  std::unique_ptr<platform::OutputFile> file;
  std::optional<std::string> file_error;  // the system's text: the attempt's error as it stands
  std::optional<long> refused_status;
  uint64_t total = kAssumedSize;
  std::optional<uint64_t> announced;  // a usable Content-Length
  uint64_t done = 0;
  std::optional<unsigned> published;

  auto open_part = [&](const net::Response& head) {
    if (head.status >= 400) {
      refused_status = head.status;
      return false;
    }
    announced = parse_content_length(head.header("content-length"));
    total = announced.value_or(kAssumedSize);
    if (total == 0) total = 1;
    auto created = platform::OutputFile::create(part);
    if (!created) {
      file_error = created.error();
      return false;
    }
    file = std::move(*created);
    return true;
  };
  auto sink = [&](const char* data, size_t n) {
    if (auto w = file->write(std::string_view(data, n)); !w) {
      file_error = w.error();
      return false;
    }
    EVP_DigestUpdate(digest.get(), data, n);
    done += n;
    const auto percent = static_cast<unsigned>(std::min<uint64_t>(100, done * 100 / total));
    if (percent != published) {
      published = percent;
      publish_progress(percent);
    }
    return true;
  };
  auto response = net::download(request, sink, {}, &ending_, open_part);
  const auto http_refusal = [](long status) {
    return "no se pudo descargar: The requested URL returned error: " + std::to_string(status);
  };
  if (file_error) return common::err(*file_error);
  if (refused_status) return common::err(http_refusal(*refused_status));
  if (!response) {
    if (file) return common::err("se cortó la descarga: " + response.error());
    return common::err("no se pudo descargar: " + response.error());
  }
  if (!file) {  // an empty body never reached the check
    if (!open_part(*response)) return common::err(file_error ? *file_error : http_refusal(response->status));
  }
  // The connection closed before the announced length arrived.
  if (announced && done < *announced)
    return common::err("se cortó la descarga: transfer closed with " + std::to_string(*announced - done) +
                       " bytes remaining to read");
  // Flushed before the rename: otherwise a power cut can leave an empty model under the final name.
  if (auto s = file->sync(); !s) return s;
  if (auto c = file->close(); !c) return c;

  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned md_len = 0;
  EVP_DigestFinal_ex(digest.get(), md, &md_len);
  const auto got = hex(md, md_len);
  if (got != source.sha256) {
    diag::log_line("[voz] modelo con SHA-256 inesperado: " + got);
    return common::err("el archivo descargado está dañado");
  }
  if (auto renamed = platform::rename_durably(part, target); !renamed) {
    final = true;
    return renamed;
  }
  return {};
}

void Voice::download_voice_model() {
  const auto source = model_source();
  const auto target = model_path();
  const auto part = target + ".part";
  std::optional<std::string> error;
  std::error_code ec;
  std::filesystem::create_directories(models_dir_, ec);
  if (ec) {
    error = platform::os_error_text(ec.value());
  } else {
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
      bool final = false;
      auto result = download_attempt(source, part, target, final);
      if (result) {
        error.reset();
        break;
      }
      error = result.error();
      if (final) break;
      remove_quietly(part);
      diag::log_line("[voz] descarga del modelo, intento " + std::to_string(attempt) + ": " + *error);
      // The pause ends early only when the program closes.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2 * attempt);
      while (!ending_.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
      if (ending_.load()) break;
    }
  }
  {
    std::lock_guard lock(status_lock_);
    status_.downloading = false;
    if (!error) {
      status_.model_ready = true;
      status_.progress = 100;
    } else {
      status_.error = *error;
    }
  }
  diag::log_line(error ? "[voz] no se pudo bajar el modelo: " + *error
                       : std::string("[voz] modelo de voz listo"));
  changed();
}

}  // namespace voice
