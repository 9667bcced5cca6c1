#pragma once
// What the service link's tests share: an events recorder in place of the application, a link
// built on private folders (its token key among them), and the service double's log read as
// JSON.
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cloud/cloud.h"
#include "fixtures.h"
#include "platform/token_protector.h"

namespace cloud_test {

using nlohmann::json;

class RecordingEvents : public cloud::CloudEvents {
 public:
  void cloud_changed(const cloud::CloudStatus& status) override {
    std::lock_guard l(lock_);
    changes_.push_back(status);
    change_times_.push_back(std::chrono::steady_clock::now());
  }
  void plan_limit(uint32_t max_secs) override {
    std::lock_guard l(lock_);
    plan_limits_.push_back(max_secs);
  }
  cloud::RecordingState recording_state() override {
    std::lock_guard l(lock_);
    return recording_;
  }
  void open_in_browser(const std::string& url) override {
    std::lock_guard l(lock_);
    opened_.push_back(url);
  }
  void show_main_window() override {
    std::lock_guard l(lock_);
    shown_++;
  }
  void clip_requested(const cloud::ClipRequest& request) override {
    std::lock_guard l(lock_);
    clips_.push_back(request);
  }

  void set_recording(cloud::RecordingState r) {
    std::lock_guard l(lock_);
    recording_ = r;
  }
  std::vector<cloud::CloudStatus> changes() {
    std::lock_guard l(lock_);
    return changes_;
  }
  // When each change was told, on the double's clock (CLOCK_MONOTONIC nanoseconds).
  std::vector<int64_t> change_times() {
    std::lock_guard l(lock_);
    std::vector<int64_t> out;
    for (auto t : change_times_)
      out.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
    return out;
  }
  std::vector<uint32_t> plan_limits() {
    std::lock_guard l(lock_);
    return plan_limits_;
  }
  std::vector<std::string> opened() {
    std::lock_guard l(lock_);
    return opened_;
  }
  int shown() {
    std::lock_guard l(lock_);
    return shown_;
  }
  std::vector<cloud::ClipRequest> clips() {
    std::lock_guard l(lock_);
    return clips_;
  }
  void clear() {
    std::lock_guard l(lock_);
    changes_.clear();
    change_times_.clear();
    plan_limits_.clear();
    opened_.clear();
    clips_.clear();
  }

 private:
  std::mutex lock_;
  cloud::RecordingState recording_;
  std::vector<cloud::CloudStatus> changes_;
  std::vector<std::chrono::steady_clock::time_point> change_times_;
  std::vector<uint32_t> plan_limits_;
  std::vector<std::string> opened_;
  int shown_ = 0;
  std::vector<cloud::ClipRequest> clips_;
};

// Private folders: roaming (account.json, uploads.json) and local (the token key).
struct Folders {
  std::string root = fixtures::make_temp_dir("cloud");
  std::string roaming = root + "/roaming";
  std::string local = root + "/local";
  Folders() { std::filesystem::create_directories(roaming); }
  std::string account() const { return roaming + "/account.json"; }
  std::shared_ptr<platform::TokenProtector> protector() const {
    return platform::make_token_protector(local);
  }
};

inline std::unique_ptr<cloud::Cloud> make_cloud(const Folders& f, RecordingEvents& events,
                                                const std::string& version = "0.2.8") {
  return std::make_unique<cloud::Cloud>(f.roaming, events, cloud::CloudOptions{version, f.protector()});
}

// account.json of a linked account, written as the program writes it.
inline void write_account(const Folders& f, const std::string& server, const std::string& token,
                          const std::string& channel = "canal") {
  auto st =
      cloud::save_account_file(f.account(), cloud::LinkedAccount{server, token, channel}, *f.protector());
  if (!st) throw std::runtime_error(st.error());
}

inline json double_log(fixtures::ServiceDouble& d) { return json::parse(d.log()); }

// The websocket connections the double has seen, and the text frames of one of them.
inline json ws_connections(fixtures::ServiceDouble& d) { return double_log(d)["ws"]; }
inline std::vector<std::string> texts_of(const json& conn) {
  std::vector<std::string> out;
  for (auto& f : conn["frames"])
    if (f["kind"] == "text") out.push_back(f["data"].get<std::string>());
  return out;
}
inline std::vector<json> http_requests(fixtures::ServiceDouble& d, const std::string& route) {
  std::vector<json> out;
  const json log = double_log(d);
  for (auto& r : log["http"])
    if (r["route"] == route) out.push_back(r);
  return out;
}

template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return fixtures::wait_until(cond, limit);
}

// A test CA made once per test program, trusted through SSL_CERT_FILE.
inline const fixtures::TestCa& test_ca() {
  static fixtures::TestCa ca = [] {
    auto made = fixtures::make_test_ca(fixtures::make_temp_dir("cloud-ca"));
    ::setenv("SSL_CERT_FILE", made.ca_file.c_str(), 1);
    ::unsetenv("SSL_CERT_DIR");
    return made;
  }();
  return ca;
}

}  // namespace cloud_test
