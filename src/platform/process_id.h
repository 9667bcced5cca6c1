#pragma once
#include <cstdint>

namespace platform {

// This process's id.
uint32_t current_process_id();
// Whether a process with this id runs now (of any user).
bool process_exists(uint32_t pid);

}  // namespace platform
