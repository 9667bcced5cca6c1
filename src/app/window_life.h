#pragma once
// The life of the window and the process: closing the window hides it (the program keeps
// recording in the tray), a second launch brings the window forward, and the exit path stops
// the engine before the process ends. All of it runs on the main loop.
#include <functional>
#include <string>

namespace app {

class App;

// The one-time notice of the first close, in the interface language.
std::string tray_hint_text(const std::string& language);

// A close request of the window "main": the close is prevented and `hide` called; the first
// close ever also sets tray_hint_shown, writes settings.json and shows the notice. Returns
// true (the close is always prevented).
bool on_window_close_requested(App& app, const std::function<void()>& hide);
// A later launch handed over its arguments: the window comes forward.
void on_second_instance(App& app);
// The exit event: stops the recording and waits for FFmpeg to end.
void on_exit(App& app);

}  // namespace app
