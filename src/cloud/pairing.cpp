// Linking by device code (start, poll, cancel) and unlinking at the service: plain JSON POSTs
// to the service's base address, each on a new HTTP handle with bounded waits.
#include "cloud/pairing.h"

#include <chrono>
#include <cstdlib>

#include "cloud/cloud.h"
#include "common/utf8.h"
#include "diag/log.h"
#include "net/http.h"
#include "platform/paths.h"

namespace cloud {
namespace {

using nlohmann::json;

constexpr const char* kContactFailed = "No se pudo contactar con BrivonBot: ";
constexpr const char* kAccountNotSaved = "No se pudo guardar la cuenta en este PC; la vinculación no se completó";
constexpr const char* kCodeExpired = "El código caducó. Pulsa «Vincular» otra vez.";
// A stalled service must not hold a command, a poll thread or the account lock for ever.
constexpr std::chrono::seconds kAnswerLimit{30};

std::string device_name() {
  const char* name = std::getenv("COMPUTERNAME");
  return name && common::is_valid_utf8(name) ? name : "PC";
}

// A whole number without sign, fraction or exponent that fits in 64 bits, else the default.
uint64_t whole_number(const json& obj, const char* key, uint64_t fallback) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_number_unsigned() ? it->get<uint64_t>() : fallback;
}

std::string text_or_empty(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string compact(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

PairingTimes pairing_times(const json& reply) {
  PairingTimes t;
  t.interval = std::min(std::max<uint64_t>(whole_number(reply, "interval", 3), 2), kLongestServiceWait);
  t.expires_in = std::min(whole_number(reply, "expiresIn", 600), kLongestServiceWait);
  return t;
}

common::Result<std::string> Cloud::post_json(const std::string& url, const std::string& body,
                                             const std::string& bearer) {
  if (auto refusal = cleartext_refusal(url)) return common::err(*refusal);
  if (!is_header_safe(bearer)) return common::err("token inválido");
  net::Request req;
  req.method = "POST";
  req.url = url;
  req.body = body;
  req.headers = {{"Content-Type", "application/json"}};
  if (!bearer.empty()) req.headers.emplace_back("Authorization", "Bearer " + bearer);
  req.connect_timeout = std::chrono::seconds(10);
  req.total_timeout = kAnswerLimit;
  req.no_proxy = true;
  auto answer = net::perform(req, &closing_);
  if (!answer) return common::err(answer.error());
  if (answer->status >= 400)
    return common::err("el servicio respondió HTTP " + std::to_string(answer->status));
  return std::move(answer->body);
}

common::Result<CloudStatus> Cloud::start_pairing() {
  const std::string base = service_base_url();
  auto answer = post_json(base + "/api/clipapp/pair/start", compact(json{{"deviceName", device_name()}}));
  if (!answer) return common::err(kContactFailed + answer.error());
  json reply;
  try {
    reply = json::parse(*answer);
  } catch (const json::exception& e) {
    return common::err(e.what());
  }
  auto code = reply.is_object() ? reply.find("deviceCode") : reply.end();
  if (!reply.is_object() || code == reply.end() || !code->is_string())
    return common::err("Respuesta inválida");

  PairingAttempt attempt;
  attempt.base = base;
  attempt.device_code = code->get<std::string>();
  const PairingTimes times = pairing_times(reply);
  attempt.interval = times.interval;
  attempt.expires_in = times.expires_in;
  const std::string verify_url = text_or_empty(reply, "verifyUrl");
  {
    std::lock_guard lock(session_lock_);
    session_.user_code = text_or_empty(reply, "userCode");
    session_.verify_url = verify_url;
    session_.last_error.reset();
    session_.server = base;
  }
  emit_cloud_changed();
  events_.open_in_browser(verify_url);
  attempt.number = pair_attempt_.fetch_add(1) + 1;
  pairing_threads_.spawn([this, attempt] { pairing_poll_loop(attempt); });
  return status();
}

void Cloud::pairing_poll_loop(PairingAttempt attempt) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(attempt.expires_in);
  const std::string body = compact(json{{"deviceCode", attempt.device_code}});
  while (std::chrono::steady_clock::now() < deadline && pair_attempt_.load() == attempt.number) {
    if (!sleep_unless_closing(std::chrono::seconds(attempt.interval))) return;
    auto answer = post_json(attempt.base + "/api/clipapp/pair/poll", body);
    // A poll that was already waiting when the user cancelled (or started anew) goes out once;
    // its answer, even a confirmation, must not link the account behind the user's back.
    if (pair_attempt_.load() != attempt.number) return;
    if (!answer) continue;
    json reply = json::parse(*answer, nullptr, false);
    if (reply.is_discarded() || !reply.is_object()) continue;
    auto status = reply.find("status");
    if (status == reply.end() || !status->is_string()) continue;
    if (*status == "expired") break;
    // A confirmation without a token is no link: every connection would fail with it.
    if (*status == "ok" && !text_or_empty(reply, "token").empty()) {
      pairing_confirmed(attempt, reply);
      return;
    }
  }
  if (pair_attempt_.load() != attempt.number) return;
  {
    std::lock_guard lock(session_lock_);
    session_.user_code.reset();
    session_.verify_url.reset();
    session_.last_error = kCodeExpired;
  }
  emit_cloud_changed();
}

void Cloud::pairing_confirmed(const PairingAttempt& attempt, const json& answer) {
  LinkedAccount account{attempt.base, text_or_empty(answer, "token"), text_or_empty(answer, "channel")};
  // A link that only lasts until the next start would look fine today and be gone tomorrow:
  // without its file it does not count, and the user hears why.
  common::Status saved = platform::make_private_dir(folder_);
  if (saved) saved = save_account_file(account_path_, account, *protector_);
  if (!saved) {
    diag::log_line("[cloud] la vinculación no se pudo guardar en account.json: " + saved.error());
    {
      std::lock_guard lock(session_lock_);
      session_.user_code.reset();
      session_.verify_url.reset();
      session_.last_error = std::string(kAccountNotSaved) + " (" + saved.error() + ").";
    }
    emit_cloud_changed();
    return;
  }
  {
    std::lock_guard lock(session_lock_);
    session_.linked = true;
    session_.channel = account.channel;
    auto premium = answer.find("premium");
    session_.premium = premium != answer.end() && premium->is_boolean() && premium->get<bool>();
    session_.max_secs = static_cast<uint32_t>(whole_number(answer, "maxSecs", 30));
    session_.user_code.reset();
    session_.verify_url.reset();
  }
  {
    std::lock_guard lock(account_lock_);
    account_ = std::move(account);
  }
  account_changed();
  emit_cloud_changed();
  events_.show_main_window();
}

void Cloud::cloud_link_cancel() {
  pair_attempt_.fetch_add(1);
  {
    std::lock_guard lock(session_lock_);
    session_.user_code.reset();
    session_.verify_url.reset();
  }
  emit_cloud_changed();
}

void Cloud::unlink_request() {
  {
    // Held across the request: the connection thread and a confirming pairing wait for it.
    std::lock_guard lock(account_lock_);
    std::optional<LinkedAccount> account = std::move(account_);
    account_.reset();
    if (account) (void)post_json(account->server + "/api/clipapp/unlink", "{}", account->token);
  }
  cloud_unlink_local();
}

}  // namespace cloud
