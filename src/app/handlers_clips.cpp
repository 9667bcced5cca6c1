// list_clips: the clip library. The scan runs FFmpeg for clips without a cached thumbnail, so
// the command table runs it on the task pool, never on the main thread.
#include "app/app.h"
#include "app/clip_save.h"
#include "app/handlers.h"
#include "engine/clip_list.h"

namespace app {

CommandResult list_clips_command(std::shared_ptr<App> app, const nlohmann::json&) {
  AppState* st = app->state();
  if (!st || !st->engine) return std::string("[]");
  return engine::clip_list_json(engine::list_clips_scan(clip_folders(*app)));
}

}  // namespace app
