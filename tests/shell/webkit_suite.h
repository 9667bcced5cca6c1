// What the tests of the real shell in WebKitGTK share: a private X server and session bus for
// the whole suite, the shell torn down between tests, and scripts run in the page.
// Include it from one source file per test program (it defines the leak suppressions).
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "fixtures.h"
#include "shell/gtk/gtk_shell.h"

// GTK, WebKit and fontconfig keep caches for the life of the process; they are not our leaks.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\nleak:libwebkit2gtk-4.1.so\n"
         "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\nleak:libpango-1.0.so\nleak:libpangoft2-1.0.so\nleak:libharfbuzz.so\n"
         "leak:libcairo.so\nleak:libsoup-3.0.so\nleak:libX11.so\nleak:libdbus-1.so\n";
}

namespace shell_test {

class WebKitSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    ::setenv("GTK_A11Y", "none", 1);
    xvfb_ = new fixtures::Xvfb(1280, 1024);
    dbus_ = new fixtures::DbusSession();
  }
  static void TearDownTestSuite() {
    // GLib ends the process with SIGTERM when its session-bus connection closes (as at logout);
    // here that is only the test's own bus going away.
    std::signal(SIGTERM, SIG_IGN);
    delete dbus_;
    delete xvfb_;
  }
  void TearDown() override {
    shell_.reset();
    // Let GTK finish destroying the window before the next test's display work.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }

  // Builds the shell on the embedded page; null after a failed assertion.
  void make_shell(shell::ShellOptions options = {}) {
    ctx_ = shell::build_app_context(shell::embedded_assets());
    auto made = shell::gtk::create_gtk_shell(ctx_, std::move(options));
    ASSERT_TRUE(made.ok()) << made.error();
    shell_ = std::move(made.value());
  }

  // Runs an async function body in the page: its JSON result, or the text "error: …" when the
  // script failed (a test may poll while the page is still loading).
  nlohmann::json page(const std::string& body) {
    using namespace std::chrono_literals;
    bool finished = false, ok = false;
    std::string out;
    shell_->run_page_script(body, [&](bool good, std::string text) {
      finished = true;
      ok = good;
      out = std::move(text);
    });
    EXPECT_TRUE(shell_->pump_until([&] { return finished; }, 30s)) << "script never finished: " << body;
    if (!ok) return nlohmann::json("error: " + out);
    return nlohmann::json::parse(out, nullptr, false);
  }

  shell::AppContext ctx_;
  std::unique_ptr<shell::gtk::GtkShell> shell_;

 private:
  static inline fixtures::Xvfb* xvfb_ = nullptr;
  static inline fixtures::DbusSession* dbus_ = nullptr;
};

}  // namespace shell_test
