#pragma once
// The desktop's light/dark preference for panels (the tray picture follows it).
namespace platform {

// True when the desktop asks for a light appearance: the colour-scheme preference of the
// desktop portal, else GNOME's org.gnome.desktop.interface color-scheme. Dark when unknown.
// Blocking for at most a short D-Bus round trip; any thread.
bool system_uses_light_theme();

}  // namespace platform
