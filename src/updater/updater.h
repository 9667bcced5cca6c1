#pragma once
// The updater: the update found by the last check, the version last announced and the status
// the page shows. Checks read the release manifest over https 20 s after start, then a day
// after each check ends, and on request; an install downloads the package named there, checks
// its minisign signature and hands exactly the checked bytes to its installer, which replaces
// the program once it has ended. The schedule thread belongs to the Updater and is joined by
// its destructor.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"
#include "common/time_text.h"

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

// The update a check found: what the page shows and what the install fetches.
struct PendingUpdate {
  std::string version;
  std::string notes;
  std::string url;        // the package, https
  std::string signature;  // Base64 of its minisign signature file
};

struct Config {
  std::vector<std::string> endpoints;    // release manifests, tried in order
  std::string pubkey;                    // Base64 of the release key's minisign public-key file
  std::string install_mode = "passive";  // "passive": the installer starts the new version
  std::string work_dir;                  // private folder for downloaded packages
  std::string program;                   // the running program; empty: this process's file
};

// What the updater tells the rest of the program; called from the updater's threads or the
// caller's, never under the updater's locks.
class UpdaterEvents {
 public:
  virtual ~UpdaterEvents() = default;
  virtual void update_changed(const UpdateStatus& status) = 0;
  // A check asked for by the user found nothing newer.
  virtual void update_none() = 0;
  // A desktop notification; failing to show it is fine.
  virtual void update_notify(const std::string& title, const std::string& body) = 0;
  // The language of native texts now ("en", or anything else for Spanish).
  virtual std::string ui_language() = 0;
  // Recording stops so that the installer can replace the program's files; true when it was
  // recording (or starting to).
  virtual bool stop_recording_for_install() = 0;
  // The install failed after recording stopped for it: recording starts again.
  virtual void resume_recording() = 0;
  // The installer runs and waits for this program to end: the program ends its usual way.
  virtual void quit_for_install() = 0;
};

class Updater {
 public:
  // `events` must outlive the updater. Starts nothing and touches no file.
  Updater(std::string version, Config config, UpdaterEvents& events);
  Updater(std::string version, UpdaterEvents& events) : Updater(std::move(version), Config{}, events) {}
  ~Updater();  // stop(), then joins the schedule
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Starts the schedule: the first check after `first_delay`, then one `period` after each
  // ends. Later calls do nothing.
  void start_schedule(std::chrono::seconds first_delay = std::chrono::seconds(20),
                      std::chrono::seconds period = std::chrono::seconds(86400));
  // The program is ending: a transfer under way gives up, no installer starts, the schedule
  // wakes up and ends. Returns at once.
  void stop();
  UpdateStatus status() const;
  // One check; returns when it has ended (at once while another check, a download or an
  // install runs). Its errors land in the status; a manual check that finds nothing says so.
  void check_for_update(bool manual);
  // Downloads and installs the update found by the last check; an error text when that fails.
  // On success the installer runs and the program has been asked to end.
  common::Status install_pending_update();
  // Tests stand in for a download or an install under way with this.
  void edit_status(const std::function<void(UpdateStatus&)>& edit);

 private:
  void schedule_loop(std::chrono::seconds first_delay, std::chrono::seconds period);
  common::Result<std::optional<PendingUpdate>> run_check();
  common::Result<std::string> download(const PendingUpdate& update);
  common::Status install(const PendingUpdate& update, const std::string& package);
  common::Result<std::string> program_prefix() const;
  void changed();

  UpdaterEvents& events_;
  const Config config_;
  const std::string version_;
  std::atomic<bool> stopping_{false};

  std::mutex pending_lock_;
  std::optional<PendingUpdate> pending_update_;  // under pending_lock_

  std::mutex notified_lock_;
  std::optional<std::string> last_notified_version_;  // under notified_lock_

  mutable std::mutex status_lock_;
  UpdateStatus status_;  // under status_lock_

  std::mutex schedule_lock_;
  std::condition_variable schedule_wake_;
  bool schedule_stop_ = false;  // under schedule_lock_
  std::thread schedule_;        // under schedule_lock_ while started
};

// Compact object: current, checking, available, notes, progress, installing, error, last_check.
std::string serialize_update_status(const UpdateStatus& status);

using common::rfc3339_local;

// The notification of a found version, in `language`.
std::string update_notification_body(const std::string& language, const std::string& version);

}  // namespace updater
