// Child processes with kill-on-close. Linux has no job objects; the child asks the kernel for
// SIGKILL when its parent dies (PR_SET_PDEATHSIG). That signal follows the *thread* that
// forked, so every fork happens on one launcher thread that lives as long as the process.
#include "platform/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "diag/log.h"
#include "platform/linux/child_fds.h"
#include "platform/paths.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

bool make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return true;
}

class FdPipe : public Pipe {
 public:
  explicit FdPipe(UniqueFd fd) : fd_(std::move(fd)) {}
  long read(char* buf, size_t len) override {
    if (!fd_) return -1;
    for (;;) {
      ssize_t n = ::read(fd_.get(), buf, len);
      if (n < 0 && errno == EINTR) continue;
      return static_cast<long>(n);
    }
  }
  bool write_all(const char* buf, size_t len) override {
    if (!fd_) return false;
    size_t done = 0;
    while (done < len) {
      ssize_t n = ::write(fd_.get(), buf + done, len - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  void close() override { fd_.reset(); }

 private:
  UniqueFd fd_;
};

// Everything the child needs, prepared before fork: after fork only async-signal-safe calls.
struct ExecPlan {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::optional<std::string> cwd;
  bool own_group = false;
  bool lower_priority = false;
  bool private_files = false;
  int stdin_fd = -1, stdout_fd = -1, stderr_fd = -1;
  int status_fd = -1;  // write end of the CLOEXEC status pipe
  pid_t parent = 0;
};

// Messages on the status pipe: the child either execs (the pipe closes with nothing more) or
// reports why it could not; a failed kill-on-close request is reported and the child goes on.
struct StatusMessage {
  int kind;
  int error;
};
constexpr int kStartFailed = 1;
constexpr int kNotBound = 2;

[[noreturn]] void child_fail(int status_fd, int err) {
  StatusMessage m{kStartFailed, err};
  (void)!::write(status_fd, &m, sizeof m);
  ::_exit(127);
}

void child_dup(int from, int to, int status_fd) {
  if (from == to) {
    // dup2 onto itself leaves FD_CLOEXEC set: clear it so the child keeps the descriptor.
    int flags = ::fcntl(from, F_GETFD);
    if (flags < 0 || ::fcntl(from, F_SETFD, flags & ~FD_CLOEXEC) < 0) child_fail(status_fd, errno);
    return;
  }
  while (::dup2(from, to) < 0) {
    if (errno != EINTR) child_fail(status_fd, errno);
  }
}

[[noreturn]] void run_child(const ExecPlan& plan, char* const* argv, char* const* envp) {
  // The launcher blocks every signal; the program gets a clean mask and default SIGPIPE
  // (ignored dispositions survive exec, and FFmpeg must die of a closed pipe).
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGPIPE, &dfl, nullptr);

  if (plan.own_group) ::setpgid(0, 0);
  // A little below the game's priority; a failure leaves the normal priority.
  if (plan.lower_priority) (void)!::setpriority(PRIO_PROCESS, 0, 10);
  if (plan.private_files) ::umask(077);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
    StatusMessage m{kNotBound, errno};
    (void)!::write(plan.status_fd, &m, sizeof m);
  }
  // The parent may have died between fork and prctl: then nobody would send the signal.
  if (::getppid() != plan.parent) ::_exit(127);

  child_dup(plan.stdin_fd, STDIN_FILENO, plan.status_fd);
  child_dup(plan.stdout_fd, STDOUT_FILENO, plan.status_fd);
  child_dup(plan.stderr_fd, STDERR_FILENO, plan.status_fd);
  if (plan.cwd && ::chdir(plan.cwd->c_str()) != 0) child_fail(plan.status_fd, errno);
  // Only 0, 1 and 2 go on into the program; the status pipe stays for exec to close.
  child::close_inherited_descriptors(plan.status_fd);
  ::execve(plan.program.c_str(), argv, envp);
  child_fail(plan.status_fd, errno);
}

// The one long-lived thread that forks. The object is never destroyed, so a call that comes
// after the program began to exit finds it stopped instead of freed; the thread is stopped and
// joined with the static objects (the program's children then get their SIGKILL).
class Launcher {
 public:
  static Launcher& instance() {
    static Launcher* l = new Launcher();
    static const StopAtExit stop_at_exit{l};
    return *l;
  }

  // Forks on the launcher thread; returns the child's pid or -errno.
  pid_t fork_child(const ExecPlan& plan) {
    std::packaged_task<pid_t()> task([&plan] { return fork_here(plan); });
    auto result = task.get_future();
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return -ECANCELED;
      queue_.push_back(std::move(task));
    }
    cv_.notify_one();
    return result.get();
  }

 private:
  struct StopAtExit {
    Launcher* launcher;
    ~StopAtExit() { launcher->stop(); }
  };

  Launcher() {
    // A write to a dead child's pipe must return EPIPE instead of killing the program.
    ::signal(SIGPIPE, SIG_IGN);
    thread_ = std::thread([this] { loop(); });
  }

  void stop() {
    // A forked copy of the program that exits normally has no launcher thread to join.
    if (::getpid() != owner_pid_) return;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

  void loop() {
    // Signals meant for the program are handled by its other threads, never here.
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) {
      std::packaged_task<pid_t()> task;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        // Forks already asked for still happen: their callers are waiting.
        if (queue_.empty()) return;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
    }
  }

  static pid_t fork_here(const ExecPlan& plan) {
    std::vector<char*> argv;
    for (const auto& a : plan.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : plan.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_t pid = ::fork();
    if (pid == 0) run_child(plan, argv.data(), envp.data());
    if (pid < 0) return -errno;
    // Set the group from this side too, so kill(-pid) works even before the child ran.
    if (plan.own_group) ::setpgid(pid, pid);
    return pid;
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<pid_t()>> queue_;  // under mutex_
  bool stopping_ = false;                          // under mutex_
  const pid_t owner_pid_ = ::getpid();
  std::thread thread_;
};

ExitStatus decode_status(int raw) {
  ExitStatus s;
  if (WIFEXITED(raw))
    s.code = WEXITSTATUS(raw);
  else if (WIFSIGNALED(raw))
    s.signal = WTERMSIG(raw);
  return s;
}

class ProcessChild : public Child {
 public:
  ProcessChild(pid_t pid, bool group, UniqueFd in, UniqueFd out, UniqueFd err)
      : pid_(pid), group_(group), in_(std::move(in)), out_(std::move(out)), err_(std::move(err)) {
    int pfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pfd >= 0) {
      ::fcntl(pfd, F_SETFD, FD_CLOEXEC);
      pidfd_.reset(pfd);
    }
  }

  ~ProcessChild() override {
    std::lock_guard lock(mutex_);
    if (status_) return;
    signal_locked(SIGKILL);
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
  }

  int pid() const override { return pid_; }
  std::unique_ptr<Pipe> take_stdin() override { return take(in_); }
  std::unique_ptr<Pipe> take_stdout() override { return take(out_); }
  std::unique_ptr<Pipe> take_stderr() override { return take(err_); }
  int out_fd() const { return out_.get(); }
  int err_fd() const { return err_.get(); }

  std::optional<ExitStatus> try_wait() override {
    std::lock_guard lock(mutex_);
    return reap_locked(false);
  }

  ExitStatus wait() override {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (auto s = reap_locked(false)) return *s;
      }
      // Wait for the exit without reaping: the zombie keeps the pid reserved, so kill()
      // from another thread can never hit a recycled pid.
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno != EINTR) {
        std::lock_guard lock(mutex_);
        if (auto s = reap_locked(true)) return *s;
        return ExitStatus{};
      }
    }
  }

  std::optional<ExitStatus> wait_for(std::chrono::milliseconds limit) override {
    auto end = Clock::now() + limit;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (auto s = reap_locked(false)) return s;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      if (pidfd_) {
        pollfd p{pidfd_.get(), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
      } else {
        ::usleep(static_cast<useconds_t>(std::min<long long>(left.count(), 10) * 1000));
      }
    }
  }

  void kill() override {
    std::lock_guard lock(mutex_);
    if (!status_) signal_locked(SIGKILL);
  }
  void terminate() override {
    std::lock_guard lock(mutex_);
    if (!status_) signal_locked(SIGTERM);
  }

 private:
  static std::unique_ptr<Pipe> take(UniqueFd& fd) {
    if (!fd) return nullptr;
    return std::make_unique<FdPipe>(std::move(fd));
  }

  void signal_locked(int sig) {
    if (group_) ::kill(-pid_, sig);
    ::kill(pid_, sig);
  }

  std::optional<ExitStatus> reap_locked(bool block) {
    if (status_) return status_;
    int raw = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &raw, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid_)
      status_ = decode_status(raw);
    else if (r < 0 && errno == ECHILD)
      status_ = ExitStatus{};  // reaped elsewhere: unknown status
    return status_;
  }

  const pid_t pid_;
  const bool group_;
  UniqueFd in_, out_, err_;
  UniqueFd pidfd_;
  std::mutex mutex_;
  std::optional<ExitStatus> status_;
};

// argv[0] with a slash is used as it is; a bare name is looked up on PATH like execvp does.
common::Result<std::string> resolve_program(const std::string& name, const std::vector<std::string>& env) {
  if (name.empty()) return common::err(os_error_text(ENOENT));
  if (name.find('/') != std::string::npos) return name;
  std::string path_var = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& e : env)
    if (e.rfind("PATH=", 0) == 0) path_var = e.substr(5);
  int last_error = ENOENT;
  size_t start = 0;
  for (;;) {
    size_t colon = path_var.find(':', start);
    std::string dir = path_var.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      last_error = EACCES;
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return common::err(os_error_text(last_error));
}

std::vector<std::string> build_env(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    std::string key = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [k, v] : extra)
      if (k == key) replaced = true;
    if (!replaced) env.push_back(std::move(entry));
  }
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}

}  // namespace

std::string ExitStatus::text() const {
  if (code) return "exit code: " + std::to_string(*code);
  if (signal) {
    std::string t = "signal: " + std::to_string(*signal);
    if (const char* abbrev = ::sigabbrev_np(*signal)) t += std::string(" (SIG") + abbrev + ")";
    return t;
  }
  return "exit status unknown";
}

namespace {

common::Result<std::unique_ptr<ProcessChild>> spawn_process(const SpawnOptions& options) {
  if (options.argv.empty()) return common::err(os_error_text(EINVAL));
  Launcher& launcher = Launcher::instance();

  ExecPlan plan;
  plan.env = build_env(options.extra_env);
  auto program = resolve_program(options.argv[0], plan.env);
  if (!program) return common::err(program.error());
  plan.program = *program;
  plan.args = options.argv;
  plan.cwd = options.cwd;
  plan.own_group = options.own_process_group;
  plan.lower_priority = options.below_normal_priority;
  plan.private_files = options.private_files;
  plan.parent = ::getpid();

  UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd) return common::err(os_error_text(errno));
  // parent_* ends stay with us; child_* ends are dup'ed onto 0/1/2 in the child only.
  UniqueFd parent_in, child_in, parent_out, child_out, parent_err, child_err;
  if (options.pipe_stdin && !make_pipe(child_in, parent_in)) return common::err(os_error_text(errno));
  if (options.pipe_stdout && !make_pipe(parent_out, child_out)) return common::err(os_error_text(errno));
  if (options.pipe_stderr && !make_pipe(parent_err, child_err)) return common::err(os_error_text(errno));
  UniqueFd status_read, status_write;
  if (!make_pipe(status_read, status_write)) return common::err(os_error_text(errno));

  plan.stdin_fd = child_in ? child_in.get() : null_fd.get();
  plan.stdout_fd = child_out ? child_out.get() : null_fd.get();
  plan.stderr_fd = child_err ? child_err.get() : null_fd.get();
  plan.status_fd = status_write.get();

  pid_t pid = launcher.fork_child(plan);
  if (pid < 0) return common::err(os_error_text(-pid));

  // Our copies of the child's ends must go, or a reader never sees end of stream.
  child_in.reset();
  child_out.reset();
  child_err.reset();
  status_write.reset();
  null_fd.reset();

  // Read the child's reports until exec closes the pipe.
  bool bound = true;
  for (;;) {
    StatusMessage m{};
    ssize_t n = ::read(status_read.get(), &m, sizeof m);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof m)) break;
    if (m.kind == kNotBound) {
      bound = false;
    } else if (m.kind == kStartFailed) {
      int raw = 0;
      while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
      }
      return common::err(os_error_text(m.error));
    }
  }
  if (!bound) diag::log_line("[jobs] no se pudo vincular el proceso " + std::to_string(pid) + " al Job");
  return std::make_unique<ProcessChild>(pid, options.own_process_group, std::move(parent_in),
                                        std::move(parent_out), std::move(parent_err));
}

}  // namespace

common::Result<std::unique_ptr<Child>> spawn(const SpawnOptions& options) {
  auto child = spawn_process(options);
  if (!child) return common::err(child.error());
  return std::unique_ptr<Child>(std::move(child.value()));
}

common::Result<Output> run_collect(const SpawnOptions& options,
                                   std::optional<std::chrono::milliseconds> timeout) {
  SpawnOptions o = options;
  o.pipe_stdin = false;
  o.pipe_stdout = true;
  o.pipe_stderr = true;
  auto spawned = spawn_process(o);
  if (!spawned) return common::err(spawned.error());
  std::unique_ptr<ProcessChild> child = std::move(spawned.value());

  Output output;
  pollfd fds[2] = {{child->out_fd(), POLLIN, 0}, {child->err_fd(), POLLIN, 0}};
  std::string* sinks[2] = {&output.out, &output.err};
  std::optional<Clock::time_point> deadline;
  if (timeout) deadline = Clock::now() + *timeout;
  bool killed = false;
  auto kill_now = [&] {
    child->kill();
    killed = true;
    // A grandchild may still hold the pipes: read what comes for a moment, then stop.
    deadline = Clock::now() + std::chrono::seconds(2);
  };

  // Both streams are read to their end: FFmpeg dies of SIGPIPE when its stderr closes early.
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      wait_ms = static_cast<int>(std::max<long long>(0, std::min<long long>(left, 1000)));
    }
    int n = ::poll(fds, 2, wait_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (n == 0) {
      if (deadline && Clock::now() >= *deadline) {
        if (killed) break;
        kill_now();
      }
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[16384];
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r > 0)
        sinks[i]->append(buf, static_cast<size_t>(r));
      else if (r == 0 || errno != EINTR)
        fds[i].fd = -1;
    }
  }
  if (!killed && deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
    if (auto s = child->wait_for(std::max(left, std::chrono::milliseconds(0)))) {
      output.status = *s;
      return output;
    }
    child->kill();
  }
  output.status = child->wait();
  return output;
}

}  // namespace platform
