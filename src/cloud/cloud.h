#pragma once
// The link to the BrivonBot service, owned by one object: the linked account (account.json,
// its token sealed), the link state the page shows, the uploads index (uploads.json), pairing
// by device code, and the connection thread that keeps a websocket session with the service
// while an account is linked. Every thread it starts is stopped and joined by its destructor.
//
// Locks: account_lock_, session_lock_, outgoing_lock_, pending_lock_ and uploads_lock_ are each
// held for a copy or an update only, never two at once and never while an event goes out. The
// one exception is unlink_request, which holds account_lock_ across its request to the service
// (bounded by the request time-out), so that nothing connects with a token being withdrawn.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "cloud/account_file.h"
#include "cloud/link_address.h"
#include "common/result.h"
#include "common/thread_set.h"
#include "platform/token_protector.h"

namespace cloud {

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
  std::string path;                // the MP4 file sent
  std::string file_name;           // the key of the uploads index
  uint64_t size_bytes = 0;         // announced, and sent as Content-Length
  std::optional<double> duration;  // measured; announced in place of `seconds` when known
  uint32_t seconds = 0;            // the nominal length
};

// What the status message reports of the recording.
struct RecordingState {
  bool running = false;
  uint32_t buffered_secs = 0;
};

class Cloud;

// A clip that the service asked for on behalf of the chat.
struct ClipRequest {
  std::string id;
  std::string by;
  std::string platform;
  uint32_t secs = 30;
  // The link that relayed it; it outlives the request's thread.
  Cloud* cloud = nullptr;
};

// Replies of the service, handed to the request that waits under their id.
struct UploadReply {
  std::string url;
  std::string public_url;
};
struct VoiceResultReply {
  nlohmann::json message;
};
struct ErrorReply {
  std::string reason;
};
using PendingReply = std::variant<UploadReply, VoiceResultReply, ErrorReply>;

// What the service link tells and asks the rest of the program; never called under a link lock.
class CloudEvents {
 public:
  virtual ~CloudEvents() = default;
  virtual void cloud_changed(const CloudStatus& status) = 0;
  // The longest clip the linked plan allows (0: none); the engine keeps enough buffer for it.
  virtual void plan_limit(uint32_t max_secs) = 0;
  // The recording as the status message reports it.
  virtual RecordingState recording_state() = 0;
  // The pairing page, in the user's browser (http and https addresses only).
  virtual void open_in_browser(const std::string& url) = 0;
  // A pairing was confirmed in the browser: the program comes forward.
  virtual void show_main_window() = 0;
  // A clip asked for in the chat, on a thread of its own that the link owns (at most
  // kMaxChatClips at once). Without a chat clip flow the request goes unanswered.
  virtual void clip_requested(const ClipRequest&) {}
};

// Chat clip requests handled at once; one beyond is refused with "clipFailed" (cut_failed)
// at once, so that a flood in the chat cannot pile up threads and cuts.
inline constexpr size_t kMaxChatClips = 4;

// How long a request waits for the service's reply.
inline constexpr std::chrono::seconds kUploadReplyWait{30};
inline constexpr std::chrono::seconds kVoiceReplyWait{20};

// The texts of the service link's request failures.
inline constexpr const char* kNoConnection = "sin conexión con BrivonBot";
// Begins the text of a PUT that failed; the cause follows in parentheses.
inline constexpr const char* kPutFailed = "la subida falló (";
inline constexpr const char* kNoAnswer = "BrivonBot no respondió";
inline constexpr const char* kUnexpectedReply = "respuesta inesperada";

// The text shown for an error code of the service ("busy", "too_big", ...); an unknown code as
// it is.
std::string upload_error_text(const std::string& code);

struct CloudOptions {
  std::string version;  // sent in every status message
  // Seals the token in account.json; none: the current user's, keyed in the local data folder.
  std::shared_ptr<platform::TokenProtector> protector;
};

namespace detail {
class Connection;
}

class Cloud {
 public:
  // Reads account.json and uploads.json in `folder`. Never fails: missing or broken files leave
  // the program unlinked and the uploads index empty; only an account in the older plain-token
  // form is rewritten (sealed). Starts no thread. `events` must outlive the object.
  Cloud(const std::string& folder, CloudEvents& events, CloudOptions options = {});
  ~Cloud();  // ends the connection, pairing and chat request threads and joins them
  Cloud(const Cloud&) = delete;
  Cloud& operator=(const Cloud&) = delete;

  // Starts the connection thread (once; later calls do nothing).
  void start();
  // The beginning of the end: the session stops, and requests that wait for the service or
  // upload (here or on other subsystems' threads) give up within a moment. The destructor
  // does it too; the program calls it before it ends the subsystems that use the link.
  void close();

  CloudStatus status() const;
  bool is_connected() const;

  // Forgets the account on this computer: account.json deleted, session reset, the plan limit
  // back to 0, cloud-changed; a running session ends.
  void cloud_unlink_local(std::optional<std::string> reason = std::nullopt);
  // Starts an account pairing; the status with the code to show, or the error text.
  common::Result<CloudStatus> start_pairing();
  // Abandons a running pairing: the poll stops at its next check, the code is cleared.
  void cloud_link_cancel();
  // Unlinks at the service when an account is linked (outcome ignored), then locally.
  void unlink_request();

  // Queues one message for the current session; false when none runs.
  bool cloud_send(const nlohmann::json& message);
  // Registers a request that waits for the service's reply under `id` (an older registration
  // with the same id is dropped). Register before sending, then wait on the future.
  std::future<PendingReply> expect_reply(const std::string& id);
  // Withdraws a registration (a send that failed, a requester that gave up).
  void forget_reply(const std::string& id);

  // Hands a saved clip to the service: "clipReady", up to 30 s for the upload address, one PUT
  // streamed from the file, "uploadDone". The public link, or the text to show ("too_long" raw
  // when the plan refuses the length). Blocks for as long as the transfer runs.
  common::Result<std::string> upload_clip(const std::string& request_id, const ClipFile& clip,
                                          const std::string& source);
  // Sends a spoken command's transcript as a "voice" request and waits up to 20 s: the whole
  // "voiceResult" object, or the text of why there is none.
  common::Result<nlohmann::json> send_voice_command(const std::string& text, const std::string& language);
  // Remembers the link of an uploaded clip and rewrites uploads.json (atomically; a failure
  // to write is logged, the entry stays in memory).
  void record_upload(const std::string& file_name, const std::string& link);
  // The link recorded for a clip file name.
  std::optional<std::string> upload_link(const std::string& file_name) const;
  std::map<std::string, std::string> uploads() const;

  // Bumped by every change of the linked account: a session of an older generation ends.
  uint64_t generation() const { return generation_.load(); }
  // Bumped by every pairing start and cancel: an older pairing's poll gives up.
  uint64_t pair_attempts() const { return pair_attempt_.load(); }
  // For tests: edits the link state as the session would.
  void edit_session(const std::function<void(CloudSession&)>& edit);

 private:
  friend class detail::Connection;

  struct PairingAttempt {
    std::string base;
    std::string device_code;
    uint64_t expires_in = 600;
    uint64_t number = 0;
    uint64_t interval = 3;
  };
  // The sending end of one session's outgoing queue.
  struct OutgoingQueue {
    std::mutex lock;
    std::deque<std::string> texts;  // under lock
    bool open = true;               // under lock; false once the session has ended
  };

  void pairing_poll_loop(PairingAttempt attempt);
  void pairing_confirmed(const PairingAttempt& attempt, const nlohmann::json& answer);
  // One JSON POST of the link; the parsed answer or the failure's description.
  common::Result<std::string> post_json(const std::string& url, const std::string& body,
                                        const std::string& bearer = {});
  // Sleeps, waking early only when the object is ending; false then.
  bool sleep_unless_closing(std::chrono::seconds duration);

  // The account changed: one more generation, and the connection thread wakes.
  void account_changed();
  void wake_connection();
  void deliver_reply(const std::string& id, PendingReply reply);
  void init_reply_waits();
  // Waits for the reply registered under `id` until `limit` has passed (or the object ends);
  // nothing then, and the registration is withdrawn.
  std::optional<PendingReply> await_reply(const std::string& id, std::future<PendingReply>& reply,
                                          std::chrono::milliseconds limit);
  // The PUT of an upload; nothing when it succeeded, else the client's description.
  std::optional<std::string> put_clip_file(const std::string& url, int fd, uint64_t size);
  void emit_cloud_changed();
  // The link's folder (created 0700 when missing: a fresh profile has none until the first
  // save of the settings), then the file written atomically.
  common::Status write_link_file(const std::string& path, const std::string& text);

  CloudEvents& events_;
  const std::string folder_;
  const std::string account_path_;
  const std::string uploads_path_;
  const std::string version_;
  std::shared_ptr<platform::TokenProtector> protector_;

  std::mutex account_lock_;
  std::optional<LinkedAccount> account_;  // under account_lock_

  mutable std::mutex session_lock_;
  CloudSession session_;  // under session_lock_

  std::mutex outgoing_lock_;
  std::shared_ptr<OutgoingQueue> outgoing_;  // under outgoing_lock_

  std::mutex pending_lock_;
  std::map<std::string, std::promise<PendingReply>> pending_;  // under pending_lock_

  mutable std::mutex uploads_lock_;
  std::map<std::string, std::string> uploads_;  // clip file name -> public link, under uploads_lock_

  std::chrono::milliseconds upload_wait_{kUploadReplyWait};
  std::chrono::milliseconds voice_wait_{kVoiceReplyWait};

  std::atomic<uint64_t> generation_{0};
  std::atomic<uint64_t> pair_attempt_{0};

  // The end of the object: sleeps and requests stop, the connection's I/O stops.
  std::atomic<bool> closing_{false};
  std::mutex closing_lock_;
  std::condition_variable closing_cv_;
  // How other threads reach the connection thread's I/O; set while it runs.
  std::mutex wake_lock_;
  std::function<void()> wake_;     // under wake_lock_
  std::function<void()> stop_io_;  // under wake_lock_

  std::thread connection_;  // started by start(), joined by the destructor
  common::ThreadSet pairing_threads_;
  common::ThreadSet clip_threads_;
};

// Compact object: linked, connected, channel, premium, max_secs, user_code, verify_url,
// last_error, server, voice_enabled.
std::string cloud_status_json(const CloudStatus& status);

// The wait before the next connection attempt after one of `previous` seconds: doubled, at
// most 30.
inline uint32_t next_backoff(uint32_t previous) { return previous >= 15 ? 30 : previous * 2; }

}  // namespace cloud
