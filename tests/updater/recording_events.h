#pragma once
// The rest of the program as the updater sees it, recorded: every report in order, as one text
// each ("update-changed {json}", "update-none", "notify title|body", "stop-recording",
// "resume-recording", "quit").
#include <mutex>
#include <string>
#include <vector>

#include "updater/updater.h"

namespace testing_support {

class RecordingEvents : public updater::UpdaterEvents {
 public:
  void update_changed(const updater::UpdateStatus& status) override {
    add("update-changed " + updater::serialize_update_status(status));
  }
  void update_none() override { add("update-none"); }
  void update_notify(const std::string& title, const std::string& body) override {
    add("notify " + title + "|" + body);
  }
  std::string ui_language() override {
    std::lock_guard l(lock_);
    return language_;
  }
  bool stop_recording_for_install() override {
    add("stop-recording");
    std::lock_guard l(lock_);
    return recording_;
  }
  void resume_recording() override { add("resume-recording"); }
  void quit_for_install() override { add("quit"); }

  void set_language(const std::string& l) {
    std::lock_guard g(lock_);
    language_ = l;
  }
  void set_recording(bool r) {
    std::lock_guard g(lock_);
    recording_ = r;
  }
  std::vector<std::string> all() {
    std::lock_guard l(lock_);
    return reports_;
  }
  // The reports' first words ("update-changed", "notify", ...).
  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    for (auto& r : all()) out.push_back(r.substr(0, r.find(' ')));
    return out;
  }
  void clear() {
    std::lock_guard l(lock_);
    reports_.clear();
  }

 private:
  void add(std::string r) {
    std::lock_guard l(lock_);
    reports_.push_back(std::move(r));
  }
  std::mutex lock_;
  std::vector<std::string> reports_;
  std::string language_ = "es";
  bool recording_ = true;
};

}  // namespace testing_support
