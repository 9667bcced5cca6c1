// Small services several subsystems share: the language for native texts and the
// voice-command sounds.
#include "app/app.h"

#include "engine/engine.h"

namespace app {

std::string ui_language(App& app) {
  AppState* state = app.state();
  if (!state) return "es";  // before the setup step registered the state: the default language
  std::lock_guard lock(state->settings_lock);
  return state->settings.language;
}

void play_sound(App& app, const std::string& name) {
  AppState* state = app.state();
  if (!state) return;
  bool on;
  {
    std::lock_guard lock(state->settings_lock);
    on = state->settings.voice_sounds;
  }
  // Played after the lock is released: the player may take its own time.
  if (on) app.play_sound_file(name);
}

void start_engine(App& app) {
  AppState* state = app.state();
  if (!state || !state->engine) return;
  state->engine->start_async([state] { return engine::capture_settings(state->settings_snapshot()); });
}

}  // namespace app
