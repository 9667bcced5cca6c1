#pragma once
// An application handle for tests of core code: a real AppState, events and notifications
// recorded in order (create it with std::make_shared), tray refreshes counted, main-loop work run at once on the caller's thread.
#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/app.h"

namespace testing_support {

class FakeApp : public app::App {
 public:
  FakeApp() { state_.settings = settings::default_settings(); }

  app::AppState* state() override { return registered_ ? &state_ : nullptr; }
  std::shared_ptr<cloud::Cloud> cloud() override { return cloud_; }
  updater::UpdateState* updates() override { return nullptr; }

  void emit(const std::string& event, const std::string& payload) override {
    std::lock_guard l(lock_);
    events_.push_back({event, payload});
  }
  void refresh_tray() override {
    tray_refreshes_++;
    emit("status-changed", "null");
  }
  void post_to_main(std::function<void()> fn) override { fn(); }
  void notify(const std::string& title, const std::string& body) override {
    std::lock_guard l(lock_);
    notifications_.push_back({title, body});
  }
  void show_main_window() override { shown_++; }
  void quit() override { quit_requests_++; }
  void play_sound_file(const std::string& name) override {
    std::lock_guard l(lock_);
    sounds_.push_back(name);
  }

  app::AppState& raw_state() { return state_; }
  void set_registered(bool r) { registered_ = r; }
  void set_cloud(std::shared_ptr<cloud::Cloud> c) { cloud_ = std::move(c); }

  std::vector<std::pair<std::string, std::string>> events() {
    std::lock_guard l(lock_);
    return events_;
  }
  std::vector<std::string> event_names() {
    std::lock_guard l(lock_);
    std::vector<std::string> out;
    for (auto& e : events_) out.push_back(e.first);
    return out;
  }
  std::vector<std::pair<std::string, std::string>> notifications() {
    std::lock_guard l(lock_);
    return notifications_;
  }
  std::vector<std::string> sounds() {
    std::lock_guard l(lock_);
    return sounds_;
  }
  int shown() const { return shown_; }
  int quit_requests() const { return quit_requests_; }
  int tray_refreshes() const { return tray_refreshes_; }
  void clear() {
    std::lock_guard l(lock_);
    events_.clear();
    notifications_.clear();
    sounds_.clear();
  }

 private:
  app::AppState state_;
  bool registered_ = true;
  std::shared_ptr<cloud::Cloud> cloud_;
  std::mutex lock_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::vector<std::pair<std::string, std::string>> notifications_;
  std::vector<std::string> sounds_;
  std::atomic<int> tray_refreshes_{0};
  std::atomic<int> shown_{0};
  std::atomic<int> quit_requests_{0};
};

}  // namespace testing_support
