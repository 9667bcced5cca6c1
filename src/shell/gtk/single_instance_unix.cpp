// Single instance on Linux: flock on a 0600 lock file, then a 0600 Unix socket beside it, both
// in the private runtime folder. Abstract sockets are not used: any user could connect to them.
//
// The primary reads later launches on a thread of its own with non-blocking sockets, several
// at once, each within one overall deadline; the main loop only picks up finished messages.
// A launch that finds the lock held forwards within one overall deadline too, and otherwise
// ends: the lock, not the hand-off, decides which process records.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/paths.h"
#include "platform/unique_fd.h"
#include "shell/single_instance.h"

namespace shell {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kLockName = "brivonclips.lock";
constexpr const char* kSocketName = "brivonclips.sock";
constexpr uint32_t kMaxMessage = 1 << 20;
// A launch message is a few hundred bytes written at once: a connection that has not delivered
// all of it by then is dropped.
constexpr auto kClientDeadline = 2s;
// More same-user connections than this at once are refused until some finish.
constexpr size_t kMaxClients = 16;
// The whole hand-off of a later launch: connect (the primary may be between its lock and its
// listen), send, acknowledgement. The primary answers from its reading thread, not its busy
// main loop, so only a stopped or hung primary runs into it.
constexpr auto kForwardDeadline = 5s;
// How long a launch waits for an ending instance to let go of the lock. Its exit is bounded by a
// few seconds (the link gives up its requests at once); this leaves room for a loaded machine.
constexpr auto kEndingWait = 30s;
// Acknowledgements: the launch was taken, or the instance is ending and takes no launch.
constexpr char kAckTaken = 1;
constexpr char kAckEnding = 2;

using Fd = platform::UniqueFd;

int millis_until(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000)) + 1;
}

// Waits for `events` on fd until the deadline; false when it passed (or poll failed).
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    int left = millis_until(deadline);
    if (left == 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n > 0) return true;
  }
}

bool make_address(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

void signal_event(int fd) {
  uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

void drain_event(int fd) {
  uint64_t count = 0;
  (void)!::read(fd, &count, sizeof count);
}

// One connection being read by the primary: the 4-byte length, then the body.
struct Client {
  Fd fd;
  Clock::time_point deadline;
  std::string data;
  size_t expected = sizeof(uint32_t);
};

struct Launch {
  std::vector<std::string> args;
  std::string cwd;
};

class UnixInstanceLock : public InstanceLock {
 public:
  UnixInstanceLock(Fd lock, Fd listener, std::string socket_path)
      : lock_(std::move(lock)),
        listener_(std::move(listener)),
        socket_path_(std::move(socket_path)),
        ready_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (listener_ && ready_ && stop_) reader_ = std::thread([this] { serve(); });
  }
  ~UnixInstanceLock() override {
    if (reader_.joinable()) {
      signal_event(stop_.get());
      reader_.join();
    }
    // Remove the socket while the lock is still held, so no later primary's socket is removed.
    if (listener_) ::unlink(socket_path_.c_str());
  }

  bool ready() const { return bool(ready_); }

  int listen_fd() const override { return ready_.get(); }

  void accept_one(const Handler& handler) override {
    // Drained before the queue is taken: a launch queued meanwhile signals again.
    drain_event(ready_.get());
    std::deque<Launch> launches;
    {
      std::lock_guard l(queue_lock_);
      launches.swap(queue_);
    }
    for (const Launch& launch : launches) handler(launch.args, launch.cwd);
  }

  void ending() override { ending_.store(true); }

 private:
  void serve() {
    std::vector<Client> clients;
    for (;;) {
      std::vector<pollfd> fds{{stop_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
      auto next_deadline = Clock::time_point::max();
      for (const Client& c : clients) {
        fds.push_back({c.fd.get(), POLLIN, 0});
        next_deadline = std::min(next_deadline, c.deadline);
      }
      int timeout = clients.empty() ? -1 : millis_until(next_deadline);
      int n = ::poll(fds.data(), fds.size(), timeout);
      if (n < 0 && errno != EINTR) return;
      if (n > 0 && fds[0].revents) return;

      const auto now = Clock::now();
      std::vector<Client> still;
      for (size_t i = 0; i < clients.size(); ++i) {
        Client& c = clients[i];
        bool open = true;
        if (n > 0 && fds[2 + i].revents) open = read_from(c);
        if (open && now >= c.deadline) open = false;  // stalled or trickling: dropped
        if (open) still.push_back(std::move(c));
      }
      clients.swap(still);
      if (n > 0 && fds[1].revents) accept_pending(clients);
    }
  }

  void accept_pending(std::vector<Client>& clients) {
    for (;;) {
      Fd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!client) return;
      if (!peer_is_same_user(client.get())) continue;  // another user's process: never trusted
      if (clients.size() >= kMaxClients) continue;
      clients.push_back(Client{std::move(client), Clock::now() + kClientDeadline, {}, sizeof(uint32_t)});
    }
  }

  // Reads what has arrived; false once the connection is finished with (served or dropped).
  bool read_from(Client& c) {
    char buf[16384];
    for (;;) {
      size_t want = std::min(sizeof buf, c.expected - c.data.size());
      ssize_t r = ::recv(c.fd.get(), buf, want, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (r <= 0) return false;
      c.data.append(buf, static_cast<size_t>(r));
      if (c.data.size() < c.expected) continue;
      if (c.expected == sizeof(uint32_t)) {
        uint32_t len = 0;
        std::memcpy(&len, c.data.data(), sizeof len);
        if (len == 0 || len > kMaxMessage) return false;
        c.expected += len;
        continue;
      }
      Launch launch;
      if (!decode_launch(c.data.substr(sizeof(uint32_t)), launch.cwd, launch.args)) return false;
      // The launch is ours once acknowledged; its sender then ends. An ending instance would
      // take it only to drop it: its sender waits for the lock instead.
      const bool taken = !ending_.load();
      const char ack = taken ? kAckTaken : kAckEnding;
      if (::send(c.fd.get(), &ack, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1 || !taken) return false;
      {
        std::lock_guard l(queue_lock_);
        queue_.push_back(std::move(launch));
      }
      signal_event(ready_.get());
      return false;
    }
  }

  // Declared first, released last: the socket is removed while the lock is held.
  Fd lock_;
  Fd listener_;
  std::string socket_path_;
  Fd ready_;  // eventfd: launches queued for the main loop
  Fd stop_;   // eventfd: the reading thread ends
  std::mutex queue_lock_;
  std::deque<Launch> queue_;  // under queue_lock_
  std::atomic<bool> ending_{false};
  std::thread reader_;
};

std::string current_dir() {
  std::string buf(4096, '\0');
  if (!::getcwd(buf.data(), buf.size())) return "";
  buf.resize(std::strlen(buf.c_str()));
  return buf;
}

Claim unreachable(std::string why) {
  Claim c;
  c.role = InstanceRole::unreachable;
  c.problem = std::move(why);
  return c;
}

// What a launch learns from the holder of the lock: a claim to return, or that the holder is
// ending (it said so, or its lock came free while we tried to reach it).
struct Forwarded {
  Claim claim;
  bool holder_ending = false;
};

// Takes the lock when nobody holds it any more; false while somebody does.
bool take_lock_if_free(int lock_fd) { return ::flock(lock_fd, LOCK_EX | LOCK_NB) == 0; }

Forwarded forward_launch(const std::string& socket_path, const std::vector<std::string>& args, int lock_fd) {
  const auto deadline = Clock::now() + kForwardDeadline;
  sockaddr_un addr;
  if (!make_address(socket_path, addr))
    return Forwarded{unreachable("ruta de socket demasiado larga: " + socket_path)};
  // The primary may hold the lock but not be listening yet: retry until the deadline.
  Fd fd;
  for (;;) {
    fd = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return Forwarded{unreachable("socket: " + platform::os_error_text(errno))};
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    fd = Fd();
    // An ending holder removes its socket before it lets go of the lock.
    if (take_lock_if_free(lock_fd)) return Forwarded{{}, true};
    if (Clock::now() >= deadline)
      return Forwarded{unreachable("la instancia en marcha no acepta la conexión")};
    std::this_thread::sleep_for(20ms);
  }
  if (!peer_is_same_user(fd.get()))
    return Forwarded{unreachable("la instancia en marcha es de otro usuario")};

  const std::string message = encode_launch(current_dir(), args);
  size_t sent = 0;
  while (sent < message.size()) {
    ssize_t r = ::send(fd.get(), message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (r > 0) {
      sent += static_cast<size_t>(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_for(fd.get(), POLLOUT, deadline))
        return Forwarded{unreachable("la instancia en marcha no responde")};
    } else {
      return Forwarded{unreachable("la instancia en marcha cortó la conexión")};
    }
  }
  for (;;) {
    char ack = 0;
    ssize_t r = ::recv(fd.get(), &ack, 1, 0);
    if (r == 1 && ack == kAckTaken) return Forwarded{Claim{InstanceRole::forwarded, nullptr, ""}};
    // Closed without a word: the holder's listener went, as it does on the way out.
    if ((r == 1 && ack == kAckEnding) || r == 0) return Forwarded{{}, true};
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_for(fd.get(), POLLIN, deadline))
        return Forwarded{unreachable("la instancia en marcha no responde")};
      continue;
    }
    return Forwarded{unreachable("la instancia en marcha no confirmó el arranque")};
  }
}

}  // namespace

bool peer_is_same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  return cred.uid == ::geteuid();
}

common::Result<Claim> claim_single_instance(const std::vector<std::string>& args, const std::string& dir_in) {
  std::string dir = dir_in;
  if (dir.empty()) {
    auto runtime = platform::runtime_dir();
    if (!runtime) return common::err(runtime.error());
    dir = runtime.value();
  }
  const std::string lock_path = dir + "/" + kLockName;
  const std::string socket_path = dir + "/" + kSocketName;

  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return common::err("no se pudo abrir " + lock_path + ": " + platform::os_error_text(errno));
  struct stat st {};
  if (::fstat(lock.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return common::err("el cerrojo " + lock_path + " no es de este usuario");
  }
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return common::err("flock: " + platform::os_error_text(errno));
    Forwarded forwarded = forward_launch(socket_path, args, lock.get());
    if (!forwarded.holder_ending) return std::move(forwarded.claim);
    // The instance is on its way out: this launch takes its place once it has gone.
    if (!take_lock_if_free(lock.get())) {
      std::fprintf(stderr, "BrivonClips se está cerrando; se abrirá en cuanto termine.\n");
      const auto give_up = Clock::now() + kEndingWait;
      for (;;) {
        std::this_thread::sleep_for(50ms);
        if (take_lock_if_free(lock.get())) break;
        if (Clock::now() >= give_up) return unreachable("la instancia anterior no terminó de cerrarse");
      }
    }
  }

  // We are the primary, whatever happens to the socket below. A socket left by a killed
  // primary is stale: nobody holds the lock.
  Claim claim;
  auto without_socket = [&](std::string why) {
    claim.primary = std::make_unique<UnixInstanceLock>(std::move(lock), Fd(), socket_path);
    claim.problem = std::move(why);
    return std::move(claim);
  };
  ::unlink(socket_path.c_str());
  sockaddr_un addr;
  if (!make_address(socket_path, addr))
    return without_socket("ruta de socket demasiado larga: " + socket_path);
  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener) return without_socket("socket: " + platform::os_error_text(errno));
  mode_t old_mask = ::umask(0177);
  int bound = ::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int bind_errno = errno;
  ::umask(old_mask);
  if (bound != 0) return without_socket("bind " + socket_path + ": " + platform::os_error_text(bind_errno));
  if (::listen(listener.get(), 16) != 0) {
    int listen_errno = errno;
    ::unlink(socket_path.c_str());
    return without_socket("listen: " + platform::os_error_text(listen_errno));
  }
  auto primary = std::make_unique<UnixInstanceLock>(std::move(lock), std::move(listener), socket_path);
  if (!primary->ready()) claim.problem = "eventfd: " + platform::os_error_text(errno);
  claim.primary = std::move(primary);
  return claim;
}

}  // namespace shell
