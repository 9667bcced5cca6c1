#include "app/window_life.h"

#include "app/app.h"
#include "app/ui_text.h"
#include "engine/engine.h"
#include "settings/settings.h"

namespace app {

std::string tray_hint_text(const std::string& language) { return ui_text(language, "tray_hint"); }

bool on_window_close_requested(App& app, const std::function<void()>& hide) {
  hide();
  auto* state = app.state();
  if (!state) return true;
  // The settings lock is held across the write and the notice so two closes can never both
  // take the first-close branch. Neither waits for the main thread: notify() only queues.
  std::lock_guard lock(state->settings_lock);
  if (state->settings.tray_hint_shown) return true;
  state->settings.tray_hint_shown = true;
  // A failed write keeps the flag for this run only; the next run shows the notice again. A
  // settings file the program could not read is not replaced by this write of its own.
  (void)state->settings_file.update(state->settings);
  app.notify("BrivonClips", tray_hint_text(state->settings.language));
  return true;
}

void on_second_instance(App& app) { app.show_main_window(); }

void on_exit(App& app) {
  auto* state = app.state();
  if (state && state->engine) state->engine->engine_stop();
}

}  // namespace app
