#pragma once
// One running instance per user: a lock file and a Unix socket (both 0600) in the private
// runtime folder. A later launch hands its working folder and arguments to the running
// instance over the socket, waits for its acknowledgement and ends.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"

namespace shell {

// Held by the primary instance for its whole life: the lock and the listening socket.
class InstanceLock {
 public:
  using Handler = std::function<void(const std::vector<std::string>& args, const std::string& cwd)>;
  virtual ~InstanceLock() = default;
  // Listening descriptor the main loop watches; accept_one() when it is readable.
  virtual int listen_fd() const = 0;
  // Accepts one pending connection, checks the peer's uid, reads one launch message, acks it
  // and calls `handler`. Connections of another user, or malformed messages, are dropped.
  // Never blocks for long (short socket time-outs).
  virtual void accept_one(const Handler& handler) = 0;
};

struct Claim {
  // Set in the primary instance; null when the launch was forwarded to a running instance
  // (the caller then exits 0).
  std::unique_ptr<InstanceLock> primary;
};

// Claims the instance for this user in `dir` (empty: platform::runtime_dir()). `args` are the
// process arguments (argv[0] included) forwarded when another instance holds the lock.
// A failure (folder or socket unusable, the running instance never answered) is an error text;
// callers usually start anyway without the service.
common::Result<Claim> claim_single_instance(const std::vector<std::string>& args,
                                            const std::string& dir = "");

// True when a connected Unix socket's peer runs under our own uid (SO_PEERCRED).
bool peer_is_same_user(int fd);

// The launch message: u32 length (host order) + cwd '\0' arg '\0' …; parse returns false on a
// malformed body.
std::string encode_launch(const std::string& cwd, const std::vector<std::string>& args);
bool decode_launch(const std::string& body, std::string& cwd, std::vector<std::string>& args);

}  // namespace shell
