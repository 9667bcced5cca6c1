#pragma once
// The pause shortcut's toggle: stops or starts recording, then confirms with the save sound
// (when sound_on_save is on) and a notification.
#include <memory>

#include "app/app.h"

namespace app {

// Runs on the caller's thread (the shortcut handler starts one thread per press).
void toggle_pause(std::shared_ptr<App> app);

}  // namespace app
