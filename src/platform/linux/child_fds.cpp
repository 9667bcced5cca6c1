#include "platform/linux/child_fds.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace platform::child {
namespace {

// close_range(2) needs Linux 5.9; older kernels say ENOSYS.
bool close_span(unsigned first, unsigned last) {
  if (first > last) return true;
  return ::close_range(first, last, 0) == 0;
}

// A descriptor number as /proc lists it; -1 for "." and "..".
int parse_fd(const char* name) {
  if (*name == '\0') return -1;
  int fd = 0;
  for (; *name; ++name) {
    if (*name < '0' || *name > '9' || fd > 100'000'000) return -1;
    fd = fd * 10 + (*name - '0');
  }
  return fd;
}

}  // namespace

bool close_listed_descriptors(int keep) {
  int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  // The kernel walks the table by descriptor number, so closing while listing skips nothing.
  alignas(struct dirent64) char buf[4096];
  bool ok = true;
  for (;;) {
    ssize_t n = ::getdents64(dir, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      ok = false;
      break;
    }
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buf + at);
      at += entry->d_reclen;
      int fd = parse_fd(entry->d_name);
      if (fd >= 3 && fd != dir && fd != keep) ::close(fd);
    }
  }
  ::close(dir);
  return ok;
}

void close_inherited_descriptors(int keep) {
  const bool spans_closed = keep < 3 ? close_span(3, ~0U)
                                     : close_span(3, static_cast<unsigned>(keep) - 1) &&
                                           close_span(static_cast<unsigned>(keep) + 1, ~0U);
  if (spans_closed || close_listed_descriptors(keep)) return;
  // Neither available: every number below the descriptor limit (capped: it may be unlimited).
  rlimit limit{};
  int top = 1 << 20;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < static_cast<rlim_t>(top))
    top = static_cast<int>(limit.rlim_cur);
  for (int fd = 3; fd < top; ++fd)
    if (fd != keep) ::close(fd);
}

}  // namespace platform::child
