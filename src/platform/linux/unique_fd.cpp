#include "platform/unique_fd.h"

#include <unistd.h>

#include <cerrno>

namespace platform {

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0 && fd_ != fd) {
    // `fd` often comes straight from a failed open() whose errno the caller reads next.
    const int saved = errno;
    // Linux releases the descriptor even when close() reports EINTR: never retry, or a
    // descriptor another thread has opened meanwhile could be closed.
    ::close(fd_);
    errno = saved;
  }
  fd_ = fd;
}

}  // namespace platform
