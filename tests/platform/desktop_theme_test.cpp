// The desktop theme watch against a desktop portal (tests/common/fake_portal.py) on a private
// session bus.
#include "platform/desktop_theme.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <vector>

#include "fixtures.h"

namespace {

using namespace std::chrono_literals;

// What the watch reported, in order.
class Seen {
 public:
  std::function<void(bool)> callback() {
    return [this](bool light) {
      std::lock_guard l(lock_);
      values_.push_back(light);
    };
  }
  std::vector<bool> values() {
    std::lock_guard l(lock_);
    return values_;
  }
  bool wait_for(const std::vector<bool>& expected) {
    return fixtures::wait_until([&] { return values() == expected; }, 20s);
  }

 private:
  std::mutex lock_;
  std::vector<bool> values_;
};

class ThemeWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fixtures::make_temp_dir("theme_watch");
    set_scheme(1);
    // GSettings watches GNOME's key over the shared session connection, which by default ends
    // the process when its bus goes away: here the bus ends with the test, before the process.
    // The connection is held so that GSettings gets this very one.
    shared_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (shared_) g_dbus_connection_set_exit_on_close(shared_, FALSE);
  }
  void TearDown() override {
    fixtures::stop_process(portal_);
    if (shared_) g_object_unref(shared_);
  }

  void set_scheme(int scheme) { fixtures::write_file(dir_ + "/scheme", std::to_string(scheme)); }
  bool start_portal() {
    portal_ =
        fixtures::start_background({"/usr/bin/python3", fixtures::source_dir() + "/tests/common/fake_portal.py",
                                    dir_ + "/scheme", dir_ + "/ready"},
                                   {}, dir_ + "/portal.log");
    return fixtures::wait_until([&] { return std::filesystem::exists(dir_ + "/ready"); }, 20s);
  }

  fixtures::DbusSession bus_;
  std::string dir_;
  pid_t portal_ = -1;
  GDBusConnection* shared_ = nullptr;
};

TEST_F(ThemeWatch, ReportsTheStartThenEverySwitchOfTheDesktop) {
  ASSERT_TRUE(start_portal());
  Seen seen;
  auto watch = platform::watch_desktop_theme(seen.callback());
  ASSERT_TRUE(seen.wait_for({false}));
  set_scheme(2);
  ASSERT_TRUE(seen.wait_for({false, true})) << fixtures::read_file(dir_ + "/portal.log");
  set_scheme(1);
  ASSERT_TRUE(seen.wait_for({false, true, false}));
  watch.reset();  // stops and joins: nothing comes later
  set_scheme(2);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(seen.values(), (std::vector<bool>{false, true, false}));
}

TEST_F(ThemeWatch, APortalThatStartsLaterIsHeard) {
  set_scheme(2);
  Seen seen;
  auto watch = platform::watch_desktop_theme(seen.callback());
  ASSERT_TRUE(seen.wait_for({false}));  // nobody answers yet: dark
  ASSERT_TRUE(start_portal());
  EXPECT_TRUE(seen.wait_for({false, true}));
}

TEST_F(ThemeWatch, WithoutASessionBusItStillStartsAndStops) {
  fixtures::EnvGuard env;
  env.set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  Seen seen;
  auto watch = platform::watch_desktop_theme(seen.callback());
  EXPECT_TRUE(seen.wait_for({false}));
  watch.reset();
}

}  // namespace
