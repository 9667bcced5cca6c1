#pragma once
// A private desktop session for the real program: X server, session bus and sound server of
// its own, a tray host (tools/sni_watcher) and a notification server (tools/notify_monitor), a
// home and a runtime folder, and the environment that points the program at all of them.
// Everything started here is ended by pid when the session ends.
#include <filesystem>
#include <string>
#include <vector>

#include "fixtures/fixtures.h"

namespace testing_support {

class DesktopSession {
 public:
  // Without `tray_host` nobody owns the StatusNotifierWatcher name, as on a stock GNOME desktop.
  explicit DesktopSession(const std::string& name, bool tray_host = true) : xvfb_(1280, 720) {
    namespace fs = std::filesystem;
    dir_ = fixtures::make_temp_dir(name);
    home_ = dir_ + "/home";
    run_ = dir_ + "/run";
    fs::create_directories(home_);
    fs::create_directories(run_);
    fs::permissions(run_, fs::perms::owner_all);
    if (tray_host) {
      start_helper({"/usr/bin/python3", fixtures::source_dir() + "/tools/sni_watcher/sni_watcher.py", "serve",
                    sni_state()});
    }
    start_helper(
        {"/usr/bin/python3", fixtures::source_dir() + "/tools/notify_monitor/notify_monitor.py", notes()});
    ready_ =
        fixtures::wait_until([&] { return (!tray_host || fs::exists(sni_state())) && fs::exists(notes()); },
                             std::chrono::seconds(20));
  }
  ~DesktopSession() {
    for (pid_t p : helpers_) fixtures::stop_process(p);
  }
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  // The tray host (when asked for) and the notification server are up.
  bool ready() const { return ready_; }
  // Starts a helper program that lives as long as the session; its output goes to helper_log().
  pid_t start_helper(const std::vector<std::string>& argv) {
    pid_t pid = fixtures::start_background(argv, {}, helper_log());
    helpers_.push_back(pid);
    return pid;
  }

  // The program's environment in this session.
  std::vector<std::string> env() const {
    std::vector<std::string> e = {"HOME=" + home_, "XDG_DATA_HOME=" + home_ + "/.local/share",
                                  "XDG_CONFIG_HOME=" + home_ + "/.config", "XDG_RUNTIME_DIR=" + run_,
                                  "WEBKIT_DISABLE_COMPOSITING_MODE=1",
                                  // The service and the update host are never the real ones: a
                                  // closed port on this machine answers at once.
                                  "BRIVON_SERVER=http://127.0.0.1:9", "BRIVON_UPDATE_URL=https://127.0.0.1:9/latest.json"};
    for (auto& p : pulse_.env()) e.push_back(p);
    return e;
  }
  // The same with `extra` entries ("K=V") in place of any of the same name.
  std::vector<std::string> env(const std::vector<std::string>& extra) const {
    std::vector<std::string> e;
    auto name = [](const std::string& kv) { return kv.substr(0, kv.find('=')); };
    for (auto& kv : env()) {
      bool replaced = false;
      for (auto& x : extra) replaced = replaced || name(x) == name(kv);
      if (!replaced) e.push_back(kv);
    }
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }

  const std::string& dir() const { return dir_; }
  const std::string& home() const { return home_; }
  const std::string& display() const { return xvfb_.display(); }
  std::string helper_log() const { return dir_ + "/helpers.log"; }
  std::string sni_state() const { return dir_ + "/sni.json"; }
  std::string notes() const { return dir_ + "/notifications.jsonl"; }
  std::string data_dir() const { return home_ + "/.local/share/com.brivonbot.clips"; }
  std::string settings_path() const { return home_ + "/.config/com.brivonbot.clips/settings.json"; }
  std::string log_path() const { return data_dir() + "/logs/brivonclips.log"; }

 private:
  fixtures::Xvfb xvfb_;
  fixtures::DbusSession dbus_;
  fixtures::PulseServer pulse_;
  std::string dir_, home_, run_;
  std::vector<pid_t> helpers_;
  bool ready_ = false;
};

}  // namespace testing_support
