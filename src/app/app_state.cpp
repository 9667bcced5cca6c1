#include "app/app.h"

#include "app/subsystem_events.h"
#include "app/tray.h"
#include "cloud/cloud.h"
#include "engine/clip_list.h"
#include "engine/engine.h"
#include "updater/updater.h"
#include "voice/voice.h"

namespace app {

AppState::AppState() = default;

AppState::~AppState() { stop_subsystems(); }

void AppState::stop_subsystems() {
  std::shared_ptr<TrayHandles> gone;
  {
    std::lock_guard lock(tray_lock);
    gone = std::move(tray);
  }
  gone.reset();
  retention.reset();
  updater.reset();
  // Voice requests wait on the link: it gives them up first, and goes after their threads.
  if (cloud) cloud->close();
  voice.reset();
  cloud.reset();
  engine.reset();
}

}  // namespace app
