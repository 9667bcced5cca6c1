#include "app/chat_clip.h"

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

  // Always uploaded: the viewer asked the service for it, whatever the storage mode or plan.
  const ChatRequester chat{request.by, request.platform};
  UploadOutcome upload = upload_and_store(app, *cloud, entry, request.id, std::nullopt);
  if (upload.error) emit_clip_error(app, upload_failure_text(kClipErrorLanguage, chat, *upload.error));
  // A failed upload is announced without any link, even one an earlier clip of the same name had.
  announce_clip_saved(app, std::move(entry), std::move(upload.link), chat, asked, std::move(upload.error));
}

}  // namespace app
