// pick_folder with the real GTK folder dialog of the shell, driven by xdotool on a private
// X server: a chosen folder comes back exactly (non-ASCII name), a cancelled dialog gives null.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>

#include "app/handlers_async.h"
#include "common/fake_app.h"
#include "engine/engine.h"
#include "fixtures/fixtures.h"
#include "shell/gtk/gtk_shell.h"

// Last: Xlib's macros (Status, None) would clash with our names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

// GTK, WebKit and fontconfig keep caches for the life of the process; they are not our leaks.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\nleak:libwebkit2gtk-4.1.so\n"
         "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\nleak:libpango-1.0.so\nleak:libpangoft2-1.0.so\nleak:libharfbuzz.so\n"
         "leak:libcairo.so\nleak:libsoup-3.0.so\nleak:libX11.so\nleak:libdbus-1.so\n";
}

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

class ShellApp : public testing_support::FakeApp {
 public:
  shell::Shell* shell() override { return shell_ptr; }
  shell::Shell* shell_ptr = nullptr;
};

class PickFolderDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    ::setenv("GTK_A11Y", "none", 1);
    ::unsetenv("GTK_USE_PORTAL");
    root_ = fixtures::make_temp_dir("pick_folder");
    ::setenv("HOME", root_.c_str(), 1);
    xvfb_ = std::make_unique<fixtures::Xvfb>(1280, 1024);
    dbus_ = std::make_unique<fixtures::DbusSession>();

    ctx_ = shell::build_app_context(shell::embedded_assets());
    auto made = shell::gtk::create_gtk_shell(ctx_, {});
    ASSERT_TRUE(made.ok()) << made.error();
    shell_ = std::move(made.value());
    app_ = std::make_shared<ShellApp>();
    app_->shell_ptr = shell_.get();
    app_->make_engine((root_ / "buffer").string(), (root_ / "Vídeos").string(), 30);
    fs::create_directories(root_ / "Vídeos");
  }
  void TearDown() override {
    shell_.reset();
    // GLib ends the process with SIGTERM when its session bus goes away (as at logout); here
    // that is only the test's own bus.
    std::signal(SIGTERM, SIG_IGN);
    dbus_.reset();
    xvfb_.reset();
    fs::remove_all(root_);
  }

  std::vector<std::string> visible_windows() {
    auto r =
        fixtures::run({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(getpid())}, {}, 20s);
    std::vector<std::string> ids;
    std::istringstream in(r.out);
    for (std::string id; std::getline(in, id);)
      if (!id.empty()) ids.push_back(id);
    return ids;
  }

  // Calls pick_folder from a pool-like thread while the main loop runs here, as in the
  // program; once the dialog's window shows up, hands its X id to `inspect`, focuses it and
  // presses `keys`.
  app::Answer pick(const std::vector<std::string>& keys,
                   const std::function<void(const std::string& dialog)>& inspect = {}) {
    const auto before = visible_windows();
    std::optional<app::Answer> answer;
    std::atomic<bool> done{false};
    std::thread caller([&] {
      answer.emplace(app::pick_folder_command(app_, json::object()));
      done = true;
    });
    std::atomic<bool> drove{false};
    std::thread driver([&] {
      std::string dialog;
      fixtures::wait_until(
          [&] {
            for (auto& id : visible_windows())
              if (std::find(before.begin(), before.end(), id) == before.end()) dialog = id;
            return !dialog.empty();
          },
          60s);
      if (dialog.empty()) return;
      if (inspect) inspect(dialog);
      fixtures::run({"xdotool", "windowfocus", "--sync", dialog});
      std::vector<std::string> argv = {"xdotool", "key", "--delay", "300"};
      argv.insert(argv.end(), keys.begin(), keys.end());
      fixtures::run(argv);
      drove = true;
    });
    bool answered = shell_->pump_until([&] { return done.load(); }, 120s);
    driver.join();
    EXPECT_TRUE(drove) << "the dialog did not appear";
    if (!answered) {
      // Close the dialog so the caller can end.
      fixtures::run({"xdotool", "key", "Escape"});
      shell_->pump_until([&] { return done.load(); }, 20s);
    }
    caller.join();
    EXPECT_TRUE(answered) << "no answer from the dialog";
    return answer.value_or(common::err("no answer"));
  }

  fs::path root_;
  std::unique_ptr<fixtures::Xvfb> xvfb_;
  std::unique_ptr<fixtures::DbusSession> dbus_;
  shell::AppContext ctx_;
  std::unique_ptr<shell::gtk::GtkShell> shell_;
  std::shared_ptr<ShellApp> app_;
};

// The dialog opens at the engine's clips folder; accepting it there chooses that folder.
TEST_F(PickFolderDialogTest, ChosenFolderComesBackExactlyAndCancelGivesNull) {
  const fs::path chosen = root_ / "Vídeos" / "Clips ñandú";
  fs::create_directories(chosen);
  app_->raw_state().engine->set_clips_dir(chosen.string());

  auto r = pick({"Return"});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, json(chosen.string()).dump());

  r = pick({"Escape"});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "null");
}

// The dialog belongs to the window "main": the window manager is told it is the window's
// transient and modal, so it stays above the window, which takes no clicks meanwhile.
TEST_F(PickFolderDialogTest, DialogIsModalAndTransientForTheMainWindow) {
  shell_->show_main_window();
  ASSERT_TRUE(
      shell_->pump_until([&] { return shell_->main_window_visible() && !visible_windows().empty(); }, 60s));
  const auto main_windows = visible_windows();

  Window owner = 0;
  bool modal = false;
  auto r = pick({"Escape"}, [&](const std::string& dialog) {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return;
    const Window id = std::stoul(dialog);
    XGetTransientForHint(dpy, id, &owner);
    const Atom state = XInternAtom(dpy, "_NET_WM_STATE", False),
               wanted = XInternAtom(dpy, "_NET_WM_STATE_MODAL", False);
    Atom type;
    int format;
    unsigned long n = 0, left = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, id, state, 0, 64, False, XA_ATOM, &type, &format, &n, &left, &data) ==
            Success &&
        data) {
      auto* atoms = reinterpret_cast<Atom*>(data);
      for (unsigned long i = 0; i < n; ++i) modal = modal || atoms[i] == wanted;
      XFree(data);
    }
    XCloseDisplay(dpy);
  });
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "null");
  EXPECT_NE(std::find(main_windows.begin(), main_windows.end(), std::to_string(owner)), main_windows.end())
      << "transient for " << owner;
  EXPECT_TRUE(modal);
}

}  // namespace
