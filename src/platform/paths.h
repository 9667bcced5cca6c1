#pragma once
// The program's folders, from the XDG base and user folders.
#include <string>

#include "common/result.h"

namespace platform {

inline constexpr const char* kAppIdentifier = "com.brivonbot.clips";

// Local application-data folder of the identifier (${XDG_DATA_HOME:-~/.local/share}/com.brivonbot.clips).
common::Result<std::string> local_data_dir();
// Roaming application-data folder of the identifier (${XDG_CONFIG_HOME:-~/.config}/com.brivonbot.clips).
common::Result<std::string> roaming_data_dir();
// The user's Videos folder: XDG videos dir, else $HOME/Videos.
common::Result<std::string> videos_dir();
// Private temporary folder: $XDG_RUNTIME_DIR, else a 0700 folder of our own; never a
// predictable shared name.
common::Result<std::string> runtime_dir();
// Creates `dir` and its missing parents readable by the user only (0700), and makes an existing
// `dir` of ours so: what the program keeps of the user (buffer, thumbnails, logs) stays theirs.
common::Status make_private_dir(const std::string& dir);
// Folder of the running program file.
common::Result<std::string> resource_dir();
// Path of the running program file.
common::Result<std::string> executable_path();

// "<description> (os error N)" for an errno value.
std::string os_error_text(int errnum);

}  // namespace platform
