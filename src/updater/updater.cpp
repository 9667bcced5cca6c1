/*
 * Checks and installs releases, with every step reported through one shared UpdateStatus.
 * check_for_update claims the status, lets run_check read the endpoints in order, keeps the update
 * found in pending_update_ and then decides whether to notify. install_pending_update copies that
 * pending update and lets download verify the signature and stream the package while publishing
 * progress. install verifies the received bytes again and starts the installer. Each shared field
 * has its own mutex, and each status edit is followed by changed() outside every lock; stopping_
 * is handed to each transfer so that stop() can cut it short.
 */
#include "updater/updater.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

#include "common/texts.h"
#include "net/http.h"
#include "platform/paths.h"
#include "platform/process_id.h"
#include "updater/minisign.h"
#include "updater/package.h"
#include "updater/release.h"

namespace updater {
namespace {

using ordered_json = nlohmann::ordered_json;
using namespace std::chrono;

// The error when every endpoint failed and none gave a more telling reason, such as a certificate
// failure or a bad manifest.
constexpr const char* kFetchFailed = "Could not fetch a valid release JSON from the remote";
constexpr const char* kNothingToInstall = "No hay ninguna actualización disponible";

// An absent value becomes JSON null, so the key is still written.
ordered_json optional_text(const std::optional<std::string>& s) {
  return s ? ordered_json(*s) : ordered_json(nullptr);
}

// Rebuilds the manifest form so that the signature and package code can read a pending update.
Release release_of(const PendingUpdate& u) { return Release{u.version, u.notes, u.url, u.signature}; }

}  // namespace

// version_ copies the argument before the body moves it into status_.current; moving it earlier
// would leave version_ empty.
Updater::Updater(std::string version, Config config, UpdaterEvents& events)
    : events_(events), config_(std::move(config)), version_(version) {
  status_.current = std::move(version);
}

// stop() wakes the schedule's wait and cuts any transfer through stopping_; without it the join
// could wait out a whole period.
Updater::~Updater() {
  stop();
  if (schedule_.joinable()) schedule_.join();
}

void Updater::stop() {
  // schedule_stop_ is set under the lock, so the waiting thread either sees it before it sleeps or
  // gets the notification.
  stopping_.store(true);
  {
    std::lock_guard lock(schedule_lock_);
    schedule_stop_ = true;
  }
  schedule_wake_.notify_all();
}

void Updater::start_schedule(seconds first_delay, seconds period) {
  std::lock_guard lock(schedule_lock_);
  // Under the lock, so two callers cannot both start a thread, and no thread starts after stop().
  if (schedule_.joinable() || schedule_stop_) return;
  schedule_ = std::thread([this, first_delay, period] { schedule_loop(first_delay, period); });
}

void Updater::schedule_loop(seconds first_delay, seconds period) {
  // Returns true when the whole delay passed and false when stop was asked, because wait_for
  // returns the predicate's value.
  auto wait = [&](seconds d) {
    std::unique_lock lock(schedule_lock_);
    return !schedule_wake_.wait_for(lock, d, [&] { return schedule_stop_; });
  };
  if (!wait(first_delay)) return;
  // An earlier program's install has run by now (its installer started this program).
  if (!config_.work_dir.empty()) remove_leftover_installs(config_.work_dir, platform::current_process_id());
  for (;;) {
    // The period is counted from the end of each check: a check that takes 5 s starts the next one
    // 86405 s after it began.
    check_for_update(false);
    if (!wait(period)) return;
  }
}


UpdateStatus Updater::status() const {
  std::lock_guard lock(status_lock_);
  return status_;
}

// The edit runs under status_lock_ and sends no event; calling status() inside it would deadlock
// on the non-recursive mutex.
void Updater::edit_status(const std::function<void(UpdateStatus&)>& edit) {
  std::lock_guard lock(status_lock_);
  edit(status_);
}

// status() copies under the lock, and the event is sent with no lock held, as UpdaterEvents
// requires.
void Updater::changed() { events_.update_changed(status()); }

std::string serialize_update_status(const UpdateStatus& s) {
  ordered_json j;
  j["current"] = s.current;
  j["checking"] = s.checking;
  j["available"] = optional_text(s.available);
  j["notes"] = s.notes;
  j["progress"] = s.progress ? ordered_json(static_cast<unsigned>(*s.progress)) : ordered_json(nullptr);
  j["installing"] = s.installing;
  j["error"] = optional_text(s.error);
  j["last_check"] = optional_text(s.last_check);
  // Compact output; invalid UTF-8 in any text is replaced with U+FFFD instead of throwing.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void Updater::check_for_update(bool manual) {
  {
    std::lock_guard lock(status_lock_);
    // A download in progress counts as busy through progress, because 0 is still a set value; the
    // test and the claim share one lock.
    if (status_.checking || status_.installing || status_.progress) return;
    status_.checking = true;
    status_.error.reset();
  }
  changed();

  auto outcome = run_check();
  if (outcome) {
    const auto& found = outcome.value();
    {
      std::lock_guard lock(pending_lock_);
      // Only a check that succeeds replaces the pending update, even when it finds nothing; a
      // failed check keeps the earlier one.
      pending_update_ = found;
    }
    {
      std::lock_guard lock(status_lock_);
      status_.available = found ? std::optional(found->version) : std::nullopt;
      status_.notes = found ? found->notes : "";
    }
    changed();
  }
  {
    std::lock_guard lock(status_lock_);
    status_.checking = false;
    // Stamped after every check, whether it failed or not.
    status_.last_check = rfc3339_local(system_clock::now());
    if (!outcome) status_.error = outcome.error();
  }
  changed();
  if (!outcome) return;
  if (!outcome.value()) {
    if (manual) events_.update_none();
    return;
  }

  const std::string version = outcome.value()->version;
  bool fresh;
  {
    std::lock_guard lock(notified_lock_);
    // Daily checks that keep finding the same version announce it only once; a manual check always
    // announces it.
    fresh = last_notified_version_ != version;
    last_notified_version_ = version;
  }
  if (fresh || manual)
    events_.update_notify("BrivonClips", update_notification_body(events_.ui_language(), version));
  const char* autoinstall = std::getenv("BRIVON_UPDATE_AUTOINSTALL");
  // Only the exact value "1" installs straight away; the result is dropped because its error
  // already lands in the status.
  if (autoinstall && std::string_view(autoinstall) == "1") (void)install_pending_update();
}

common::Result<std::optional<PendingUpdate>> Updater::run_check() {
  auto endpoints = check_endpoints(config_.endpoints);
  if (!endpoints) return common::err(endpoints.error());
  if (endpoints->empty()) return common::err("No updater endpoint is configured");
  auto running = parse_semver(version_);
  if (!running) return common::err("The running version is not a semantic version: " + version_);
  std::string failure = kFetchFailed;
  for (const auto& url : *endpoints) {
    // A non-https endpoint ends the whole check instead of being skipped.
    if (!url.starts_with("https://")) return common::err(kInsecureEndpoint);
    net::Request request;
    request.url = url;
    request.https_only = true;
    request.max_body_bytes = 1u << 20;
    auto answer = net::perform(request, &stopping_);
    // A host that answers with a certificate we cannot trust is worth naming: it is no
    // network outage but a man in the middle, a wrong clock or a broken host.
    if (!answer && net::is_certificate_failure(answer.error())) failure = answer.error();
    // Network errors and non-2xx answers move on to the next endpoint.
    if (!answer || answer->status < 200 || answer->status > 299) continue;
    auto release = parse_manifest(answer->body);
    if (!release) {
      failure = release.error();
      continue;
    }
    // The first valid manifest decides and later endpoints are not read. Running 1.2.0 with
    // manifest 1.2.0-beta.1 gives success with no update, because a pre-release orders below its
    // release.
    if (!(*parse_semver(release->version) > *running)) return std::optional<PendingUpdate>();
    return std::optional(PendingUpdate{release->version, release->notes, release->url, release->signature});
  }
  return common::err(failure);
}

common::Status Updater::install_pending_update() {
  std::optional<PendingUpdate> update;
  {
    std::lock_guard lock(pending_lock_);
    // Copied so that the long download holds no lock.
    update = pending_update_;
  }
  if (!update) return common::err(kNothingToInstall);
  {
    std::lock_guard lock(status_lock_);
    // A download or install already under way makes this call return success without doing
    // anything.
    if (status_.progress || status_.installing) return {};
    status_.progress = 0;
    status_.error.reset();
  }
  changed();

  auto package = download(*update);
  if (!package) {
    {
      std::lock_guard lock(status_lock_);
      status_.progress.reset();
      status_.error = package.error();
    }
    changed();
    return common::err(package.error());
  }
  {
    std::lock_guard lock(status_lock_);
    status_.progress.reset();
    status_.installing = true;
  }
  changed();

  // Recording stops only after the download succeeded, so a failed download never interrupts it.
  const bool was_recording = events_.stop_recording_for_install();
  auto installed = install(*update, package.value());
  if (!installed) {
    {
      std::lock_guard lock(status_lock_);
      status_.installing = false;
      status_.error = installed.error();
    }
    changed();
    // Recording was stopped only for the installer; every view says it runs again.
    if (was_recording) events_.resume_recording();
    return installed;
  }
  // installing stays true, so no check or install starts while the program ends.
  events_.quit_for_install();
  return {};
}

common::Result<std::string> Updater::program_prefix() const {
  if (!config_.program.empty()) return install_prefix(config_.program);
  auto exe = platform::executable_path();
  if (!exe) return common::err(exe.error());
  return install_prefix(*exe);
}

common::Result<std::string> Updater::download(const PendingUpdate& update) {
  auto key = decode_public_key(config_.pubkey);
  if (!key) return common::err(key.error());
  const Release release = release_of(update);
  auto sig = release_signature(release, *key, version_);
  if (!sig) return common::err(sig.error());
  // Only an installed program can be replaced: say so before fetching anything.
  if (auto prefix = program_prefix(); !prefix) return common::err(prefix.error());
  if (config_.work_dir.empty()) return common::err("No folder for downloaded packages is configured");

  ProgressSteps steps;
  // Status and events change only when ProgressSteps yields a percent.
  auto on_chunk = [&](uint64_t n, uint64_t total) {
    auto percent = steps.add(n, total);
    if (!percent) return;
    {
      std::lock_guard lock(status_lock_);
      status_.progress = *percent;
    }
    changed();
  };
  return download_package(release, *key, *sig, on_chunk, &stopping_);
}

common::Status Updater::install(const PendingUpdate& update, const std::string& package) {
  // Checked again over the very bytes that go to the installer.
  auto key = decode_public_key(config_.pubkey);
  if (!key) return common::err(key.error());
  auto sig = release_signature(release_of(update), *key, version_);
  if (!sig) return common::err(sig.error());
  // Checks the downloaded bytes themselves against the signature.
  if (auto checked = verify(*key, *sig, package); !checked) return checked;
  auto prefix = program_prefix();
  if (!prefix) return common::err(prefix.error());
  // No installer starts once stop() has run before this point.
  if (stopping_.load()) return common::err("BrivonClips is closing; the update was not installed");
  InstallPlan plan;
  plan.work_dir = config_.work_dir;
  plan.prefix = *prefix;
  // Any mode other than "passive" turns passive off.
  plan.passive = config_.install_mode == "passive";
  plan.wait_pid = platform::current_process_id();
  return start_installer(package, plan);
}

std::string update_notification_body(const std::string& language, const std::string& version) {
  std::string text = common::native_text(language, "update_available");
  const std::string mark = "{version}";
  // Only the first "{version}" is replaced; a text without the mark comes back unchanged.
  if (auto at = text.find(mark); at != std::string::npos) text.replace(at, mark.size(), version);
  return text;
}

}  // namespace updater
