#include "cloud/cloud.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>


namespace cloud {
namespace {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

constexpr const char* kBuiltInServer = "https://brivonbot.com";

std::optional<std::string> read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return buf.str();
}

// nlohmann keeps the last of two equal keys; our files treat a repeated member as broken
// (account.json) or let the later one win (uploads.json), so the reader reports them.
struct DuplicateKeyCheck : nlohmann::json_sax<nlohmann::json> {
  std::vector<std::vector<std::string>> keys;
  bool duplicate = false;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    keys.emplace_back();
    return true;
  }
  bool key(string_t& k) override {
    for (auto& seen : keys.back())
      if (seen == k) duplicate = true;
    keys.back().push_back(k);
    return true;
  }
  bool end_object() override {
    keys.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
};

bool has_duplicate_keys(const std::string& text) {
  DuplicateKeyCheck check;
  nlohmann::json::sax_parse(text, &check, nlohmann::json::input_format_t::json, false);
  return check.duplicate;
}

// nlohmann silently skips a leading byte-order mark; our files must not start with one.
bool starts_with_bom(const std::string& text) { return text.rfind("\xEF\xBB\xBF", 0) == 0; }

std::optional<nlohmann::json> parse_object(const std::string& text) {
  if (starts_with_bom(text)) return std::nullopt;
  // parse() rejects anything after the value except white space, and invalid UTF-8.
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

std::optional<LinkedAccount> read_account(const std::string& path) {
  auto text = read_text_file(path);
  if (!text) return std::nullopt;
  auto doc = parse_object(*text);
  if (!doc || has_duplicate_keys(*text)) return std::nullopt;
  auto server = doc->find("server");
  auto channel = doc->find("channel");
  if (server == doc->end() || !server->is_string()) return std::nullopt;
  if (channel == doc->end() || !channel->is_string()) return std::nullopt;
  auto optional_text = [&](const char* key, std::optional<std::string>& out) {
    auto it = doc->find(key);
    if (it == doc->end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  std::optional<std::string> token_enc, token;
  if (!optional_text("token_enc", token_enc) || !optional_text("token", token)) return std::nullopt;
  if (token_enc && !token_enc->empty()) {
    // The protected token can only be read back by the token protector of the service
    // link, which this build does not have yet: the account stays unlinked and the file
    // is left as it is.
    return std::nullopt;
  }
  if (!token || token->empty()) return std::nullopt;
  // An older plain-token file. It is used as it is; turning it into the protected form
  // waits for the token protector as well.
  return LinkedAccount{server->get<std::string>(), *token, channel->get<std::string>()};
}

std::map<std::string, std::string> read_uploads(const std::string& path) {
  std::map<std::string, std::string> out;
  auto text = read_text_file(path);
  if (!text) return out;
  auto doc = parse_object(*text);
  if (!doc) return out;
  for (auto& [k, v] : doc->items()) {
    if (!v.is_string()) return {};
    out[k] = v.get<std::string>();  // a repeated name: nlohmann keeps the later value
  }
  return out;
}

// Temporary file beside the target, fsync, rename: a crash or a full disk leaves either the
// old file or the new one, never a cut one.
bool write_file_atomic(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp-" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const char* p = text.data();
  size_t left = text.size();
  bool ok = true;
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

ordered_json optional_text(const std::optional<std::string>& s) {
  return s ? ordered_json(*s) : ordered_json(nullptr);
}

std::string dump(const ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

CloudSession unlinked_session() {
  CloudSession s;
  s.server = service_base_url();
  return s;
}

}  // namespace

std::string service_base_url() {
  const char* env = std::getenv("BRIVON_SERVER");
  std::string url = env ? env : kBuiltInServer;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

Cloud::Cloud(const std::string& folder, CloudEvents& events)
    : events_(events),
      account_path_((fs::path(folder) / "account.json").string()),
      uploads_path_((fs::path(folder) / "uploads.json").string()) {
  account_ = read_account(account_path_);
  uploads_ = read_uploads(uploads_path_);
  if (account_) {
    session_.linked = true;
    session_.channel = account_->channel;
    session_.server = account_->server;
  } else {
    session_.server = service_base_url();
  }
}

CloudStatus Cloud::status() const {
  std::lock_guard lock(session_lock_);
  return session_;
}

bool Cloud::is_connected() const {
  std::lock_guard lock(session_lock_);
  return session_.connected;
}

std::string cloud_status_json(const CloudStatus& s) {
  ordered_json j;
  j["linked"] = s.linked;
  j["connected"] = s.connected;
  j["channel"] = s.channel;
  j["premium"] = s.premium;
  j["max_secs"] = s.max_secs;
  j["user_code"] = optional_text(s.user_code);
  j["verify_url"] = optional_text(s.verify_url);
  j["last_error"] = optional_text(s.last_error);
  j["server"] = s.server;
  j["voice_enabled"] = s.voice_enabled;
  return dump(j);
}

void Cloud::changed() { events_.cloud_changed(status()); }

void Cloud::cloud_unlink_local(std::optional<std::string> reason) {
  {
    std::lock_guard lock(account_lock_);
    account_.reset();
  }
  std::error_code ec;
  fs::remove(account_path_, ec);
  generation_.fetch_add(1);
  {
    CloudSession fresh = unlinked_session();
    fresh.voice_enabled = false;
    fresh.last_error = std::move(reason);
    std::lock_guard lock(session_lock_);
    session_ = std::move(fresh);
  }
  events_.plan_limit(0);
  changed();
}

common::Result<CloudStatus> Cloud::start_pairing() {
  pair_attempt_.fetch_add(1);
  // The pairing exchange with the service is not part of this build.
  return common::err("No se pudo contactar con BrivonBot: el enlace con el servicio no está disponible");
}

void Cloud::cloud_link_cancel() {
  pair_attempt_.fetch_add(1);
  {
    std::lock_guard lock(session_lock_);
    session_.user_code.reset();
    session_.verify_url.reset();
  }
  changed();
}

void Cloud::unlink_request() {
  // With a linked account the service would be told here; its answer never matters.
  cloud_unlink_local();
}

common::Result<std::string> Cloud::upload_clip(const std::string&, const ClipFile&, const std::string&) {
  // No websocket session exists in this build, so nothing can be announced.
  return common::err("sin conexión con BrivonBot");
}

void Cloud::record_upload(const std::string& file_name, const std::string& link) {
  std::lock_guard lock(uploads_lock_);
  uploads_[file_name] = link;
  ordered_json j = ordered_json::object();
  for (auto& [k, v] : uploads_) j[k] = v;
  write_file_atomic(uploads_path_, dump(j));
}

std::optional<std::string> Cloud::upload_link(const std::string& file_name) const {
  std::lock_guard lock(uploads_lock_);
  auto it = uploads_.find(file_name);
  if (it == uploads_.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, std::string> Cloud::uploads() const {
  std::lock_guard lock(uploads_lock_);
  return uploads_;
}

void Cloud::edit_session(const std::function<void(CloudSession&)>& edit) {
  std::lock_guard lock(session_lock_);
  edit(session_);
}

}  // namespace cloud
