#include "app/pause.h"

#include "app/clip_save.h"
#include "app/ui_text.h"
#include "engine/engine.h"

namespace app {

void toggle_pause(std::shared_ptr<App> app) {
  AppState* st = app->state();
  if (st == nullptr || !st->engine) return;
  const bool was_recording = engine::engine_is_running(*st->engine);
  if (was_recording) {
    engine::engine_stop(*st->engine);
    app->refresh_tray();
  } else {
    // The start refreshes the tray itself when its attempt ends.
    engine::spawn_engine_start(app);
  }
  const settings::Settings s = st->settings_snapshot();
  if (s.sound_on_save) app->play_sound_file(kSaveSound);
  const bool en = is_english(s.language);
  const char* body = was_recording ? (en ? "Recording paused. Nothing on screen is being saved."
                                         : "Grabación en pausa. No se guarda nada de la pantalla.")
                                   : (en ? "Recording resumed." : "Grabación reanudada.");
  app->notify("BrivonClips", body);
}

}  // namespace app
