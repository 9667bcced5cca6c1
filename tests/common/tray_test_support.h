#pragma once
// Helpers for the tray tests: the test doubles of tools/ (a StatusNotifierWatcher and a
// notification server) run on the fixture's private session bus.
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/fixtures.h"

namespace tray_test {

using fixtures::read_file;

// The source tree, known at build time (the test environment may not carry it).
inline std::string tool(const std::string& rel) { return std::string(TRAY_SOURCE_DIR) + "/tools/" + rel; }

// A notification server recording every Notify call.
class NotifyMonitor {
 public:
  explicit NotifyMonitor(const std::string& dir) : out_(dir + "/notifications.jsonl") {
    std::filesystem::remove(out_);
    pid_ = fixtures::start_background({"/usr/bin/python3", tool("notify_monitor/notify_monitor.py"), out_},
                                      {}, dir + "/notify_monitor.log");
    ready_ = fixtures::wait_until([&] { return std::filesystem::exists(out_); }, std::chrono::seconds(20));
  }
  ~NotifyMonitor() { fixtures::stop_process(pid_); }
  bool ready() const { return ready_; }
  std::vector<nlohmann::json> calls() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(read_file(out_));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }

 private:
  std::string out_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// The StatusNotifierWatcher; state() is what it last read from the registered items.
class SniWatcher {
 public:
  explicit SniWatcher(const std::string& dir) : state_(dir + "/sni_state.json") {
    std::filesystem::remove(state_);
    pid_ =
        fixtures::start_background({"/usr/bin/python3", tool("sni_watcher/sni_watcher.py"), "serve", state_},
                                   {}, dir + "/sni_watcher.log");
    ready_ = fixtures::wait_until([&] { return std::filesystem::exists(state_); }, std::chrono::seconds(20));
  }
  ~SniWatcher() { fixtures::stop_process(pid_); }
  bool ready() const { return ready_; }
  nlohmann::json state() const {
    auto text = read_file(state_);
    auto j = nlohmann::json::parse(text, nullptr, false);
    return j.is_discarded() ? nlohmann::json::object() : j;
  }
  // The first registered item that could be read, or null.
  nlohmann::json item() const {
    auto s = state();
    if (!s.contains("items")) return nullptr;
    for (auto& i : s["items"]) {
      if (!i.contains("error") && i.contains("menu")) return i;
    }
    return nullptr;
  }
  fixtures::CmdResult middle_click() const {
    return fixtures::run({"/usr/bin/python3", tool("sni_watcher/sni_watcher.py"), "middle-click", state_});
  }
  fixtures::CmdResult click(const std::string& label) const {
    return fixtures::run({"/usr/bin/python3", tool("sni_watcher/sni_watcher.py"), "click", state_, label});
  }

 private:
  std::string state_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace tray_test
