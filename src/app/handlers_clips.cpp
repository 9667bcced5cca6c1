// list_clips: the clip library. The scan runs FFmpeg for clips without a cached thumbnail, so
// the command table runs it on the task pool, never on the main thread.
#include "app/app.h"
#include "app/handlers.h"
#include "engine/clip_list.h"

namespace app {

CommandResult list_clips_command(std::shared_ptr<App> app, const nlohmann::json&) {
  if (!app->state()) return std::string("[]");
  return engine::clip_list_json(engine::list_clips_scan(*app));
}

}  // namespace app
