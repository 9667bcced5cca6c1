/*
 * Backs the handlers declared in handlers_sync.h. Most of them hand work to the engine, the clip
 * saver, the cloud link or the voice model and then reply with the JSON text null, whatever that
 * work does. The diagnostics text takes snapshots of settings, engine, cloud and updater state,
 * then adds the monitor list and the log tail. Where AppState or a subsystem is absent, defaults
 * stand in. The whole text then passes through diag::redact_user_paths. Replies are dumped with
 * invalid UTF-8 replaced, so a device or log byte cannot make the dump throw.
 */
#include "app/handlers_sync.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "app/clip_save.h"
#include "audio/mic_list.h"
#include "cloud/cloud.h"
#include "common/utf8.h"
#include "diag/log.h"
#include "engine/engine.h"
#include "engine/monitors.h"
#include "platform/os_info.h"
#include "platform/read_file.h"
#include "updater/updater.h"
#include "voice/voice.h"

namespace app {
namespace {

// The reply of every command here that has nothing to report, including toggle_recording when no
// engine exists.
const std::string kNull = "null";

// Spelled as JSON booleans for the diagnostics lines.
const char* yes_no(bool b) { return b ? "true" : "false"; }

// The last `keep` lines of the current log file joined by line feeds; empty when the file
// cannot be read or is not UTF-8. Read without the log lock: a line being appended right now
// may come out cut.
std::string log_tail(const std::string& dir, size_t keep) {
  platform::ReadOptions options;
  // 8u << 20 is 8,388,608 bytes, the most this read accepts.
  options.max_bytes = 8u << 20;  // rotated above 1 MiB
  auto read = platform::read_file(dir + "/brivonclips.log", options);
  // A failed read and a read that yields no contents both give an empty tail.
  if (!read || !read.value()) return {};
  std::string text = std::move(*read.value());
  if (!common::is_valid_utf8(text)) return {};
  std::vector<std::string_view> lines;
  std::string_view rest(text);
  // Splits on line feeds and drops one carriage return per line, so CRLF files read the same. A
  // text ending in a line feed adds no empty last line: "a\nb\n" gives ["a", "b"].
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  size_t first = lines.size() > keep ? lines.size() - keep : 0;
  std::string out;
  for (size_t i = first; i < lines.size(); ++i) {
    // Joined without a trailing line feed.
    if (i > first) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string monitor_list_text(const std::vector<engine::MonitorInfo>& monitors) {
  if (monitors.empty()) return "ninguna detectada";
  std::string out;
  for (const auto& m : monitors) {
    if (!out.empty()) out += " | ";
    // Indexes are shown one-based: index 0, name "X", 1920x1080, primary gives "1:X 1920x1080
    // (principal)".
    out += std::to_string(m.index + 1) + ":" + m.name + " " + std::to_string(m.width) + "x" +
           std::to_string(m.height);
    if (m.primary) out += " (principal)";
  }
  return out;
}

}  // namespace

std::string build_diagnostics_text(App& app) {
  AppState* state = app.state();
  // Without AppState the default settings stand in; the engine, cloud and updater records stay
  // default-constructed.
  settings::Settings s = state ? state->settings_snapshot() : settings::default_settings();
  engine::EngineSnapshot eng;
  if (state && state->engine) eng = state->engine->status();
  cloud::CloudStatus link;
  if (state && state->cloud) link = state->cloud->status();
  updater::UpdateStatus upd;
  if (state && state->updater) upd = state->updater->status();
  auto monitors = engine::enumerate_monitors();

  std::string t;
  t += "BrivonClips " + app.version() + " · " + platform::os_version_text() + "\n";
  t += std::string("Grabando: ") + (eng.running ? "sí" : "no") +
       " · codificador: " + eng.encoder.value_or("—") + " · buffer " + std::to_string(eng.buffered_secs) +
       "/" + std::to_string(eng.max_secs) + " s\n";
  if (eng.last_error) t += "Último error del motor: " + *eng.last_error + "\n";
  t += "Vídeo: calidad " + s.quality + " · " + std::to_string(s.fps) + " fps · cursor " +
       yes_no(s.show_cursor) + " · pantalla " + std::to_string(uint64_t{s.monitor} + 1) + "\n";
  t += "Pantallas: " + monitor_list_text(monitors) + "\n";
  t += std::string("Audio: equipo ") + yes_no(s.system_audio) + " · micrófono " + yes_no(s.mic) +
       (s.mic_device.empty() ? std::string(" (predeterminado)") : " (" + s.mic_device + ")") +
       " · volumen micro " + std::to_string(s.mic_volume) + " %\n";
  t += "Clips: " + std::to_string(s.clip_secs) + " s · guardar en " + s.storage_mode + " · borrar tras " +
       std::to_string(s.keep_days) + " días\n";
  t += "Cuenta BrivonBot: ";
  if (link.linked) {
    t += std::string("vinculada") + (link.connected ? " · conectada" : " · SIN conexión") +
         (link.premium ? " · premium" : " · gratis");
  } else {
    t += "sin vincular";
  }
  t += "\n";
  t += "Actualizaciones: " + (upd.available ? "disponible " + *upd.available : std::string("al día")) +
       (upd.error ? " · error: " + *upd.error : std::string()) + "\n";
  t += "\n--- Registro (últimas 150 líneas) ---\n";
  // The log header is written even when log_dir is empty; only the tail is then left out.
  if (std::string dir = diag::log_dir(); !dir.empty()) t += log_tail(dir, 150);
  // Redaction covers the whole text, so monitor names, microphone names and log lines are redacted
  // too.
  return diag::redact_user_paths(t);
}

common::Result<std::string> toggle_recording_command(std::shared_ptr<App> app, const nlohmann::json&) {
  AppState* state = app->state();
  // Unlike the state queries, a missing engine is not an error here; the command answers null and
  // does nothing.
  if (!state || !state->engine) return kNull;
  if (state->engine->is_running()) {
    state->engine->engine_stop();
    // Only the stop path refreshes the tray here; start_engine's attempt refreshes it when it
    // ends.
    app->refresh_tray();
  } else {
    start_engine(*app);
  }
  return kNull;
}

common::Result<std::string> request_clip_command(std::shared_ptr<App> app, const nlohmann::json&) {
  spawn_save_clip(std::move(app));
  return kNull;
}

common::Result<std::string> copy_diagnostics_command(std::shared_ptr<App> app, const nlohmann::json&) {
  // The text goes out as one JSON string literal.
  return nlohmann::json(build_diagnostics_text(*app))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

common::Result<std::string> list_mics_command(std::shared_ptr<App>, const nlohmann::json&) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& mic : audio::list_microphones()) {
    // ordered_json keeps "name" before "default" in each entry.
    out.push_back({{"name", mic.name}, {"default", mic.is_default}});
  }
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

common::Result<std::string> cloud_link_cancel_command(std::shared_ptr<App> app, const nlohmann::json&) {
  // Without state or a cloud link nothing is cancelled, and the reply is still null.
  if (AppState* state = app->state(); state && state->cloud) state->cloud->cloud_link_cancel();
  return kNull;
}

common::Result<std::string> voice_download_model_command(std::shared_ptr<App> app, const nlohmann::json&) {
  if (AppState* state = app->state(); state && state->voice) state->voice->download_model();
  return kNull;
}

common::Result<std::string> voice_delete_model_command(std::shared_ptr<App> app, const nlohmann::json&) {
  if (AppState* state = app->state(); state && state->voice) state->voice->delete_model();
  return kNull;
}

}  // namespace app
