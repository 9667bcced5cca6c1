#pragma once
// The three global shortcuts (save, pause, push-to-talk): parsing their texts, registering them
// from the settings, routing their events, and the start of a push-to-talk recording.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/app.h"
#include "common/result.h"
#include "settings/settings.h"
#include "shell/shortcuts.h"

namespace app {

// Parses "Control+Alt+KeyC" style texts: modifiers first (Control/Ctrl, Alt/Option, Shift,
// Super/Meta/Command/Cmd, any letter case), then one key named as KeyboardEvent.code names it
// ("KeyC", "Digit1", "F9", "Space", "ArrowUp", ...; a bare letter or digit also works).
// Hotkey::mods holds shell::ShortcutModifier bits, Hotkey::key the Linux input-event key code.
// The error quotes the offending piece.
common::Result<Hotkey> parse_hotkey(const std::string& text);

// The global-shortcut facility wired to on_global_shortcut (events handled on the main loop
// through App::post_to_main). The desktop program creates it once and returns it from
// App::shortcuts(). Fails when there is no X display.
common::Result<std::unique_ptr<shell::GlobalShortcuts>> make_app_shortcuts(std::weak_ptr<App> app);

// Unregisters every shortcut, then registers save, pause and (when voice commands are on and a
// key is set) push-to-talk, storing pause and push-to-talk in AppState. The first failing step
// ends the call with its error; what earlier steps did stays. Uses App::shortcuts().
common::Status apply_hotkeys(std::shared_ptr<App> app, const settings::Settings& s);

// The handler of every registered shortcut (called on the main loop). Shortcuts are matched by
// modifiers and key; the text is not needed.
void on_global_shortcut(std::shared_ptr<App> app, const Hotkey& hotkey, bool pressed);

// The press path of the push-to-talk shortcut: the voice commands check what they need and
// open the microphone on a thread of their own; this returns at once.
void voice_start(std::shared_ptr<App> app);

}  // namespace app
