#pragma once
// A clip asked for in the stream chat: cut from the buffer like the streamer's own, always
// uploaded (source "chat"), kept or not by storage mode, and announced with who asked.
#include "app/app.h"
#include "cloud/cloud.h"

namespace app {

// The body of one chat clip thread (the service link owns it).
void handle_clip_request(App& app, const cloud::ClipRequest& request);

}  // namespace app
