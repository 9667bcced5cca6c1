// Global shortcuts against a private Xvfb, driven by xdotool (XTEST): the keys arrive exactly as
// from a keyboard, with lock modifiers and the server's own auto-repeat.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "fixtures/fixtures.h"
#include "shell/shortcuts.h"

namespace {

using namespace std::chrono_literals;

// Key codes as Shortcut takes them; the tests pair 46 with xdotool's "c" and 25 with "p".
constexpr uint32_t kKeyC = 46;
constexpr uint32_t kKeyP = 25;

// Events may arrive on whatever thread the facility delivers them from, so every access takes the
// lock; take empties the list so each check sees only events since the previous take.
struct Recorder {
  std::mutex lock;
  std::vector<std::pair<shell::Shortcut, bool>> events;

  shell::GlobalShortcuts::Handler handler() {
    return [this](const shell::Shortcut& s, bool pressed) {
      std::lock_guard l(lock);
      events.emplace_back(s, pressed);
    };
  }
  size_t count() {
    std::lock_guard l(lock);
    return events.size();
  }
  std::vector<std::pair<shell::Shortcut, bool>> take() {
    std::lock_guard l(lock);
    return std::exchange(events, {});
  }
};

// Runs each callback at once on the delivering thread instead of queuing it, which is why Recorder
// locks.
shell::GlobalShortcuts::Dispatcher inline_dispatch() {
  return [](std::function<void()> fn) { fn(); };
}

// A failed run marks the test failed, but the fatal assertion returns only from this helper, not
// from the calling test.
void xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = fixtures::run(argv);
  ASSERT_EQ(r.status, 0) << r.err;
}

// Members are destroyed in reverse order, so facility_ goes before rec_ and the Xvfb server, and
// its handler never outlives the recorder or the display.
class GlobalShortcutsX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = shell::make_global_shortcuts(rec_.handler(), inline_dispatch());
    ASSERT_TRUE(made.ok()) << made.error();
    facility_ = std::move(made.value());
  }
  fixtures::Xvfb x_;
  Recorder rec_;
  std::unique_ptr<shell::GlobalShortcuts> facility_;
  // Both shortcuts use Control+Alt and differ only in the key.
  const shell::Shortcut save_{shell::kModControl | shell::kModAlt, kKeyC};
  const shell::Shortcut pause_{shell::kModControl | shell::kModAlt, kKeyP};
};

TEST_F(GlobalShortcutsX11, PressAndReleaseOfTheRightShortcutWithAndWithoutNumLock) {
  ASSERT_TRUE(facility_->register_shortcut(save_, "Control+Alt+KeyC").ok());
  ASSERT_TRUE(facility_->register_shortcut(pause_, "Control+Alt+KeyP").ok());

  // A single tap must give exactly a press and then a release of pause_, not of save_.
  xdotool({"key", "ctrl+alt+p"});
  ASSERT_TRUE(fixtures::wait_until([&] { return rec_.count() >= 2; }, 30s));
  auto ev = rec_.take();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].first, pause_);
  EXPECT_TRUE(ev[0].second);
  EXPECT_EQ(ev[1].first, pause_);
  EXPECT_FALSE(ev[1].second);

  // Other modifiers, or none, are not the shortcut.
  xdotool({"key", "ctrl+shift+alt+c", "alt+c", "c"});
  // Num Lock adds a lock modifier to every key event; the xset check makes sure it is really on
  // before the shortcut is tried with it.
  xdotool({"key", "Num_Lock"});
  auto lock_state = fixtures::run({"xset", "q"});
  ASSERT_TRUE(std::regex_search(lock_state.out, std::regex("Num Lock: +on"))) << lock_state.out;
  xdotool({"key", "ctrl+alt+c"});
  ASSERT_TRUE(fixtures::wait_until([&] { return rec_.count() >= 2; }, 30s));
  // The extra wait lets any late events from the three non-matching taps arrive, so a count of two
  // proves none of them fired.
  std::this_thread::sleep_for(300ms);
  ev = rec_.take();
  ASSERT_EQ(ev.size(), 2u) << "only the save shortcut should have fired";
  EXPECT_EQ(ev[0].first, save_);
  EXPECT_TRUE(ev[0].second);
  EXPECT_FALSE(ev[1].second);
}

TEST_F(GlobalShortcutsX11, HeldKeyFiresOncePressedAndOnceReleased) {
  ASSERT_TRUE(facility_->register_shortcut(save_, "Control+Alt+KeyC").ok());
  xdotool({"keydown", "ctrl+alt+c"});
  // Auto-repeat sends repeated press events during the hold; the facility must still report only
  // one press.
  std::this_thread::sleep_for(1500ms);  // the server repeats the key meanwhile
  // Releasing the modifiers first still ends the shortcut.
  xdotool({"keyup", "ctrl+alt"});
  // The key goes up after its modifiers, and the release must still be reported.
  xdotool({"keyup", "c"});
  ASSERT_TRUE(fixtures::wait_until([&] { return rec_.count() >= 2; }, 30s));
  std::this_thread::sleep_for(300ms);
  auto ev = rec_.take();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_TRUE(ev[0].second);
  EXPECT_FALSE(ev[1].second);
}

TEST_F(GlobalShortcutsX11, ACombinationHeldElsewhereIsRefusedUntilReleased) {
  ASSERT_TRUE(facility_->register_shortcut(save_, "Control+Alt+KeyC").ok());
  // Registering the same combination twice in one facility is refused with the already-registered
  // text.
  auto again = facility_->register_shortcut(save_, "Control+Alt+KeyC");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "Control+Alt+KeyC ya está registrado");

  Recorder other_rec;
  // A second facility is a separate client, so the combination held by the first is refused with
  // the in-use text.
  auto other = shell::make_global_shortcuts(other_rec.handler(), inline_dispatch());
  ASSERT_TRUE(other.ok());
  auto taken = other.value()->register_shortcut(save_, "Control+Alt+KeyC");
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error(), "Control+Alt+KeyC ya está en uso por otra aplicación");
  // The refused client holds no stray variant: the first one still gets the key.
  xdotool({"key", "ctrl+alt+c"});
  ASSERT_TRUE(fixtures::wait_until([&] { return rec_.count() >= 2; }, 30s));

  // Releasing every grab of the first facility lets the second one register the same combination.
  facility_->unregister_all();
  EXPECT_TRUE(other.value()->register_shortcut(save_, "Control+Alt+KeyC").ok());
  xdotool({"key", "ctrl+alt+c"});
  ASSERT_TRUE(fixtures::wait_until([&] { return other_rec.count() >= 2; }, 30s));
  // The first recorder holds only the two events from the earlier tap and none from the second
  // one.
  EXPECT_EQ(rec_.take().size(), 2u);
}

}  // namespace
