// Requests that wait for the service: the clip upload ("clipReady", the upload address, one
// streamed PUT, "uploadDone") and the voice request ("voice", its "voiceResult").
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "cloud/cloud.h"
#include "cloud/protocol.h"
#include "net/http.h"
#include "platform/unique_fd.h"

namespace cloud {
namespace {

using Clock = std::chrono::steady_clock;

// A stalled upload ends after a minute below this rate; a slow but moving one runs on.
constexpr uint32_t kUploadLowSpeedBytes = 1024;
constexpr std::chrono::seconds kUploadLowSpeedTime{60};
// How often a wait looks whether the link is ending.
constexpr std::chrono::milliseconds kClosingCheck{100};

struct ErrorText {
  const char* code;
  const char* text;
};
constexpr ErrorText kErrorTexts[] = {
    {"busy", "ya hay otras subidas en curso; espera a que terminen"},
    {"size", "tamaño de archivo no válido"},
    {"too_big", "el clip pesa más de lo que permite tu plan"},
    {"timeout", "BrivonBot no respondió a tiempo"},
    {"too_long", "el clip es más largo de lo que permite tu plan"},
    {"rate_limited", "has subido muchos clips en la última hora; espera un poco"},
    {"invalid_file", "el archivo subido no era un vídeo válido"},
};

bool starts_with_https(const std::string& url) {
  if (url.size() < 8) return false;
  std::string head = url.substr(0, 8);
  for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return head == "https://";
}

// Test builds (Debug) may shorten both reply waits (BRIVON_TEST_REPLY_WAIT_MS); other builds
// ignore the variable.
void apply_test_knobs([[maybe_unused]] std::chrono::milliseconds& upload,
                      [[maybe_unused]] std::chrono::milliseconds& voice) {
#ifdef BRIVON_TEST_KNOBS
  if (const char* ms = std::getenv("BRIVON_TEST_REPLY_WAIT_MS"); ms && *ms) {
    upload = voice = std::chrono::milliseconds(std::atoll(ms));
  }
#endif
}

}  // namespace

std::string upload_error_text(const std::string& code) {
  for (const auto& e : kErrorTexts)
    if (code == e.code) return e.text;
  return code;
}

void Cloud::init_reply_waits() { apply_test_knobs(upload_wait_, voice_wait_); }

std::optional<PendingReply> Cloud::await_reply(const std::string& id, std::future<PendingReply>& reply,
                                               std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline || closing_.load()) break;
    const auto step = std::min<Clock::duration>(deadline - now, kClosingCheck);
    if (reply.wait_for(step) != std::future_status::ready) continue;
    try {
      return reply.get();
    } catch (const std::future_error&) {
      // Replaced by a newer request under the same id: nothing will come, and the entry
      // under the id is the newer request's own.
      return std::nullopt;
    }
  }
  forget_reply(id);
  return std::nullopt;
}

std::optional<std::string> Cloud::put_clip_file(const std::string& url, int fd, uint64_t size) {
  std::string server;
  {
    std::lock_guard lock(account_lock_);
    if (account_) server = account_->server;
  }
  net::Request req;
  req.method = "PUT";
  req.url = url;
  // The address comes from the service: never another scheme (file, ftp, ...), and never
  // plain http when the service itself is reached over https.
  req.https_only = starts_with_https(server);
  req.headers = {{"Content-Type", "video/mp4"}};
  req.upload_fd = fd;
  req.upload_size = size;
  req.connect_timeout = std::chrono::seconds(10);
  req.total_timeout = std::chrono::milliseconds(0);
  req.low_speed_bytes = kUploadLowSpeedBytes;
  req.low_speed_time = kUploadLowSpeedTime;
  req.no_proxy = true;
  req.keep_body = false;
  auto answer = net::perform(req, &closing_);
  if (!answer) return answer.error();
  if (answer->status >= 400) return "HTTP " + std::to_string(answer->status);
  return std::nullopt;
}

common::Result<std::string> Cloud::upload_clip(const std::string& request_id, const ClipFile& clip,
                                               const std::string& source) {
  auto reply = expect_reply(request_id);
  const double duration = clip.duration ? *clip.duration : static_cast<double>(clip.seconds);
  if (!cloud_send(clip_ready_message(request_id, clip.size_bytes, duration, source))) {
    forget_reply(request_id);
    return common::err(kNoConnection);
  }
  auto answer = await_reply(request_id, reply, upload_wait_);
  if (!answer) return common::err(kNoAnswer);
  if (const auto* e = std::get_if<ErrorReply>(&*answer))
    return common::err(e->reason == "too_long" ? e->reason : upload_error_text(e->reason));
  if (std::holds_alternative<VoiceResultReply>(*answer)) return common::err(kUnexpectedReply);
  const auto& upload = std::get<UploadReply>(*answer);

  platform::UniqueFd file(::open(clip.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return common::err(std::error_code(errno, std::system_category()).message());
  if (auto failure = put_clip_file(upload.url, file.get(), clip.size_bytes)) {
    (void)cloud_send(upload_done_message(request_id, false, *failure));
    return common::err(std::string(kPutFailed) + *failure + ")");
  }
  (void)cloud_send(upload_done_message(request_id, true));
  return upload.public_url;
}

common::Result<nlohmann::json> Cloud::send_voice_command(const std::string& text,
                                                         const std::string& language) {
  if (!is_connected()) return common::err(kNoConnection);
  const std::string id = make_request_id('v');
  auto reply = expect_reply(id);
  if (!cloud_send(voice_message(id, text, language))) {
    forget_reply(id);
    return common::err(kNoConnection);
  }
  auto answer = await_reply(id, reply, voice_wait_);
  if (!answer) return common::err(kNoAnswer);
  if (auto* v = std::get_if<VoiceResultReply>(&*answer)) return std::move(v->message);
  if (const auto* e = std::get_if<ErrorReply>(&*answer)) return common::err(upload_error_text(e->reason));
  return common::err(kUnexpectedReply);
}

}  // namespace cloud
