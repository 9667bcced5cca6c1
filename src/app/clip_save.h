#pragma once
// The clip-save flow: cut the last seconds, complete the entry, upload it or keep it by storage
// mode and plan, and announce the result (log line, sound, notification, page events).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/app.h"
#include "cloud/cloud.h"

namespace engine {
struct ClipEntry;
struct ClipFolders;
}

namespace app {

// The sound of a saved clip and of the pause toggle.
inline constexpr const char* kSaveSound = "Windows Notify System Generic.wav";

// Starts save_clip on a thread the application owns and returns at once.
void spawn_save_clip(std::shared_ptr<App> app);
inline void spawn_clip_save(std::shared_ptr<App> app) { spawn_save_clip(std::move(app)); }

// The whole flow on the caller's thread.
void save_clip(std::shared_ptr<App> app);

// Where the library and the save flow find clips, thumbnails and upload links.
engine::ClipFolders clip_folders(App& app);
// Completes a clip entry (duration, thumbnail, link) from the application's folders.
engine::ClipEntry enrich_clip_entry(App& app, engine::ClipEntry entry);

// A viewer's chat request: who asked and on which platform ("twitch", "kick", ...).
struct ChatRequester {
  std::string by;
  std::string platform;
};

void emit_clip_saving(App& app, uint32_t secs);
std::string settings_storage_mode(App& app);
// Log line, save sound, notification and clip-saved for a saved clip; `link` replaces the
// entry's url.
// `asked`: the seconds asked for, when the clip came out shorter (a young buffer, a hole).
// `upload_error`: the upload's error text when it failed; the notification says so in its own
// language (`upload_failure_text`).
void announce_clip_saved(App& app, engine::ClipEntry entry, std::optional<std::string> link,
                         std::optional<ChatRequester> chat, std::optional<uint32_t> asked = std::nullopt,
                         std::optional<std::string> upload_error = std::nullopt);

// What became of a saved clip's upload: its link, or the upload's error text.
struct UploadOutcome {
  std::optional<std::string> link;
  std::optional<std::string> error;
};
// The one way a saved clip goes to the service; a failed upload leaves the file alone.
// The streamer's own clip passes the storage mode its save decided the upload by (`own_mode`):
// it goes as source "local", its link is always kept (a deleted clip keeps its entry), and in
// "cloud" mode the local file is then deleted.
// A chat clip passes none: it goes as source "chat" and takes the mode as it is once the upload
// has ended; "cloud" deletes the local file and keeps no link for it, any other mode keeps both.
// A local file that cannot be deleted is logged and stays in the library with its link.
UploadOutcome upload_and_store(App& app, cloud::Cloud& cloud, const engine::ClipEntry& entry,
                               const std::string& request_id, const std::optional<std::string>& own_mode);
void emit_clip_saved(App& app, const std::string& entry_json);
// "clip-error" with the text to show.
void emit_clip_error(App& app, const std::string& text);
// The page's clip-error texts are Spanish whatever the language setting.
inline constexpr const char* kClipErrorLanguage = "es";

// Texts of a saved clip's notification. `duration` absent: the nominal seconds are shown.
std::string saved_notification_title(const std::string& language, const std::optional<ChatRequester>& chat);
// `upload_error`: the upload's error text; its `upload_failure_text` ends the body.
std::string saved_notification_body(const std::string& language, const engine::ClipEntry& entry,
                                    const std::optional<ChatRequester>& chat,
                                    std::optional<uint32_t> asked = std::nullopt,
                                    const std::optional<std::string>& upload_error = std::nullopt);
// What a failed upload is told as: "Guardado en el PC, pero no se pudo subir: {error}" for the
// streamer's own clip, "No se pudo subir el clip de {by}: {error}" for a chat clip, or their
// English forms. The page's clip-error always takes the Spanish one with the error as it came;
// in English, an error that is one of the program's own Spanish texts is put in English too.
std::string upload_failure_text(const std::string& language, const std::optional<ChatRequester>& chat,
                                const std::string& upload_error);
// "[clip] guardado ..." for a saved clip.
std::string saved_log_line(const engine::ClipEntry& entry, const std::optional<ChatRequester>& chat);
// "Twitch", "Kick", "TikTok", "YouTube"; any other code as sent.
std::string platform_display_name(const std::string& code);

// What the upload needs of a clip entry.
cloud::ClipFile upload_file_of(const engine::ClipEntry& entry);

}  // namespace app
