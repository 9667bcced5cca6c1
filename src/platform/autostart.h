#pragma once
// Start with the desktop session: an XDG autostart entry that launches the program hidden.
#include <string>

#include "common/result.h"

namespace platform {

// The one launch argument the entry carries: the program starts hidden in the tray.
inline constexpr const char* kAutostartArgument = "--minimized";

// ${XDG_CONFIG_HOME:-~/.config}/autostart/com.brivonbot.clips.desktop
common::Result<std::string> autostart_entry_path();

// Writes the entry (atomically) so that the session starts `program` with "--minimized".
// `program` is normally the running executable (executable_path()).
common::Status enable_autostart(const std::string& program);
// Enables the entry for the running executable.
common::Status enable_autostart();
// Removes the entry; an entry that is already absent is success.
common::Status disable_autostart();
bool autostart_enabled();

// One argument of an Exec line, quoted by the Desktop Entry rules and escaped as a
// desktop-file string value ("%" doubled as it is no field code).
std::string desktop_exec_argument(const std::string& arg);

}  // namespace platform
