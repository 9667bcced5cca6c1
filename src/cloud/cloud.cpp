#include "cloud/cloud.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "engine/engine.h"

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

std::shared_ptr<Cloud> cloud_load(std::shared_ptr<app::App> app, const std::string& folder) {
  auto cloud = std::make_shared<Cloud>();
  cloud->app = app;
  cloud->account_path = (fs::path(folder) / "account.json").string();
  cloud->uploads_path = (fs::path(folder) / "uploads.json").string();
  cloud->account = read_account(cloud->account_path);
  cloud->uploads = read_uploads(cloud->uploads_path);
  if (cloud->account) {
    cloud->session.linked = true;
    cloud->session.channel = cloud->account->channel;
    cloud->session.server = cloud->account->server;
  } else {
    cloud->session.server = service_base_url();
  }
  return cloud;
}

CloudStatus cloud_status_snapshot(const Cloud& cloud) {
  std::lock_guard lock(cloud.session_lock);
  return cloud.session;
}

bool cloud_is_connected(const Cloud& cloud) {
  std::lock_guard lock(cloud.session_lock);
  return cloud.session.connected;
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

void emit_cloud_changed(Cloud& cloud) {
  auto app = cloud.app.lock();
  if (!app) return;
  app->emit("cloud-changed", cloud_status_json(cloud_status_snapshot(cloud)));
}

void cloud_unlink_local(Cloud& cloud, std::optional<std::string> reason) {
  {
    std::lock_guard lock(cloud.account_lock);
    cloud.account.reset();
  }
  std::error_code ec;
  fs::remove(cloud.account_path, ec);
  cloud.generation.fetch_add(1);
  {
    CloudSession fresh = unlinked_session();
    fresh.voice_enabled = false;
    fresh.last_error = std::move(reason);
    std::lock_guard lock(cloud.session_lock);
    cloud.session = std::move(fresh);
  }
  if (auto app = cloud.app.lock()) {
    if (auto* state = app->state(); state && state->engine) state->engine->plan_max_secs->store(0);
  }
  emit_cloud_changed(cloud);
}

common::Result<CloudStatus> start_pairing(Cloud& cloud) {
  cloud.pair_attempt.fetch_add(1);
  // The pairing exchange with the service is not part of this build.
  return common::err("No se pudo contactar con BrivonBot: el enlace con el servicio no está disponible");
}

void cloud_link_cancel(Cloud& cloud) {
  cloud.pair_attempt.fetch_add(1);
  {
    std::lock_guard lock(cloud.session_lock);
    cloud.session.user_code.reset();
    cloud.session.verify_url.reset();
  }
  emit_cloud_changed(cloud);
}

void unlink_request(Cloud& cloud) {
  // With a linked account the service would be told here; its answer never matters.
  cloud_unlink_local(cloud);
}

common::Result<std::string> upload_clip(Cloud&, const std::string&, const engine::ClipEntry&,
                                        const std::string&) {
  // No websocket session exists in this build, so nothing can be announced.
  return common::err("sin conexión con BrivonBot");
}

void record_upload(Cloud& cloud, const std::string& file_name, const std::string& link) {
  std::lock_guard lock(cloud.uploads_lock);
  cloud.uploads[file_name] = link;
  ordered_json j = ordered_json::object();
  for (auto& [k, v] : cloud.uploads) j[k] = v;
  write_file_atomic(cloud.uploads_path, dump(j));
}

std::optional<std::string> cloud_upload_link(Cloud& cloud, const std::string& file_name) {
  std::lock_guard lock(cloud.uploads_lock);
  auto it = cloud.uploads.find(file_name);
  if (it == cloud.uploads.end()) return std::nullopt;
  return it->second;
}

}  // namespace cloud
