// Detached programs: a double fork, so that the program is reparented at once and never our
// child, with setsid in between. Unlike platform::spawn there is no PR_SET_PDEATHSIG (a fork
// clears it, and nothing sets it again), so the program lives on when we end.
#include "platform/detached.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/paths.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace platform {
namespace {

// The status descriptor in the last child: a fixed number, closed by a successful exec.
constexpr int kStatusFd = 3;

[[noreturn]] void report_and_exit(int status_fd, int err) {
  (void)!::write(status_fd, &err, sizeof err);
  ::_exit(127);
}

// Runs in the grandchild; only async-signal-safe calls.
[[noreturn]] void exec_program(char* const* argv, char* const* envp, int in, int out, int status_fd) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // We ignore SIGPIPE, and ignored dispositions survive exec.
  ::signal(SIGPIPE, SIG_DFL);
  if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) report_and_exit(status_fd, errno);
  if (status_fd != kStatusFd) {
    if (::dup2(status_fd, kStatusFd) < 0) report_and_exit(status_fd, errno);
    status_fd = kStatusFd;
  }
  if (::fcntl(kStatusFd, F_SETFD, FD_CLOEXEC) < 0) report_and_exit(kStatusFd, errno);
  // Libraries open descriptors without O_CLOEXEC; none of ours may reach the program.
  if (::close_range(kStatusFd + 1, ~0U, 0) != 0) {
    for (int fd = kStatusFd + 1; fd < 65536; fd++) ::close(fd);
  }
  if (::chdir("/") != 0) report_and_exit(kStatusFd, errno);
  ::execve(argv[0], argv, envp);
  report_and_exit(kStatusFd, errno);
}

}  // namespace

common::Status start_detached(const std::vector<std::string>& argv, const std::string& log_file) {
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/')
    return common::err("the program to start is not an absolute path");

  // Everything the children use is made before the fork.
  std::vector<std::string> env_copy;
  for (char** e = environ; e && *e; ++e) env_copy.emplace_back(*e);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);

  UniqueFd in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  UniqueFd out(log_file.empty()
                   ? ::open("/dev/null", O_WRONLY | O_CLOEXEC)
                   : ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (in.get() < 0 || out.get() < 0) return common::err(os_error_text(errno));
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return common::err(os_error_text(errno));
  UniqueFd status_read(fds[0]), status_write(fds[1]);

  const pid_t middle = ::fork();
  if (middle < 0) return common::err(os_error_text(errno));
  if (middle == 0) {
    if (::setsid() < 0) report_and_exit(status_write.get(), errno);
    const pid_t program = ::fork();
    if (program < 0) report_and_exit(status_write.get(), errno);
    if (program > 0) ::_exit(0);
    exec_program(args.data(), envp.data(), in.get(), out.get(), status_write.get());
  }
  status_write.reset();
  int raw = 0;
  while (::waitpid(middle, &raw, 0) < 0 && errno == EINTR) {
  }
  // The pipe closes without a word when the exec succeeded (or the children died first).
  int err = 0;
  ssize_t n;
  while ((n = ::read(status_read.get(), &err, sizeof err)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof err)) return common::err(os_error_text(err));
  if (!WIFEXITED(raw) || WEXITSTATUS(raw) != 0) return common::err("the launcher process failed");
  return {};
}

}  // namespace platform
