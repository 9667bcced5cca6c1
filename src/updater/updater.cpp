#include "updater/updater.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <nlohmann/json.hpp>


namespace updater {
namespace {

using ordered_json = nlohmann::ordered_json;
using namespace std::chrono;

constexpr const char* kInsecureEndpoint =
    "The configured updater endpoint must use a secure protocol like `https`.";
// What the release host's absence looks like to the check.
constexpr const char* kUnreachable = "Could not fetch a valid release JSON from the remote";

ordered_json optional_text(const std::optional<std::string>& s) {
  return s ? ordered_json(*s) : ordered_json(nullptr);
}

// The endpoint that BRIVON_UPDATE_URL names, or the failure of reading it.
common::Status check_endpoint_override() {
  const char* env = std::getenv("BRIVON_UPDATE_URL");
  if (!env) return {};
  std::string url = env;
  auto colon = url.find(':');
  bool has_scheme = colon != std::string::npos && colon > 0 &&
                    std::isalpha(static_cast<unsigned char>(url[0]));
  for (size_t i = 1; has_scheme && i < colon; i++) {
    char c = url[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      has_scheme = false;
  }
  if (!has_scheme) return common::err("relative URL without a base");
  std::string scheme = url.substr(0, colon);
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "https") return common::err(kInsecureEndpoint);
  if (url.compare(colon, 3, "://") != 0 || url.size() == colon + 3) return common::err("empty host");
  return {};
}

// The check itself: the release host is not reachable from this build.
common::Result<std::optional<PendingUpdate>> run_check() {
  if (auto s = check_endpoint_override(); !s) return common::err(s.error());
  return common::err(kUnreachable);
}

}  // namespace

Updater::Updater(std::string version, UpdaterEvents& events) : events_(events) {
  status_.current = std::move(version);
}

Updater::~Updater() {
  {
    std::lock_guard lock(schedule_lock_);
    schedule_stop_ = true;
  }
  schedule_wake_.notify_all();
  if (schedule_.joinable()) schedule_.join();
}

void Updater::start_schedule(seconds first_delay) {
  std::lock_guard lock(schedule_lock_);
  if (schedule_.joinable() || schedule_stop_) return;
  schedule_ = std::thread([this, first_delay] { schedule_loop(first_delay); });
}

void Updater::schedule_loop(seconds first_delay) {
  auto wait = [&](seconds d) {
    std::unique_lock lock(schedule_lock_);
    return !schedule_wake_.wait_for(lock, d, [&] { return schedule_stop_; });
  };
  if (!wait(first_delay)) return;
  for (;;) {
    check_for_update(false);
    if (!wait(seconds(86400))) return;
  }
}

std::string rfc3339_local(system_clock::time_point t) {
  auto secs = time_point_cast<seconds>(t);
  if (secs > t) secs -= seconds(1);
  auto nanos = duration_cast<nanoseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = date;
  if (nanos != 0) {
    char frac[32];
    if (nanos % 1000000 == 0) std::snprintf(frac, sizeof frac, ".%03lld", static_cast<long long>(nanos / 1000000));
    else if (nanos % 1000 == 0) std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(nanos / 1000));
    else std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    out += frac;
  }
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char zone[48];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return out + zone;
}

UpdateStatus Updater::status() const {
  std::lock_guard lock(status_lock_);
  return status_;
}

void Updater::edit_status(const std::function<void(UpdateStatus&)>& edit) {
  std::lock_guard lock(status_lock_);
  edit(status_);
}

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
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void Updater::check_for_update(bool manual) {
  {
    std::lock_guard lock(status_lock_);
    if (status_.checking || status_.installing || status_.progress) return;
    status_.checking = true;
    status_.error.reset();
  }
  changed();

  auto outcome = run_check();
  if (outcome) {
    auto found = outcome.value();
    {
      std::lock_guard lock(pending_lock_);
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
    status_.last_check = rfc3339_local(system_clock::now());
    if (!outcome) status_.error = outcome.error();
  }
  changed();
  // A found update (announcement, automatic install) cannot happen without a release host.
  if (outcome && !outcome.value() && manual) events_.update_none();
}

common::Status Updater::install_pending_update() {
  {
    std::lock_guard lock(status_lock_);
    if (status_.progress || status_.installing) return {};
  }
  std::lock_guard lock(pending_lock_);
  if (!pending_update_) return common::err("No hay ninguna actualización disponible");
  // Unreachable in this build: no check ever finds an update.
  return common::err("No hay ninguna actualización disponible");
}

}  // namespace updater
