#pragma once
// Hand-off to the GLib main loop from any thread.
#include <functional>

namespace shell::gtk {

// Queues fn on the default main context; never runs it inline and never waits, so a caller
// may hold its own locks. Work queued after the loop has ended never runs.
void post_to_main_loop(std::function<void()> fn);
// As post_to_main_loop, at idle priority: runs once no event source of default or redraw
// priority (the web view's messages, drawing) is ready.
void post_to_main_loop_when_idle(std::function<void()> fn);

}  // namespace shell::gtk
