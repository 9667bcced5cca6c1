#include "updater/updater.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <nlohmann/json.hpp>

#include "app/app.h"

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

void schedule_loop(std::weak_ptr<app::App> weak, UpdateState* st, seconds first_delay) {
  auto wait = [&](seconds d) {
    std::unique_lock lock(st->schedule_lock);
    return !st->schedule_wake.wait_for(lock, d, [&] { return st->schedule_stop; });
  };
  if (!wait(first_delay)) return;
  for (;;) {
    if (auto app = weak.lock()) check_for_update(*app, false);
    if (!wait(seconds(86400))) return;
  }
}

}  // namespace

UpdateState::~UpdateState() {
  {
    std::lock_guard lock(schedule_lock);
    schedule_stop = true;
  }
  schedule_wake.notify_all();
  if (schedule.joinable()) {
    // The last handle may be dropped by the schedule thread itself.
    if (schedule.get_id() == std::this_thread::get_id()) schedule.detach();
    else schedule.join();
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

void init_updater(std::shared_ptr<app::App> app, const std::string& version, seconds first_delay) {
  auto* st = app->updates();
  if (!st) return;
  {
    std::lock_guard lock(st->status_lock);
    st->status.current = version;
  }
  std::lock_guard lock(st->schedule_lock);
  if (st->schedule.joinable()) return;
  st->schedule = std::thread(schedule_loop, std::weak_ptr<app::App>(app), st, first_delay);
}

UpdateStatus update_status_snapshot(app::App& app) {
  auto* st = app.updates();
  if (!st) return {};
  std::lock_guard lock(st->status_lock);
  return st->status;
}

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

void emit_update_changed(app::App& app) {
  app.emit("update-changed", serialize_update_status(update_status_snapshot(app)));
}

void check_for_update(app::App& app, bool manual) {
  auto* st = app.updates();
  if (!st) return;
  {
    std::lock_guard lock(st->status_lock);
    if (st->status.checking || st->status.installing || st->status.progress) return;
    st->status.checking = true;
    st->status.error.reset();
  }
  emit_update_changed(app);

  auto outcome = run_check();
  if (outcome) {
    auto found = outcome.value();
    {
      std::lock_guard lock(st->pending_lock);
      st->pending_update = found;
    }
    {
      std::lock_guard lock(st->status_lock);
      st->status.available = found ? std::optional(found->version) : std::nullopt;
      st->status.notes = found ? found->notes : "";
    }
    emit_update_changed(app);
  }
  {
    std::lock_guard lock(st->status_lock);
    st->status.checking = false;
    st->status.last_check = rfc3339_local(system_clock::now());
    if (!outcome) st->status.error = outcome.error();
  }
  emit_update_changed(app);
  // A found update (announcement, automatic install) cannot happen without a release host.
  if (outcome && !outcome.value() && manual) app.emit("update-none", "null");
}

common::Status install_pending_update(app::App& app) {
  auto* st = app.updates();
  if (!st) return common::err("No hay ninguna actualización disponible");
  {
    std::lock_guard lock(st->status_lock);
    if (st->status.progress || st->status.installing) return {};
  }
  std::lock_guard lock(st->pending_lock);
  if (!st->pending_update) return common::err("No hay ninguna actualización disponible");
  // Unreachable in this build: no check ever finds an update.
  return common::err("No hay ninguna actualización disponible");
}

}  // namespace updater
