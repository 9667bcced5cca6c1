#pragma once
// The link to the BrivonBot service: the linked account, the link state the page shows,
// the uploads index (uploads.json) and the pairing attempt counter. This build has no
// network side yet: the program runs unlinked, pairing answers as an unreachable service
// would, and uploads fail for lack of a connection.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace app { class App; }
namespace engine { struct ClipEntry; }

namespace cloud {

struct LinkedAccount {
  std::string server;
  std::string token;
  std::string channel;
};

// The link state; field order is the order of its JSON form, `hints` last (never written).
struct CloudSession {
  bool linked = false;
  bool connected = false;
  std::string channel;
  bool premium = false;
  uint32_t max_secs = 30;
  std::optional<std::string> user_code;
  std::optional<std::string> verify_url;
  std::optional<std::string> last_error;
  std::string server;
  bool voice_enabled = true;
  std::vector<std::string> hints;
};

// A copy of the whole session, taken under its lock.
using CloudStatus = CloudSession;

struct Cloud {
  std::weak_ptr<app::App> app;
  std::string account_path;
  std::string uploads_path;

  std::mutex account_lock;
  std::optional<LinkedAccount> account;  // under account_lock

  mutable std::mutex session_lock;
  CloudSession session;  // under session_lock

  std::mutex uploads_lock;
  std::map<std::string, std::string> uploads;  // clip file name -> public link, under uploads_lock

  std::atomic<uint64_t> generation{0};
  std::atomic<uint64_t> pair_attempt{0};
};

// BRIVON_SERVER (read anew at every call) or the built-in address, without trailing slashes.
std::string service_base_url();

// Reads account.json and uploads.json in `folder`. Never fails: missing or broken files
// leave the program unlinked and the uploads index empty; no file is changed.
std::shared_ptr<Cloud> cloud_load(std::shared_ptr<app::App> app, const std::string& folder);

CloudStatus cloud_status_snapshot(const Cloud& cloud);
bool cloud_is_connected(const Cloud& cloud);
// Compact object: linked, connected, channel, premium, max_secs, user_code, verify_url,
// last_error, server, voice_enabled.
std::string cloud_status_json(const CloudStatus& status);
// Sends cloud-changed with a fresh snapshot. Never call it holding session_lock.
void emit_cloud_changed(Cloud& cloud);

// Forgets the account on this computer: account.json deleted, session reset, the engine's
// plan limit back to 0, cloud-changed.
void cloud_unlink_local(Cloud& cloud, std::optional<std::string> reason = std::nullopt);

// Starts an account pairing; the status with the code to show, or the error text.
common::Result<CloudStatus> start_pairing(Cloud& cloud);
// Abandons a running pairing: the poll stops, the code is cleared, cloud-changed.
void cloud_link_cancel(Cloud& cloud);
// Unlinks at the service when an account is linked (outcome ignored), then locally.
void unlink_request(Cloud& cloud);

// Hands a saved clip to the service; the public link, or the text to show ("too_long"
// raw when the plan refuses the length).
common::Result<std::string> upload_clip(Cloud& cloud, const std::string& request_id,
                                        const engine::ClipEntry& clip, const std::string& source);
// Remembers the link of an uploaded clip and rewrites uploads.json (atomically; a failure
// to write is ignored, the entry stays in memory).
void record_upload(Cloud& cloud, const std::string& file_name, const std::string& link);
// The link recorded for a clip file name.
std::optional<std::string> cloud_upload_link(Cloud& cloud, const std::string& file_name);

}  // namespace cloud
