#include "platform/process_id.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

uint32_t current_process_id() { return static_cast<uint32_t>(::getpid()); }

bool process_exists(uint32_t pid) {
  if (pid == 0 || pid > 0x7fffffffu) return false;
  // Signal 0 checks without sending anything; EPERM means it runs under another user.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace platform
