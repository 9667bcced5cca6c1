#include "platform/desktop_theme.h"

namespace platform {

bool system_uses_light_theme() { return false; }

}  // namespace platform
