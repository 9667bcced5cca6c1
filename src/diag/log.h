#pragma once
// The diagnostics log: one file for all threads, redacted, rotated at 1 MiB, echoed to stderr.
#include <source_location>
#include <string>
#include <string_view>

namespace diag {

// Opens brivonclips.log in <local data>/logs (created when missing) and sets the
// process-wide log state once. A failure leaves logging on stderr only.
void init_log(const std::string& logs_dir);
// The log folder set by init_log (empty before).
std::string log_dir();
// Writes "<%Y-%m-%d %H:%M:%S> <redacted message>" to stderr and the log file. Any thread.
void log_line(std::string_view message);
// Replaces the user's home folder by "~" and the user name (longer than 2 bytes) by "<usuario>".
std::string redact_user_paths(std::string_view text);
// Installs the fault hook: a fault (std::terminate, fatal signal) writes "[ERROR GRAVE] ..."
// with its location and message (for an exception its type, for a signal its address and
// instruction; the thread and a short call stack), runs the previous handler and ends the
// process at once.
void install_fault_hook();
// Raises an internal fault carrying a message; never returns. The record names the caller's
// file, line and column.
[[noreturn]] void fault(std::string_view message,
                        std::source_location where = std::source_location::current());
// With BRIVON_STARTUP_TRACE set, "[arranque] +N ms <what>" on stderr, N counted from the
// process start (10 ms steps before main): where the start-up time goes. Never in the log file;
// without the variable it costs one relaxed load. Any thread.
void startup_mark(std::string_view what);
// Whether start-up marks are still written: BRIVON_STARTUP_TRACE is set and the start-up has
// not been declared over.
bool startup_tracing();
// Ends the start-up trace with a last mark; later marks are dropped (the page keeps asking for
// its status for as long as the program runs). Any thread.
void end_startup_trace();
// "[ffmpeg] <line>" through log_line.
void push_ffmpeg_line(std::string_view line);

}  // namespace diag
