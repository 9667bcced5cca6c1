/*
 * Toggles recording for the pause shortcut: it stops the engine and refreshes the tray, or it
 * starts the engine. It then plays the save sound and posts a notification whose text follows
 * whether recording ran before the toggle.
 */
#include "app/pause.h"

#include "app/clip_save.h"
#include "app/ui_text.h"
#include "engine/engine.h"

namespace app {

void toggle_pause(std::shared_ptr<App> app) {
  AppState* st = app->state();
  if (st == nullptr || !st->engine) return;
  const bool was_recording = st->engine->is_running();
  if (was_recording) {
    st->engine->engine_stop();
    app->refresh_tray();
  } else {
    // The start refreshes the tray itself when its attempt ends.
    start_engine(*app);
  }
  const settings::Settings s = st->settings_snapshot();
  if (s.sound_on_save) app->play_sound_file(kSaveSound);
  app->notify("BrivonClips", ui_text(s.language, was_recording ? "paused_body" : "resumed_body"));
}

}  // namespace app
