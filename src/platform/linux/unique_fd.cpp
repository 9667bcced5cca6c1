#include "platform/unique_fd.h"

#include <unistd.h>

namespace platform {

void UniqueFd::reset(int fd) noexcept {
  // Linux releases the descriptor even when close() reports EINTR: never retry, or a
  // descriptor another thread has opened meanwhile could be closed.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

}  // namespace platform
