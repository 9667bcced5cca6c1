// The diagnostics log. Records go to stderr first, then (under the log lock) to the file,
// written with one unbuffered write each so a crash right after a line never loses it.
#include "diag/log.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "common/utf8.h"
#include "diag/log_internal.h"
#include "platform/paths.h"
#include "platform/read_file.h"
#include "platform/unique_fd.h"

namespace diag {
namespace {

constexpr off_t kRotateAbove = 1'048'576;
constexpr const char* kLogName = "brivonclips.log";
constexpr const char* kOldLogName = "brivonclips.1.log";

struct LogState {
  std::string dir;  // set once, read without a lock afterwards
  std::mutex lock;  // the log lock: guards fd
  platform::UniqueFd fd;
};

// Never destroyed: threads may still log while static destructors run.
LogState& state() {
  static LogState* s = new LogState();
  return *s;
}
std::atomic<bool> g_state_set{false};

// A symlink in place of the log is never followed: the lines would land wherever it points.
// After a rotation the file must be new; should one have appeared meanwhile (another instance
// of ours logging to the same folder), it is appended to.
platform::UniqueFd open_log_file(const std::string& dir, bool fresh) {
  std::string path = dir + "/" + kLogName;
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  platform::UniqueFd fd;
  if (fresh) {
    fd.reset(::open(path.c_str(), kFlags | O_EXCL, 0600));
    if (!fd && errno != EEXIST) return fd;
  }
  if (!fd) fd.reset(::open(path.c_str(), kFlags, 0600));
  if (!fd) return fd;
  // Only a regular file is a log: a FIFO planted there would block every line (O_NONBLOCK
  // keeps the open itself from waiting for a reader), a device would swallow them.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return platform::UniqueFd();
  // A log of an earlier version may have been made with the umask's mode.
  ::fchmod(fd.get(), 0600);
  return fd;
}

void write_all_fd(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

std::string time_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(buf, n);
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

std::string user_name() {
  for (const char* var : {"USER", "LOGNAME"}) {
    const char* v = std::getenv(var);
    if (v && *v) return v;
  }
  std::vector<char> buf(4096);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name)
    return found->pw_name;
  return {};
}

// Rotation and the write happen under the log lock. In fault mode the lock is only tried
// for a while: the faulting thread may be the one holding it.
void write_to_file(const std::string& line, bool fault_mode) {
  LogState& s = state();
  std::unique_lock<std::mutex> lock(s.lock, std::defer_lock);
  if (fault_mode) {
    for (int i = 0; i < 200 && !lock.try_lock(); ++i) usleep(5000);
  } else {
    lock.lock();
  }
  if (s.fd) {
    struct stat st {};
    if (::fstat(s.fd.get(), &st) == 0 && st.st_size > kRotateAbove) {
      s.fd.reset();
      std::string from = s.dir + "/" + kLogName;
      std::string to = s.dir + "/" + kOldLogName;
      (void)::rename(from.c_str(), to.c_str());
      s.fd = open_log_file(s.dir, true);
    }
  }
  if (s.fd) write_all_fd(s.fd.get(), line);
}

}  // namespace

void init_log(const std::string& logs_dir) {
  LogState& s = state();
  std::lock_guard lock(s.lock);
  if (g_state_set.load()) return;
  (void)platform::make_private_dir(logs_dir);
  s.dir = logs_dir;
  s.fd = open_log_file(logs_dir, false);
  g_state_set.store(true);
}

std::string log_dir() { return g_state_set.load() ? state().dir : std::string(); }

namespace internal {
void write_record(std::string_view message, bool fault_mode) {
  std::string line = time_stamp();
  line += ' ';
  line += redact_user_paths(message);
  line += '\n';
  write_all_fd(STDERR_FILENO, line);
  if (!g_state_set.load()) return;
  write_to_file(line, fault_mode);
}
}  // namespace internal

void log_line(std::string_view message) { internal::write_record(message, false); }

std::string redact_user_paths(std::string_view text) {
  std::string out(text);
  // $HOME plays the part of the profile folder. A home of "/" would turn every slash into
  // "~", so it is left alone.
  const char* home = std::getenv("HOME");
  if (home && *home && common::is_valid_utf8(home) && std::string_view(home) != "/") {
    std::string h = home;
    replace_all(out, h, "~");
    std::string slashed = h;
    for (char& c : slashed)
      if (c == '\\') c = '/';
    if (slashed != h) replace_all(out, slashed, "~");
  }
  std::string user = user_name();
  if (user.size() > 2 && common::is_valid_utf8(user)) replace_all(out, user, "<usuario>");
  return out;
}

namespace {

// Milliseconds since boot at which this process started, from /proc/self/stat (field 22, clock
// ticks); -1 when unknown.
double process_start_ms() {
  platform::ReadOptions options;
  options.max_bytes = 4096;
  auto stat = platform::read_file("/proc/self/stat", options);
  if (!stat || !stat.value()) return -1;
  const std::string& text = *stat.value();
  const char* p = std::strrchr(text.c_str(), ')');
  if (!p) return -1;
  // After the name: state is field 3, start time field 22.
  for (int field = 2; field < 22 && p; ++field) p = std::strchr(p + 1, ' ');
  if (!p) return -1;
  return std::strtod(p + 1, nullptr) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double boot_clock_ms() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Read once; end_startup_trace turns it off for good.
std::atomic<bool>& trace_on() {
  static std::atomic<bool> on{std::getenv("BRIVON_STARTUP_TRACE") != nullptr};
  return on;
}

}  // namespace

bool startup_tracing() { return trace_on().load(std::memory_order_relaxed); }

void end_startup_trace() {
  if (!startup_tracing()) return;
  startup_mark("arranque terminado");
  trace_on().store(false, std::memory_order_relaxed);
}

void startup_mark(std::string_view what) {
  if (!startup_tracing()) return;
  static const double start = process_start_ms();
  char head[48];
  int n = std::snprintf(head, sizeof head, "[arranque] +%.1f ms ", start < 0 ? 0.0 : boot_clock_ms() - start);
  std::string line(head, n > 0 ? static_cast<size_t>(n) : 0);
  line += what;
  line += '\n';
  write_all_fd(STDERR_FILENO, line);
}

void push_ffmpeg_line(std::string_view line) {
  std::string message = "[ffmpeg] ";
  message += line;
  log_line(message);
}

}  // namespace diag
