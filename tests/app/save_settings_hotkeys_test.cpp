// save_settings with the real shortcut registration on a private X server: a new save
// shortcut works at once and the old one no longer does; a combination another program holds
// is refused and the previous shortcuts keep working.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>

#include "app/save_settings.h"
#include "app/shortcuts.h"
#include "common/fake_app.h"
#include "engine/engine.h"
#include "fixtures/fixtures.h"
#include "settings/settings.h"
#include "shell/shortcuts.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Linux input-event codes of the keys used here.
constexpr uint32_t kKeyC = 46, kKeyS = 31, kKeyP = 25, kKeyX = 45;

// Hands save_settings a real global shortcut facility in place of the fake's; SetUp fills
// `facility`, and TearDown drops it before the X server stops.
class ShortcutApp : public testing_support::FakeApp {
 public:
  shell::GlobalShortcuts* shortcuts() override { return facility.get(); }
  std::unique_ptr<shell::GlobalShortcuts> facility;
};

class SaveShortcutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every file and folder the test touches lives under this temporary root, and TearDown removes
    // it.
    root_ = fixtures::make_temp_dir("save_hotkeys");
    // Set before anything builds a config path, so the autostart entry and other config writes
    // land inside the temporary root.
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    // The private X server must be running before make_global_shortcuts, which grabs keys on it.
    x_ = std::make_unique<fixtures::Xvfb>();

    app_ = std::make_shared<ShortcutApp>();
    // The second lambda runs each callback at once on the calling thread, so `fired_` is guarded
    // by `lock_` against the test thread reading it.
    auto made = shell::make_global_shortcuts(
        [this](const shell::Shortcut& s, bool pressed) {
          // Only presses count, so one tap adds exactly one key code.
          if (!pressed) return;
          std::lock_guard l(lock_);
          fired_.push_back(s.key);
        },
        [](std::function<void()> fn) { fn(); });
    ASSERT_TRUE(made.ok()) << made.error();
    app_->facility = std::move(made.value());

    auto& st = app_->raw_state();
    st.settings_file = settings::SettingsFile((root_ / "config/com.brivonbot.clips/settings.json").string());
    app_->make_engine((root_ / "buffer").string(), (root_ / "clips").string(), 30);
    st.settings.clips_dir = (root_ / "clips").string();
    // Registers the default save (Ctrl+Alt+C) and pause (Ctrl+Alt+P) shortcuts, the starting set
    // both tests rely on.
    ASSERT_TRUE(app::apply_hotkeys(app_, st.settings).ok());
  }
  void TearDown() override {
    // Released while the X server still exists so its grabs are dropped cleanly.
    app_->facility.reset();
    x_.reset();
    fs::remove_all(root_);
  }

  void press(const std::string& keys) {
    // The --clearmodifiers flag keeps any modifier already held from changing which combination X
    // sees.
    auto r = fixtures::run({"xdotool", "key", "--clearmodifiers", keys});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // Presses `keys`, then the pause shortcut as a marker, and returns the keys that fired in
  // between: X delivers events in order, so whatever `keys` triggered came before the marker.
  std::vector<uint32_t> fired_by(const std::string& keys) {
    {
      std::lock_guard l(lock_);
      fired_.clear();
    }
    press(keys);
    press("ctrl+alt+p");
    EXPECT_TRUE(fixtures::wait_until(
        [&] {
          std::lock_guard l(lock_);
          return !fired_.empty() && fired_.back() == kKeyP;
        },
        std::chrono::seconds(20)));
    std::lock_guard l(lock_);
    // Drops the trailing marker: fired_ {46, 25} gives {46}, and {25} alone gives an empty result.
    std::vector<uint32_t> out(fired_.begin(), fired_.end() - (fired_.empty() ? 0 : 1));
    return out;
  }

  common::Result<std::string> save(const settings::Settings& s) {
    return app::save_settings_command(app_, json{{"new", json::parse(settings::settings_to_json(s))}});
  }

  fs::path root_;
  std::unique_ptr<fixtures::Xvfb> x_;
  std::shared_ptr<ShortcutApp> app_;
  std::mutex lock_;
  std::vector<uint32_t> fired_;
};

TEST_F(SaveShortcutTest, NewSaveShortcutIsLiveAndTheOldOneIsReleased) {
  EXPECT_EQ(fired_by("ctrl+alt+c"), std::vector<uint32_t>{kKeyC});

  auto next = app_->raw_state().settings_snapshot();
  next.hotkey = "Control+Alt+KeyS";
  auto r = save(next);
  ASSERT_TRUE(r.ok()) << r.error();

  EXPECT_EQ(fired_by("ctrl+alt+s"), std::vector<uint32_t>{kKeyS});
  // Only the marker arrives, which shows the old combination is no longer grabbed.
  EXPECT_EQ(fired_by("ctrl+alt+c"), std::vector<uint32_t>{});
  EXPECT_EQ(settings::load_settings_file(app_->raw_state().settings_file.path()).hotkey, "Control+Alt+KeyS");
}

TEST_F(SaveShortcutTest, CombinationHeldByAnotherProgramIsRefusedAndTheOldSetStays) {
  // A second facility on the same X server holds Ctrl+Alt+X, so grabbing it again fails.
  auto other = shell::make_global_shortcuts([](const shell::Shortcut&, bool) {},
                                            [](std::function<void()> fn) { fn(); });
  ASSERT_TRUE(other.ok()) << other.error();
  ASSERT_TRUE(
      (*other)->register_shortcut({shell::kModControl | shell::kModAlt, kKeyX}, "Control+Alt+KeyX").ok());

  auto before = app_->raw_state().settings_snapshot();
  auto next = before;
  next.hotkey = "Control+Alt+KeyX";
  next.clip_secs = 90;
  auto r = save(next);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("No se pudo usar ese atajo (")) << r.error();
  EXPECT_TRUE(r.error().ends_with("). Puede que otra app ya lo use.")) << r.error();
  // Nothing from the refused record is applied: the live settings, the absent file and the
  // engine's clip length of 30 from make_engine all stay as they were.
  EXPECT_EQ(app_->raw_state().settings_snapshot(), before);
  EXPECT_FALSE(fs::exists(app_->raw_state().settings_file.path()));
  EXPECT_EQ(app_->raw_state().engine->clip_secs(), 30u);

  // The previous save shortcut was registered again.
  EXPECT_EQ(fired_by("ctrl+alt+c"), std::vector<uint32_t>{kKeyC});
}

}  // namespace
