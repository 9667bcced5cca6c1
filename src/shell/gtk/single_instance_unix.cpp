// Single instance on Linux: flock on a 0600 lock file, then a 0600 Unix socket beside it, both
// in the private runtime folder. Abstract sockets are not used: any user could connect to them.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/paths.h"
#include "platform/unique_fd.h"
#include "shell/single_instance.h"

namespace shell {

namespace {

using platform::UniqueFd;

constexpr const char* kLockName = "brivonclips.lock";
constexpr const char* kSocketName = "brivonclips.sock";
constexpr uint32_t kMaxMessage = 1 << 20;

bool set_timeouts(int fd, std::chrono::milliseconds limit) {
  timeval tv{static_cast<time_t>(limit.count() / 1000),
             static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
  return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
         setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

bool read_all(int fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool write_all(int fd, const void* buf, size_t n) {
  auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool make_address(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

class UnixInstanceLock : public InstanceLock {
 public:
  UnixInstanceLock(UniqueFd lock, UniqueFd listener, std::string socket_path)
      : lock_(std::move(lock)), listener_(std::move(listener)), socket_path_(std::move(socket_path)) {}
  ~UnixInstanceLock() override {
    // Remove the socket while the lock is still held, so no later primary's socket is removed.
    ::unlink(socket_path_.c_str());
  }

  int listen_fd() const override { return listener_.get(); }

  void accept_one(const Handler& handler) override {
    UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) return;
    if (!peer_is_same_user(client.get())) return;  // another user's process: never trusted
    if (!set_timeouts(client.get(), std::chrono::milliseconds(2000))) return;
    uint32_t len = 0;
    if (!read_all(client.get(), &len, sizeof len) || len == 0 || len > kMaxMessage) return;
    std::string body(len, '\0');
    if (!read_all(client.get(), body.data(), len)) return;
    std::string cwd;
    std::vector<std::string> args;
    if (!decode_launch(body, cwd, args)) return;
    const char ack = 1;
    write_all(client.get(), &ack, 1);
    client.reset();
    handler(args, cwd);
  }

 private:
  UniqueFd lock_;
  UniqueFd listener_;
  std::string socket_path_;
};

std::string current_dir() {
  std::string buf(4096, '\0');
  if (!::getcwd(buf.data(), buf.size())) return "";
  buf.resize(std::strlen(buf.c_str()));
  return buf;
}

common::Result<Claim> forward_launch(const std::string& socket_path, const std::vector<std::string>& args) {
  sockaddr_un addr;
  if (!make_address(socket_path, addr)) return common::err("ruta de socket demasiado larga: " + socket_path);
  // The primary may hold the lock but not be listening yet: retry for about a second.
  UniqueFd fd;
  for (int attempt = 0; attempt < 50; ++attempt) {
    fd.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return common::err("socket: " + platform::os_error_text(errno));
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    fd.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!fd) return common::err("la instancia en marcha no responde");
  if (!peer_is_same_user(fd.get())) return common::err("la instancia en marcha es de otro usuario");
  // The running instance answers from its main loop, which may be busy starting up.
  if (!set_timeouts(fd.get(), std::chrono::milliseconds(10000)))
    return common::err("socket: " + platform::os_error_text(errno));
  std::string message = encode_launch(current_dir(), args);
  char ack = 0;
  if (!write_all(fd.get(), message.data(), message.size()) || !read_all(fd.get(), &ack, 1) || ack != 1) {
    return common::err("la instancia en marcha no confirmó el arranque");
  }
  return Claim{};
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

  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return common::err("no se pudo abrir " + lock_path + ": " + platform::os_error_text(errno));
  struct stat st {};
  if (::fstat(lock.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return common::err("el cerrojo " + lock_path + " no es de este usuario");
  }
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return common::err("flock: " + platform::os_error_text(errno));
    return forward_launch(socket_path, args);
  }

  // We are the primary. A socket left by a killed primary is stale: nobody holds the lock.
  ::unlink(socket_path.c_str());
  sockaddr_un addr;
  if (!make_address(socket_path, addr)) return common::err("ruta de socket demasiado larga: " + socket_path);
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener) return common::err("socket: " + platform::os_error_text(errno));
  mode_t old_mask = ::umask(0177);
  int bound = ::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int bind_errno = errno;
  ::umask(old_mask);
  if (bound != 0) return common::err("bind " + socket_path + ": " + platform::os_error_text(bind_errno));
  if (::listen(listener.get(), 16) != 0) return common::err("listen: " + platform::os_error_text(errno));
  return Claim{std::make_unique<UnixInstanceLock>(std::move(lock), std::move(listener), socket_path)};
}

}  // namespace shell
