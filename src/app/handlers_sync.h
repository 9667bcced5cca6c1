#pragma once
// Command handlers that answer from the calling thread without waiting on anything else:
// recording toggle, clip request, diagnostics text, microphone list, pairing cancel and the
// voice-model download and removal. The reply is compact JSON text, or the error text. Most run
// on the main thread; the diagnostics text (X server, up to 8 MiB of log) and the microphone
// list (the sound server) may take long, so the command table gives those a thread of their own.
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "app/app.h"
#include "common/result.h"

namespace app {

common::Result<std::string> toggle_recording_command(std::shared_ptr<App> app, const nlohmann::json& args);
common::Result<std::string> request_clip_command(std::shared_ptr<App> app, const nlohmann::json& args);
common::Result<std::string> copy_diagnostics_command(std::shared_ptr<App> app, const nlohmann::json& args);
common::Result<std::string> list_mics_command(std::shared_ptr<App> app, const nlohmann::json& args);
common::Result<std::string> cloud_link_cancel_command(std::shared_ptr<App> app, const nlohmann::json& args);
common::Result<std::string> voice_download_model_command(std::shared_ptr<App> app,
                                                         const nlohmann::json& args);
common::Result<std::string> voice_delete_model_command(std::shared_ptr<App> app, const nlohmann::json& args);

// The diagnostics text (Spanish, redacted): state and settings lines, then the last 150
// lines of the current log file.
std::string build_diagnostics_text(App& app);

}  // namespace app
