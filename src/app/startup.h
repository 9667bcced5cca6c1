#pragma once
// The program's start: one instance per user, the desktop shell built from the application
// configuration with its facilities, and the setup step that opens the log, loads the
// settings, resolves the folders, builds the shared objects and starts the recording.
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"

namespace app {

class DesktopApp;

// Builds and runs the desktop program; ends the process with the main loop's exit code.
int run_app(int argc, char** argv);

// The setup step, on the main thread once the window "main" exists (hidden). An error stops
// the start (the caller raises it as a fault).
common::Status setup_app(const std::shared_ptr<DesktopApp>& app, const std::vector<std::string>& args);

// True when one of the arguments is exactly "--minimized".
bool started_minimized(const std::vector<std::string>& args);

}  // namespace app
