#pragma once
// The desktop's light/dark preference: for panels (the tray picture follows it) and for the
// window when the theme setting is "system".
#include <functional>
#include <memory>

namespace platform {

// True when the desktop asks for a light appearance: the colour-scheme preference of the
// desktop portal, else GNOME's org.gnome.desktop.interface color-scheme. Dark when unknown.
// Blocking for at most a short D-Bus round trip; any thread.
bool system_uses_light_theme();

// Follows the preference while it lives. Destroying it stops and joins its thread; no call
// comes after that.
class DesktopThemeWatch {
 public:
  virtual ~DesktopThemeWatch() = default;
};

// Calls `changed(light)` on the watch's own thread: once with the preference as it is when the
// watch is listening, then each time the preference, as system_uses_light_theme() reads it,
// changes. It listens to the desktop portal's SettingChanged signal, to the portal starting
// anew and to GNOME's color-scheme key, so a switch shows at once and costs nothing while
// nothing changes. Without a session bus only the GNOME key is watched.
std::unique_ptr<DesktopThemeWatch> watch_desktop_theme(std::function<void(bool light)> changed);

}  // namespace platform
