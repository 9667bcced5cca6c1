/*
 * Turns each subsystem report into an action on the App: status reports are emitted as page events
 * with JSON payloads, while others refresh the tray, show notifications, play sounds or show the
 * window. Queries from the voice, service and updater objects read the AppState. They fall back to
 * an empty answer, a default or a kNoConnection error while the state is not yet registered or the
 * object they need is absent.
 */
#include "app/subsystem_events.h"

#include "app/app.h"
#include "app/chat_clip.h"
#include "app/events.h"
#include "app/handlers.h"

namespace app {

// The payload is the literal "null"; the event only says that the status has changed.
void SubsystemEvents::start_requested() { app_.emit(events::kStatusChanged, "null"); }

// refresh_tray also emits status-changed after posting its toolkit work, so no separate emit is
// needed here.
void SubsystemEvents::start_settled() { app_.refresh_tray(); }

void SubsystemEvents::voice_changed(const voice::VoiceStatus& status) {
  app_.emit(events::kVoiceChanged, voice::voice_status_json(status));
}

void SubsystemEvents::voice_notify(const std::string& title, const std::string& body) { app_.notify(title, body); }

void SubsystemEvents::voice_sound(const std::string& name) { play_sound(app_, name); }

common::Result<voice::VoiceReply> SubsystemEvents::send_voice_command(const std::string& text,
                                                                      const std::string& language) {
  AppState* st = app_.state();
  // A voice command sent before setup registers the state, or without a service object, fails the
  // same way as a lost connection.
  if (!st || !st->cloud) return common::err(cloud::kNoConnection);
  return st->cloud->send_voice_command(text, language);
}

// The words the service sent last, in its hello or a later voice configuration.
std::vector<std::string> SubsystemEvents::voice_hints() {
  AppState* st = app_.state();
  if (!st || !st->cloud) return {};
  return st->cloud->status().hints;
}

void SubsystemEvents::cloud_changed(const cloud::CloudStatus& status) {
  app_.emit(events::kCloudChanged, cloud::cloud_status_json(status));
}

void SubsystemEvents::clip_requested(const cloud::ClipRequest& request) {
  handle_clip_request(app_, request);
}

// With no state or engine, the limit is dropped rather than kept for later.
void SubsystemEvents::plan_limit(uint32_t max_secs) {
  if (AppState* st = app_.state(); st && st->engine) st->engine->set_plan_max_secs(max_secs);
}

// Reports whether the engine is running and how many seconds are buffered; without an engine, a
// value-initialised state.
cloud::RecordingState SubsystemEvents::recording_state() {
  AppState* st = app_.state();
  if (!st || !st->engine) return {};
  const engine::EngineSnapshot s = st->engine->status();
  return {s.running, s.buffered_secs};
}

// Qualified so that it calls the free function, not this member.
void SubsystemEvents::open_in_browser(const std::string& url) { app::open_in_browser(url); }

void SubsystemEvents::show_main_window() { app_.show_main_window(); }

void SubsystemEvents::update_changed(const updater::UpdateStatus& status) {
  app_.emit(events::kUpdateChanged, updater::serialize_update_status(status));
}

void SubsystemEvents::update_none() { app_.emit(events::kUpdateNone, "null"); }

void SubsystemEvents::update_notify(const std::string& title, const std::string& body) {
  app_.notify(title, body);
}

std::string SubsystemEvents::ui_language() { return app::ui_language(app_); }

// The status is read before stopping, so the result is true only if a recording was running or
// starting when the call came; resume_recording restarts it through start_engine.
bool SubsystemEvents::stop_recording_for_install() {
  AppState* st = app_.state();
  if (!st || !st->engine) return false;
  const auto before = st->engine->status();
  st->engine->engine_stop();
  app_.refresh_tray();
  return before.running || before.starting;
}

void SubsystemEvents::resume_recording() { start_engine(app_); }

void SubsystemEvents::quit_for_install() { app_.quit(); }

}  // namespace app
