#pragma once
// The updater: the update found by the last check, the version last announced and the status
// the page shows. Checks run after a first delay (20 s), then daily, and on request. The
// schedule thread belongs to the Updater and is joined by its destructor.
// This build has no release host to ask: every check ends as an unreachable host would.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/result.h"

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

// What the updater tells the rest of the program; called from the updater's threads or the
// caller's, never under the updater's locks.
class UpdaterEvents {
 public:
  virtual ~UpdaterEvents() = default;
  virtual void update_changed(const UpdateStatus& status) = 0;
  // A check asked for by the user found nothing newer.
  virtual void update_none() = 0;
};

class Updater {
 public:
  // `events` must outlive the updater. Starts nothing.
  Updater(std::string version, UpdaterEvents& events);
  ~Updater();  // stops the schedule and joins it
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Starts the schedule: the first check after `first_delay`, then one a day after each ends.
  // Later calls do nothing.
  void start_schedule(std::chrono::seconds first_delay = std::chrono::seconds(20));
  UpdateStatus status() const;
  // One check; returns when it has ended (at once while another check, a download or an
  // install runs). Its errors land in the status; a manual check that finds nothing says so.
  void check_for_update(bool manual);
  // Downloads and installs the update found by the last check; an error text when that fails.
  common::Status install_pending_update();
  // The download and install record their progress here; tests stand in for them.
  void edit_status(const std::function<void(UpdateStatus&)>& edit);

 private:
  void schedule_loop(std::chrono::seconds first_delay);
  void changed();

  UpdaterEvents& events_;

  std::mutex pending_lock_;
  std::optional<PendingUpdate> pending_update_;  // under pending_lock_

  mutable std::mutex status_lock_;
  UpdateStatus status_;  // under status_lock_

  std::mutex schedule_lock_;
  std::condition_variable schedule_wake_;
  bool schedule_stop_ = false;  // under schedule_lock_
  std::thread schedule_;        // under schedule_lock_ while started
};

// Compact object: current, checking, available, notes, progress, installing, error, last_check.
std::string serialize_update_status(const UpdateStatus& status);

// Local time as RFC 3339 with the offset as ±hh:mm (never "Z"); the fraction of the second
// only as far as needed (none, 3, 6 or 9 digits).
std::string rfc3339_local(std::chrono::system_clock::time_point t);

}  // namespace updater
