// The commands that show the program's state: engine status, settings, monitors, version,
// service link, voice and updater. Each copies a snapshot under its lock and answers it.
#include "app/app.h"
#include "app/handlers.h"
#include "cloud/cloud.h"
#include "engine/engine.h"
#include "engine/monitors.h"
#include "settings/settings.h"
#include "updater/updater.h"
#include "voice/voice.h"

namespace app {
namespace {

// Every handler runs after the setup step registered AppState; a call that comes earlier
// (only possible from a test harness) gets a plain refusal rather than a crash.
constexpr const char* kNotReady = "la aplicación todavía no está lista";

}  // namespace

CommandResult get_status_command(std::shared_ptr<App> app, const nlohmann::json&) {
  auto* state = app->state();
  if (!state || !state->engine) return common::err(kNotReady);
  return engine::engine_snapshot_json(state->engine->status());
}

CommandResult get_settings_command(std::shared_ptr<App> app, const nlohmann::json&) {
  auto* state = app->state();
  if (!state) return common::err(kNotReady);
  return settings::settings_to_json(state->settings_snapshot());
}

CommandResult list_monitors_command(std::shared_ptr<App>, const nlohmann::json&) {
  return engine::monitors_json(engine::enumerate_monitors());
}

CommandResult app_info_command(std::shared_ptr<App> app, const nlohmann::json&) {
  auto* state = app->state();
  nlohmann::ordered_json info;
  info["version"] = app->version();
  info["ffmpeg"] = state && state->engine ? state->engine->ffmpeg() : std::string();
  return json_reply(info);
}

CommandResult get_cloud_command(std::shared_ptr<App> app, const nlohmann::json&) {
  auto* state = app->state();
  if (!state || !state->cloud) return common::err(kNotReady);
  return cloud::cloud_status_json(state->cloud->status());
}

CommandResult get_voice_command(std::shared_ptr<App> app, const nlohmann::json&) {
  auto* state = app->state();
  if (!state || !state->voice) return common::err(kNotReady);
  return voice::voice_status_json(state->voice->status());
}

CommandResult get_update_command(std::shared_ptr<App> app, const nlohmann::json&) {
  auto* state = app->state();
  if (!state || !state->updater) return updater::serialize_update_status({});
  return updater::serialize_update_status(state->updater->status());
}

}  // namespace app
