#pragma once
// Handing files, folders and addresses to the desktop: the user's default application, the
// file manager, the browser. Programs are started from argument lists, never through a shell;
// nothing is waited for, and every failure is silent (the caller has nothing to show).
#include <string>

namespace platform {

// Opens a file with the desktop's default application for its type.
void open_file(const std::string& path);
// Shows the file selected in a file-manager window (or opens the folder that holds it when no
// file manager offers that). The file need not exist.
void reveal_file(const std::string& path);
// Opens a folder in the file manager.
void open_folder(const std::string& path);
// Opens an address in the default browser.
void open_address(const std::string& url);

}  // namespace platform
