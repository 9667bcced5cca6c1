#include "app/startup.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer build checks for leaks when the program ends. The font cache and the JavaScript
// engine of the web view keep some allocations for the life of the process by design: they are
// not ours to free. The accessibility bridge leaves its D-Bus call pending when the program
// ends within a second or two of its start (an update installed at once does that), and the
// D-Bus library under it keeps that call's message.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n"
         "leak:libatk-bridge-2.0.so\n"
         "leak:libdbus-1.so\n";
}
#endif

int main(int argc, char** argv) { return app::run_app(argc, argv); }
