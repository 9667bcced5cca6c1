#pragma once
// Synchronous command handlers: recording toggle, clip request, diagnostics text, microphone
// list, pairing cancel and the voice-model download and removal. Each runs on the main thread,
// does short work and answers at once: the reply as compact JSON text, or the error text.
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
