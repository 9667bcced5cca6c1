// The link object: loading its two files, the link state and its JSON form, the local unlink,
// the outgoing queue and the replies waiting by id, the uploads index, and the end of it all.
#include "cloud/cloud.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cloud/cloud_files.h"
#include "cloud/protocol.h"
#include "diag/log.h"
#include "platform/atomic_file.h"
#include "platform/paths.h"
#include "platform/read_file.h"

namespace cloud {
namespace {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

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

// uploads.json grows by one entry per uploaded clip and is never trimmed: room for many
// thousands. It may be a link to a regular file (kept in a dotfiles folder), read through.
common::Result<std::optional<std::string>> read_uploads_bytes(const std::string& path) {
  platform::ReadOptions options;
  options.max_bytes = 16u << 20;
  options.follow_links = true;
  return platform::read_file(path, options);
}

using UploadsIndex = std::map<std::string, std::string>;

// The index; empty when there is no file; the reason when one stands there and does not read.
common::Result<UploadsIndex> read_uploads(const std::string& path) {
  auto bytes = read_uploads_bytes(path);
  if (!bytes) return common::err(bytes.error());
  UploadsIndex out;
  if (!bytes.value()) return out;
  auto doc = parse_object(*bytes.value());
  if (!doc) return common::err("no es un objeto JSON válido");
  for (auto& [k, v] : doc->items()) {
    if (!v.is_string()) return common::err("el enlace de " + k + " no es un texto");
    out[k] = v.get<std::string>();  // a repeated name: nlohmann keeps the later value
  }
  return out;
}

// Before an index that does not read is rewritten with what this run knows, it is kept as
// uploads.json.bad: the links in it are the user's, and only that copy keeps them. A copy of
// the bytes when they can be read, else the thing itself moved aside (a link as a link, never
// followed). Nothing stands there, or a folder: nothing to keep.
common::Status keep_unreadable_uploads(const std::string& path) {
  std::error_code ec;
  const auto type = fs::symlink_status(path, ec).type();
  if (ec || type == fs::file_type::not_found || type == fs::file_type::directory) return {};
  auto read = read_uploads(path);
  if (read) return {};
  const std::string bad = path + ".bad";
  auto bytes = read_uploads_bytes(path);
  common::Status kept;
  if (bytes && bytes.value())
    kept = platform::write_file_atomic(bad, *bytes.value(), 0600);
  else if (::rename(path.c_str(), bad.c_str()) != 0)
    kept = common::err(platform::os_error_text(errno));
  if (!kept) return common::err("no se pudo apartar como uploads.json.bad (" + kept.error() + ")");
  diag::log_line("[cloud] " + path + " no se podía leer (" + read.error() +
                 "): se guarda una copia en uploads.json.bad antes de escribirlo");
  return {};
}

ordered_json optional_text(const std::optional<std::string>& s) {
  return s ? ordered_json(*s) : ordered_json(nullptr);
}

std::string dump(const ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::shared_ptr<platform::TokenProtector> user_protector() {
  auto dir = platform::local_data_dir();
  return platform::make_token_protector(dir ? dir.value() : std::string());
}

}  // namespace

bool has_duplicate_keys(const std::string& text) {
  DuplicateKeyCheck check;
  nlohmann::json::sax_parse(text, &check, nlohmann::json::input_format_t::json, false);
  return check.duplicate;
}

std::optional<nlohmann::json> parse_object(const std::string& text) {
  // nlohmann silently skips a leading byte-order mark; our files must not start with one.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) return std::nullopt;
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

// The service link's files are the user's alone, and a crash or a full disk never cuts them.
common::Status write_file_atomic(const std::string& path, const std::string& text) {
  return platform::write_file_atomic(path, text, 0600);
}

Cloud::Cloud(const std::string& folder, CloudEvents& events, CloudOptions options)
    : events_(events),
      folder_(folder),
      account_path_((fs::path(folder) / "account.json").string()),
      uploads_path_((fs::path(folder) / "uploads.json").string()),
      version_(std::move(options.version)),
      protector_(options.protector ? std::move(options.protector) : user_protector()) {
  if (auto read = read_account_file(account_path_, *protector_)) {
    // The older plain form is sealed at once; a failed rewrite leaves it for the next start.
    if (read->plain_token) (void)save_account_file(account_path_, read->account, *protector_);
    account_ = std::move(read->account);
  }
  if (auto uploads = read_uploads(uploads_path_))
    uploads_ = std::move(uploads.value());
  else
    diag::log_line(
        "[cloud] no se pudo leer " + uploads_path_ + " (" + uploads.error() +
        "): los clips no muestran sus enlaces, y se guarda aparte como uploads.json.bad antes de escribirlo");
  init_reply_waits();
  if (account_) {
    session_.linked = true;
    session_.channel = account_->channel;
    session_.server = account_->server;
  } else {
    session_.server = service_base_url();
  }
}

void Cloud::close() {
  {
    std::lock_guard lock(closing_lock_);
    closing_.store(true);
  }
  closing_cv_.notify_all();
  std::lock_guard lock(wake_lock_);
  if (stop_io_) stop_io_();
}

Cloud::~Cloud() {
  close();
  if (connection_.joinable()) connection_.join();
  pairing_threads_.join_all();
  clip_threads_.join_all();
}

bool Cloud::sleep_unless_closing(std::chrono::seconds duration) {
  std::unique_lock lock(closing_lock_);
  return !closing_cv_.wait_for(lock, duration, [this] { return closing_.load(); });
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

void Cloud::emit_cloud_changed() { events_.cloud_changed(status()); }

void Cloud::wake_connection() {
  std::lock_guard lock(wake_lock_);
  if (wake_) wake_();
}

void Cloud::account_changed() {
  generation_.fetch_add(1);
  wake_connection();
}

void Cloud::cloud_unlink_local(std::optional<std::string> reason) {
  {
    std::lock_guard lock(account_lock_);
    account_.reset();
  }
  std::error_code ec;
  fs::remove(account_path_, ec);
  account_changed();
  {
    CloudSession fresh;
    fresh.server = service_base_url();
    fresh.voice_enabled = false;
    fresh.last_error = std::move(reason);
    std::lock_guard lock(session_lock_);
    session_ = std::move(fresh);
  }
  events_.plan_limit(0);
  emit_cloud_changed();
}

bool Cloud::cloud_send(const nlohmann::json& message) {
  const std::string text = message_text(message);
  {
    std::lock_guard lock(outgoing_lock_);
    if (!outgoing_) return false;
    std::lock_guard queue_lock(outgoing_->lock);
    if (!outgoing_->open) return false;
    outgoing_->texts.push_back(text);
  }
  wake_connection();
  return true;
}

std::future<PendingReply> Cloud::expect_reply(const std::string& id) {
  std::promise<PendingReply> promise;
  auto future = promise.get_future();
  std::lock_guard lock(pending_lock_);
  pending_[id] = std::move(promise);
  return future;
}

void Cloud::forget_reply(const std::string& id) {
  std::lock_guard lock(pending_lock_);
  pending_.erase(id);
}

void Cloud::deliver_reply(const std::string& id, PendingReply reply) {
  std::lock_guard lock(pending_lock_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  it->second.set_value(std::move(reply));
  pending_.erase(it);
}

// Written while the lock is held, so writes never interleave; atomically, so a crash or a full
// disk leaves the previous index whole.
void Cloud::record_upload(const std::string& file_name, const std::string& link) {
  std::lock_guard lock(uploads_lock_);
  uploads_[file_name] = link;
  ordered_json j = ordered_json::object();
  for (auto& [k, v] : uploads_) j[k] = v;
  if (auto written = write_link_file(uploads_path_, dump(j)); !written)
    diag::log_line("[cloud] no se pudo guardar uploads.json: " + written.error());
}

// Only the uploads index is written here: a link to a regular file is written through and
// stays. account.json never comes here and is never written through a link.
common::Status Cloud::write_link_file(const std::string& path, const std::string& text) {
  if (auto made = platform::make_private_dir(folder_); !made) return made;
  if (auto kept = keep_unreadable_uploads(path); !kept) return kept;
  return platform::write_file_atomic_through_link(path, text, 0600);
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
