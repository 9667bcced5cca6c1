// The test transport as the browser tests use it: Debian's Chromium with the shim of
// tests/browser against a real program, under a private X server and session bus.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>

#include "fixtures.h"

namespace {

using namespace std::chrono_literals;

TEST(TransportShim, ChromiumDrivesTheRealShellThroughTheShim) {
  if (!std::filesystem::exists(std::string(BROWSER_MODULES) + "/playwright-core")) {
    GTEST_SKIP() << "playwright-core is not installed in tests/browser (scripts/setup installs it)";
  }
  fixtures::Xvfb xvfb;
  fixtures::DbusSession dbus;
  const std::string dir = fixtures::make_temp_dir("transport_shim");
  const std::string file = dir + "/transport.json";
  pid_t host =
      fixtures::start_background({HOST},
                                 {"BRIVON_TEST_TRANSPORT_FILE=" + file, "WEBKIT_DISABLE_COMPOSITING_MODE=1",
                                  "ASAN_OPTIONS=detect_leaks=0", "XDG_RUNTIME_DIR=" + dir},
                                 dir + "/host.log");
  struct Stop {
    pid_t pid;
    ~Stop() { fixtures::stop_process(pid, std::chrono::milliseconds(5000)); }
  } stop{host};
  ASSERT_TRUE(fixtures::wait_until([&] { return std::filesystem::exists(file); }, 60s))
      << "the host never opened the transport";
  auto r = fixtures::run({"node", CHECK_SCRIPT, file}, {"NODE_PATH=" BROWSER_MODULES}, 120s);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(fixtures::process_alive(host));
}

}  // namespace
