/*
 * Saves a clip of the buffer's last seconds and reports what became of it. save_clip cuts through
 * the engine, completes the entry with enrich_clip_entry, decides from storage mode, connection
 * and the plan's length limit whether to upload through upload_and_store, then hands the result to
 * announce_clip_saved, which logs, plays the sound, notifies and emits clip-saved. Chat clips
 * reuse upload_and_store and announce_clip_saved with a ChatRequester. Texts come from ui_text
 * patterns filled in here, and english_upload_error puts known Spanish upload errors in English;
 * without a state, settings fall back to defaults.
 */
#include "app/clip_save.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string_view>
#include <thread>
#include <utility>

#include "app/events.h"
#include "app/ui_text.h"
#include "cloud/cloud.h"
#include "cloud/protocol.h"
#include "diag/log.h"
#include "engine/clip_cut.h"
#include "engine/clip_entry.h"
#include "engine/clip_list.h"
#include "engine/engine.h"

namespace app {

namespace {

std::string json_string(const std::string& text) {
  // A quoted, compact JSON string; invalid UTF-8 is replaced rather than thrown on, so a page
  // event is still sent.
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string one_decimal(double v) {
  char buf[64];
  // One decimal, e.g. 12.345 gives "12.3".
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// The clip's length for texts and the plan test: the measured duration, else the nominal one.
double clip_length(const engine::ClipEntry& e) {
  return e.duration ? *e.duration : static_cast<double>(e.seconds);
}

// Whole seconds for the notification: rounded half away from zero, within 0..4294967295.
uint32_t shown_seconds(const engine::ClipEntry& e) {
  if (!e.duration) return e.seconds;
  // Rounds to whole seconds, e.g. 29.5 gives 30 and -0.4 gives 0; NaN and non-positive values give
  // 0, and large values are clamped so the conversion stays within uint32_t.
  double r = std::round(*e.duration);
  if (std::isnan(r) || r <= 0) return 0;
  if (r >= 4294967295.0) return 4294967295u;
  return static_cast<uint32_t>(r);
}

// `pattern` with each "{name}" of `values` replaced by its value, in one pass, so that a value
// holding a placeholder's text (a viewer's name, a service's code) stays as it is.
std::string fill_in(std::string_view pattern,
                    std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
  std::string out;
  // At each position the names are tried in list order and the first match wins; unmatched
  // characters are copied one at a time. An inserted value is never scanned again, so by="{error}"
  // in "{by}: {error}" yields "{error}: " followed by the error.
  for (size_t at = 0; at < pattern.size();) {
    bool filled = false;
    for (const auto& [name, value] : values) {
      if (pattern.substr(at).starts_with(name)) {
        out += value;
        at += name.size();
        filled = true;
        break;
      }
    }
    if (!filled) out += pattern[at++];
  }
  return out;
}

// What the upload failed with, in English where it is one of the program's own Spanish texts
// (the link's, or one of the service's codes as the link words it). The system's and the HTTP
// client's descriptions, English already, and codes the program does not know pass unchanged.
std::string english_upload_error(const std::string& error) {
  // The first entry whose code, or the text cloud::upload_error_text gives for it, equals the
  // error decides the English text.
  static constexpr std::pair<std::string_view, std::string_view> kCodes[] = {
      {"busy", "other uploads are under way; wait until they finish"},
      {"size", "invalid file size"},
      {"too_big", "the clip is larger than your plan allows"},
      {"timeout", "BrivonBot didn't answer in time"},
      {"too_long", "the clip is longer than your plan allows"},
      {"rate_limited", "you've uploaded many clips in the last hour; wait a little"},
      {"invalid_file", "the uploaded file wasn't a valid video"},
  };
  for (const auto& [code, english] : kCodes) {
    // A chat clip's failure carries "too_long" as the service sent it.
    if (error == code || error == cloud::upload_error_text(std::string(code))) return std::string(english);
  }
  if (error == cloud::kNoConnection) return "no connection with BrivonBot";
  if (error == cloud::kNoAnswer) return "BrivonBot didn't answer";
  if (error == cloud::kUnexpectedReply) return "unexpected answer";
  const std::string_view put_failed = cloud::kPutFailed;
  // A PUT failure keeps its detail after the prefix, up to the closing parenthesis, behind an
  // English lead.
  if (error.starts_with(put_failed) && error.ends_with(')')) {
    return "the upload failed (" + error.substr(put_failed.size());
  }
  return error;
}

// Deletes an uploaded clip's local file in "cloud" mode; false, and a log line, when it stays.
bool delete_uploaded_file(const engine::ClipEntry& entry) {
  // The error_code overload does not throw; a file already gone counts as deleted, since remove
  // then reports no error.
  std::error_code ec;
  std::filesystem::remove(entry.path, ec);
  if (!ec) return true;
  diag::log_line("[clip] no se pudo borrar " + entry.path + " tras subirlo: " + ec.message());
  return false;
}

}  // namespace

cloud::ClipFile upload_file_of(const engine::ClipEntry& e) {
  // Duration stays optional here; the nominal seconds go alongside it.
  return cloud::ClipFile{e.path, e.file_name, e.size_bytes, e.duration, e.seconds};
}

std::string platform_display_name(const std::string& code) {
  // Unknown codes are returned as sent.
  if (code == "twitch") return "Twitch";
  if (code == "kick") return "Kick";
  if (code == "tiktok") return "TikTok";
  if (code == "youtube") return "YouTube";
  return code;
}

engine::ClipFolders clip_folders(App& app) {
  // Without a state, an empty ClipFolders is returned.
  engine::ClipFolders f;
  AppState* st = app.state();
  if (!st) return f;
  if (st->engine) {
    f.clips_dir = st->engine->clips_dir();
    f.ffmpeg = st->engine->ffmpeg();
  }
  f.thumbs_dir = st->thumbs_dir;
  if (st->cloud) {
    cloud::Cloud* c = st->cloud.get();
    // Each call asks the link for that name's upload link at that moment.
    f.links = [c](const std::string& name) { return c->upload_link(name); };
  }
  return f;
}

engine::ClipEntry enrich_clip_entry(App& app, engine::ClipEntry entry) {
  // Without a state, the derived fields are cleared so the entry carries no stale duration,
  // thumbnail or link.
  if (!app.state()) {
    entry.duration.reset();
    entry.thumb.reset();
    entry.url.reset();
    return entry;
  }
  const engine::ClipFolders f = clip_folders(app);
  return engine::enrich_clip_entry_with(f.ffmpeg, f.thumbs_dir, f.links, std::move(entry));
}

std::string saved_notification_title(const std::string& language, const std::optional<ChatRequester>& chat) {
  if (!chat) return ui_text(language, "saved");
  std::string title = ui_text(language, "clip_by");
  // Every "{by}" is replaced, and the search resumes after the inserted name, so a name containing
  // "{by}" is not expanded again; 4 is the length of "{by}".
  for (size_t at = title.find("{by}"); at != std::string::npos;
       at = title.find("{by}", at + chat->by.size())) {
    title.replace(at, 4, chat->by);
  }
  return title;
}

std::string upload_failure_text(const std::string& language, const std::optional<ChatRequester>& chat,
                                const std::string& upload_error) {
  // Only English settings translate the error; any other language gets it as it came.
  const std::string error = is_english(language) ? english_upload_error(upload_error) : upload_error;
  if (!chat) return fill_in(ui_text(language, "upload_failed"), {{"{error}", error}});
  return fill_in(ui_text(language, "chat_upload_failed"), {{"{by}", chat->by}, {"{error}", error}});
}

std::string saved_notification_body(const std::string& language, const engine::ClipEntry& entry,
                                    const std::optional<ChatRequester>& chat, std::optional<uint32_t> asked,
                                    const std::optional<std::string>& upload_error) {
  // A chat clip leads with the platform, e.g. "Twitch · 30 s"; the streamer's own with the file
  // name.
  std::string body = (chat ? platform_display_name(chat->platform) : entry.file_name) + " · " +
                     std::to_string(shown_seconds(entry)) + " s";
  if (asked) {
    std::string note = ui_text(language, "shorter_than_asked");
    // 7 is the length of "{asked}".
    note.replace(note.find("{asked}"), 7, std::to_string(*asked));
    body += " " + note;
  }
  // A link wins over an error, so a clip with a url is never told as failed.
  if (entry.url)
    body += " · " + ui_text(language, "uploaded");
  else if (upload_error)
    body += " · " + upload_failure_text(language, chat, *upload_error);
  return body;
}

std::string saved_log_line(const engine::ClipEntry& entry, const std::optional<ChatRequester>& chat) {
  // Size in MiB, e.g. 5242880 bytes gives "5.0 MB".
  std::string line = "[clip] guardado " + entry.file_name + " · " + one_decimal(clip_length(entry)) +
                     " s · " + one_decimal(static_cast<double>(entry.size_bytes) / 1048576.0) + " MB";
  if (entry.url) line += " · subido";
  if (chat) line += " · !clip desde " + chat->platform;
  return line;
}

void emit_clip_saving(App& app, uint32_t secs) { app.emit(events::kClipSaving, std::to_string(secs)); }

std::string settings_storage_mode(App& app) {
  AppState* st = app.state();
  if (st == nullptr) return "both";
  // Read under settings_lock; without a state the mode is "both".
  std::lock_guard l(st->settings_lock);
  return st->settings.storage_mode;
}

void emit_clip_saved(App& app, const std::string& entry_json) { app.emit(events::kClipSaved, entry_json); }

// The text goes as a JSON string, quoted and escaped.
void emit_clip_error(App& app, const std::string& text) { app.emit(events::kClipError, json_string(text)); }

void announce_clip_saved(App& app, engine::ClipEntry entry, std::optional<std::string> link,
                         std::optional<ChatRequester> chat, std::optional<uint32_t> asked,
                         std::optional<std::string> upload_error) {
  // The link replaces the url even when absent, so a failed upload clears any link the entry had.
  entry.url = std::move(link);
  diag::log_line(saved_log_line(entry, chat));
  AppState* st = app.state();
  // A copy, so the notification and sound run without holding settings_lock.
  const settings::Settings s = st != nullptr ? st->settings_snapshot() : settings::default_settings();
  if (s.sound_on_save) app.play_sound_file(kSaveSound);
  if (s.notify_on_save) {
    app.notify(saved_notification_title(s.language, chat),
               saved_notification_body(s.language, entry, chat, asked, upload_error));
  }
  // The page gets the entry's keys in byte order (plain json sorts them).
  nlohmann::json payload = nlohmann::json::parse(engine::json_text(engine::clip_entry_json(entry)));
  // Chat clips add who asked and where to the page payload.
  if (chat) {
    payload["by"] = chat->by;
    payload["platform"] = chat->platform;
  }
  emit_clip_saved(app, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

UploadOutcome upload_and_store(App& app, cloud::Cloud& cloud, const engine::ClipEntry& entry,
                               const std::string& request_id, const std::optional<std::string>& own_mode) {
  const bool own = own_mode.has_value();
  // The streamer's own clip goes as source "local", a chat clip as "chat".
  auto uploaded = cloud.upload_clip(request_id, upload_file_of(entry), own ? "local" : "chat");
  // A failure returns before anything is recorded or deleted.
  if (!uploaded) return UploadOutcome{std::nullopt, uploaded.error()};
  // The link is kept before the file goes, so that a clip is never left without either.
  if (own) cloud.record_upload(entry.file_name, *uploaded);
  // Trace: own clip in "cloud" mode is recorded, then its file deleted; chat clip in "cloud" is
  // deleted and not recorded, unless deletion fails; chat clip in any other mode is recorded.
  const std::string mode = own ? *own_mode : settings_storage_mode(app);
  const bool deleted = mode == "cloud" && delete_uploaded_file(entry);
  if (!own && !deleted) cloud.record_upload(entry.file_name, *uploaded);
  return UploadOutcome{std::move(*uploaded), std::nullopt};
}

void save_clip(std::shared_ptr<App> app) {
  AppState* st = app->state();
  // Without an engine nothing is emitted at all.
  if (st == nullptr || !st->engine) return;
  const uint32_t secs = st->engine->clip_secs();
  emit_clip_saving(*app, secs);

  auto cut = st->engine->cut_clip(secs);
  // A failed cut is notified (when notify_on_save), logged and sent as clip-error, and no
  // clip-saved follows.
  if (!cut) {
    const settings::Settings s = st->settings_snapshot();
    if (s.notify_on_save) app->notify(ui_text(s.language, "failed"), cut.error());
    diag::log_line("[clip] ERROR al guardar: " + cut.error());
    emit_clip_error(*app, cut.error());
    return;
  }
  const std::optional<uint32_t> asked = st->engine->seconds_asked_when_short(cut.value(), secs);
  engine::ClipEntry entry = enrich_clip_entry(*app, std::move(cut.value()));
  const std::string mode = settings_storage_mode(*app);
  cloud::Cloud* cloud = st->cloud.get();
  const uint32_t max_secs = cloud ? cloud->status().max_secs : 0;
  // Four seconds of slack over the plan: with max_secs 60, a 64 s clip uploads and 64.5 s gets the
  // plan note.
  const double limit = static_cast<double>(max_secs) + 4.0;
  auto connected = [&] { return cloud && cloud->is_connected(); };

  bool plan_note = false;
  std::optional<std::string> link, upload_error;
  // The length is tested only for a clip that would otherwise be uploaded.
  if (mode != "local" && connected() && clip_length(entry) > limit) {
    plan_note = true;
  } else if (mode == "local" || !connected()) {
    // kept on this computer; without a connection nothing is said about the upload
  } else {
    app->emit(events::kClipUploading, "null");
    UploadOutcome upload;
    // The connection is tested again, since it may have dropped since the first test; that case is
    // reported as kNoConnection.
    if (!connected())
      upload.error = cloud::kNoConnection;
    else
      upload = upload_and_store(*app, *cloud, entry, cloud::make_request_id('l'), mode);
    link = std::move(upload.link);
    if (upload.error) {
      // A too-long answer becomes the plan note instead of a clip-error, and the notification says
      // nothing of the upload.
      if (upload.error->find("too_long") != std::string::npos) {
        plan_note = true;
      } else {
        emit_clip_error(*app, upload_failure_text(kClipErrorLanguage, std::nullopt, *upload.error));
        upload_error = std::move(upload.error);
      }
    }
  }
  // The clip is announced before the plan note, which carries max_secs as a JSON string.
  announce_clip_saved(*app, std::move(entry), std::move(link), std::nullopt, asked, std::move(upload_error));
  if (plan_note) app->emit(events::kClipNotePlan, json_string(std::to_string(max_secs)));
}

void spawn_save_clip(std::shared_ptr<App> app) {
  App& a = *app;
  // The reference is taken before app is moved into the capture; the capture keeps the application
  // alive for the thread.
  a.spawn_thread([app = std::move(app)]() mutable { save_clip(std::move(app)); });
}

}  // namespace app
