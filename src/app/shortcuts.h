#pragma once
// The three global shortcuts (save, pause, push-to-talk): parsing their texts, registering them
// from the settings, routing their events, and the start of a push-to-talk recording.
#include <memory>
#include <string>

#include "app/app.h"
#include "common/result.h"
#include "settings/settings.h"

namespace app {

// Parses "Control+Alt+KeyC" style texts: modifiers first (Control/Ctrl, Alt/Option, Shift,
// Super/Meta/Command/Cmd, any letter case), then one key named as KeyboardEvent.code names it
// ("KeyC", "Digit1", "F9", "Space", ...; a bare letter or digit also works).
// The error quotes the offending piece.
common::Result<Hotkey> parse_hotkey(const std::string& text);

// Unregisters every shortcut, then registers save, pause and (when voice commands are on and a
// key is set) push-to-talk, storing pause and push-to-talk in AppState. The first failing step
// ends the call with its error; what earlier steps did stays.
common::Status apply_hotkeys(std::shared_ptr<App> app, const settings::Settings& s);

// The handler of every registered shortcut (called on the main loop).
void on_global_shortcut(std::shared_ptr<App> app, const Hotkey& hotkey, bool pressed);

// The press path of the push-to-talk shortcut.
void voice_start(std::shared_ptr<App> app);

}  // namespace app
