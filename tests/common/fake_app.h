#pragma once
// An application handle for tests of core code: a real AppState, events and notifications
// recorded in order (create it with std::make_shared), tray refreshes counted, main-loop work
// run at once on the caller's thread, tasks on threads the fake owns and joins.
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/subsystem_events.h"
#include "cloud/cloud.h"
#include "common/thread_set.h"
#include "engine/engine.h"
#include "updater/updater.h"
#include "voice/voice.h"

namespace testing_support {

class FakeApp : public app::App {
 public:
  FakeApp() {
    state_.settings = settings::default_settings();
    state_.events = std::make_unique<app::SubsystemEvents>(*this);
  }
  ~FakeApp() override {
    tasks_.join_all();
    registered_ = false;
    state_.stop_subsystems();
  }

  app::AppState* state() override { return registered_ ? &state_ : nullptr; }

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
  void spawn_task(std::function<void()> job) override { tasks_.spawn(std::move(job)); }
  // Waits for every task spawned so far (a save, a pause toggle, an asynchronous command).
  void wait_tasks() {
    while (tasks_.running() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  app::AppState& raw_state() { return state_; }
  void set_registered(bool r) { registered_ = r; }

  // The subsystems, built as the program builds them and reporting to this fake.
  engine::Engine& make_engine(const std::string& buffer, const std::string& clips, uint32_t clip_secs) {
    state_.engine = std::make_unique<engine::Engine>(buffer, clips, clip_secs, state_.events.get());
    return *state_.engine;
  }
  voice::Voice& make_voice(const std::string& models, const std::string& whisper) {
    state_.voice = std::make_unique<voice::Voice>(models, whisper, *state_.events);
    return *state_.voice;
  }
  cloud::Cloud& make_cloud(const std::string& folder, cloud::CloudOptions options = {}) {
    state_.cloud = std::make_unique<cloud::Cloud>(folder, *state_.events, std::move(options));
    return *state_.cloud;
  }
  // One start attempt of the engine with the settings as they are, on the caller's thread.
  void start_engine_now() { state_.engine->engine_start(engine::capture_settings(state_.settings)); }
  updater::Updater& make_updater(const std::string& version = app::kAppVersion) {
    state_.updater = std::make_unique<updater::Updater>(version, *state_.events);
    return *state_.updater;
  }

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
  std::atomic<bool> registered_{true};
  std::mutex lock_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::vector<std::pair<std::string, std::string>> notifications_;
  std::vector<std::string> sounds_;
  std::atomic<int> tray_refreshes_{0};
  std::atomic<int> shown_{0};
  std::atomic<int> quit_requests_{0};
  common::ThreadSet tasks_;
};

}  // namespace testing_support
