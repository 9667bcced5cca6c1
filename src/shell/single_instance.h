#pragma once
// One running instance per user: a lock file and a Unix socket (both 0600) in the private
// runtime folder. Whoever holds the lock is the instance; a later launch hands its working
// folder and arguments to it over the socket, waits for its acknowledgement and ends. A launch
// that finds the lock held but cannot reach its holder (stopped, hung) ends as well: it never
// becomes a second instance. A launch that reaches an instance on its way out waits for it to
// end and then becomes the instance itself.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"

namespace shell {

// Held by the primary instance for its whole life: the lock, the listening socket and the
// thread that reads later launches' messages.
class InstanceLock {
 public:
  using Handler = std::function<void(const std::vector<std::string>& args, const std::string& cwd)>;
  virtual ~InstanceLock() = default;  // stops and joins the reading thread
  // Descriptor the main loop watches: readable once launches have arrived; accept_one() then.
  virtual int listen_fd() const = 0;
  // Hands every launch received so far to `handler`, oldest first, and returns at once when
  // there is none. The messages were read, checked (peer uid, form) and acknowledged by the
  // lock's own thread, each connection within one overall deadline, so a client that stalls
  // or trickles bytes never holds the caller.
  virtual void accept_one(const Handler& handler) = 0;
  // The instance has begun to end: later launches are told so instead of being taken, and
  // they wait for the lock. Any thread.
  virtual void ending() = 0;
};

enum class InstanceRole {
  primary,      // this launch holds the lock: it is the instance
  forwarded,    // the running instance took this launch's arguments: end (code 0)
  unreachable,  // another process holds the lock but never answered: end, start nothing
};

struct Claim {
  InstanceRole role = InstanceRole::primary;
  // Set when role is primary.
  std::unique_ptr<InstanceLock> primary;
  // unreachable: why the running instance could not be reached. primary: why later launches
  // will not reach this one (its socket could not be set up; the lock is held all the same).
  std::string problem;
};

// Claims the instance for this user in `dir` (empty: platform::runtime_dir()). `args` are the
// process arguments (argv[0] included) forwarded when another instance holds the lock; the
// hand-off has one overall deadline; when the holder is ending, the launch waits for the lock
// (up to about half a minute, with a word on the standard error stream). An error means the lock itself could not be used (folder
// unusable, lock file not ours).
common::Result<Claim> claim_single_instance(const std::vector<std::string>& args,
                                            const std::string& dir = "");

// True when a connected Unix socket's peer runs under our own uid (SO_PEERCRED).
bool peer_is_same_user(int fd);

// The launch message: u32 length (host order) + cwd '\0' arg '\0' …; parse returns false on a
// malformed body.
std::string encode_launch(const std::string& cwd, const std::vector<std::string>& args);
bool decode_launch(const std::string& body, std::string& cwd, std::vector<std::string>& args);

}  // namespace shell
