#pragma once
// The updater's shared state: the update found by the last check, the version last announced
// and the status the page shows. Checks run 20 s after start, then daily, and on request.
// This build has no release host to ask: every check ends as an unreachable host would.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/result.h"

namespace app { class App; }

namespace updater {

// Field order is the order of its JSON form.
struct UpdateStatus {
  std::string current;
  bool checking = false;
  std::optional<std::string> available;
  std::string notes;
  std::optional<uint8_t> progress;
  bool installing = false;
  std::optional<std::string> error;
  std::optional<std::string> last_check;  // local time, RFC 3339
};

struct PendingUpdate {
  std::string version;
  std::string notes;
};

struct UpdateState {
  UpdateState() = default;
  ~UpdateState();  // stops the schedule
  UpdateState(const UpdateState&) = delete;
  UpdateState& operator=(const UpdateState&) = delete;

  std::mutex pending_lock;
  std::optional<PendingUpdate> pending_update;  // under pending_lock

  std::mutex notified_lock;
  std::optional<std::string> last_notified_version;  // under notified_lock

  mutable std::mutex status_lock;
  UpdateStatus status;  // under status_lock

  // The schedule thread and its stop request.
  std::mutex schedule_lock;
  std::condition_variable schedule_wake;
  bool schedule_stop = false;  // under schedule_lock
  std::thread schedule;
};

// Records the running version and starts the schedule (first check after `first_delay`,
// then every day). Returns at once.
void init_updater(std::shared_ptr<app::App> app, const std::string& version,
                  std::chrono::seconds first_delay = std::chrono::seconds(20));
// A copy of the status (the defaults when the application has no UpdateState).
UpdateStatus update_status_snapshot(app::App& app);
// Compact object: current, checking, available, notes, progress, installing, error, last_check.
std::string serialize_update_status(const UpdateStatus& status);
void emit_update_changed(app::App& app);
// One check; returns when it has ended (at once while another check, a download or an install
// runs). Its errors land in the status; a manual check that finds nothing emits update-none.
void check_for_update(app::App& app, bool manual);
// Downloads and installs the update found by the last check; an error text when that fails.
common::Status install_pending_update(app::App& app);

// Local time as RFC 3339 with the offset as ±hh:mm (never "Z"); the fraction of the second
// only as far as needed (none, 3, 6 or 9 digits).
std::string rfc3339_local(std::chrono::system_clock::time_point t);

}  // namespace updater
