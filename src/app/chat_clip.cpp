#include "app/chat_clip.h"

#include <filesystem>

#include "app/clip_save.h"
#include "cloud/protocol.h"
#include "engine/clip_cut.h"
#include "engine/clip_entry.h"
#include "engine/engine.h"

namespace app {
void handle_clip_request(App& app, const cloud::ClipRequest& request) {
  AppState* st = app.state();
  cloud::Cloud* cloud = request.cloud;
  if (st == nullptr || !st->engine || cloud == nullptr) return;
  engine::Engine& engine = *st->engine;
  emit_clip_saving(app, request.secs);

  auto cut = engine.cut_clip(request.secs);
  if (!cut) {
    (void)cloud->cloud_send(
        cloud::clip_failed_message(request.id, engine.is_running() ? "cut_failed" : "app_paused"));
    emit_clip_error(app, cut.error());
    return;
  }
  const std::optional<uint32_t> asked = engine.seconds_asked_when_short(cut.value(), request.secs);
  engine::ClipEntry entry = enrich_clip_entry(app, std::move(cut.value()));

  auto uploaded = cloud->upload_clip(request.id, upload_file_of(entry), "chat");
  const std::string mode = settings_storage_mode(app);
  std::optional<std::string> link;
  if (!uploaded) {
    emit_clip_error(app, "No se pudo subir el clip de " + request.by + ": " + uploaded.error());
  } else {
    if (mode == "cloud") {
      std::error_code ec;
      std::filesystem::remove(entry.path, ec);
    } else {
      cloud->record_upload(entry.file_name, *uploaded);
    }
    link = std::move(*uploaded);
  }
  // A failed upload is announced without any link, even one an earlier clip of the same name had.
  announce_clip_saved(app, std::move(entry), std::move(link), ChatRequester{request.by, request.platform},
                      asked);
}

}  // namespace app
