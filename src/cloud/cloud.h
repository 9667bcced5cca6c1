#pragma once
// The link to the BrivonBot service: the linked account, the link state the page shows,
// the uploads index (uploads.json) and the pairing attempt counter, owned by one object. This build has no
// network side yet: the program runs unlinked, pairing answers as an unreachable service
// would, and uploads fail for lack of a connection.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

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

// A saved clip as the upload needs it.
struct ClipFile {
  std::string path;
  std::string file_name;
  double seconds = 0;
};

// What the service link tells the rest of the program; never called under a link lock.
class CloudEvents {
 public:
  virtual ~CloudEvents() = default;
  virtual void cloud_changed(const CloudStatus& status) = 0;
  // The longest clip the linked plan allows (0: none); the engine keeps enough buffer for it.
  virtual void plan_limit(uint32_t max_secs) = 0;
};

class Cloud {
 public:
  // Reads account.json and uploads.json in `folder`. Never fails: missing or broken files
  // leave the program unlinked and the uploads index empty; no file is changed. `events`
  // must outlive the object.
  Cloud(const std::string& folder, CloudEvents& events);
  Cloud(const Cloud&) = delete;
  Cloud& operator=(const Cloud&) = delete;

  CloudStatus status() const;
  bool is_connected() const;

  // Forgets the account on this computer: account.json deleted, session reset, the plan limit
  // back to 0, cloud-changed.
  void cloud_unlink_local(std::optional<std::string> reason = std::nullopt);
  // Starts an account pairing; the status with the code to show, or the error text.
  common::Result<CloudStatus> start_pairing();
  // Abandons a running pairing: the poll stops, the code is cleared, cloud-changed.
  void cloud_link_cancel();
  // Unlinks at the service when an account is linked (outcome ignored), then locally.
  void unlink_request();

  // Hands a saved clip to the service; the public link, or the text to show ("too_long"
  // raw when the plan refuses the length).
  common::Result<std::string> upload_clip(const std::string& request_id, const ClipFile& clip,
                                          const std::string& source);
  // Remembers the link of an uploaded clip and rewrites uploads.json (atomically; a failure
  // to write is ignored, the entry stays in memory).
  void record_upload(const std::string& file_name, const std::string& link);
  // The link recorded for a clip file name.
  std::optional<std::string> upload_link(const std::string& file_name) const;
  std::map<std::string, std::string> uploads() const;

  // Bumped by every unlink: a session of an older generation acts on nothing.
  uint64_t generation() const { return generation_.load(); }
  // Bumped by every pairing start and cancel: an older pairing's poll gives up.
  uint64_t pair_attempts() const { return pair_attempt_.load(); }
  // The session loop records what the service said here; tests stand in for it.
  void edit_session(const std::function<void(CloudSession&)>& edit);

 private:
  void changed();

  CloudEvents& events_;
  const std::string account_path_;
  const std::string uploads_path_;

  std::mutex account_lock_;
  std::optional<LinkedAccount> account_;  // under account_lock_

  mutable std::mutex session_lock_;
  CloudSession session_;  // under session_lock_

  mutable std::mutex uploads_lock_;
  std::map<std::string, std::string> uploads_;  // clip file name -> public link, under uploads_lock_

  std::atomic<uint64_t> generation_{0};
  std::atomic<uint64_t> pair_attempt_{0};
};

// BRIVON_SERVER (read anew at every call) or the built-in address, without trailing slashes.
std::string service_base_url();

// Compact object: linked, connected, channel, premium, max_secs, user_code, verify_url,
// last_error, server, voice_enabled.
std::string cloud_status_json(const CloudStatus& status);

}  // namespace cloud
