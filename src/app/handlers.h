#pragma once
// The command handlers of the command table (src/app/commands.cpp) that show the program's
// state and open things. Each gets the application handle and the arguments already checked
// by the bridge's argument rules; it answers compact JSON or an error text.
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/commands.h"

namespace app {

// State of the program (handlers_state.cpp).
CommandResult get_status_command(std::shared_ptr<App> app, const nlohmann::json& args);
CommandResult get_settings_command(std::shared_ptr<App> app, const nlohmann::json& args);
CommandResult list_monitors_command(std::shared_ptr<App> app, const nlohmann::json& args);
CommandResult app_info_command(std::shared_ptr<App> app, const nlohmann::json& args);
CommandResult get_cloud_command(std::shared_ptr<App> app, const nlohmann::json& args);
CommandResult get_voice_command(std::shared_ptr<App> app, const nlohmann::json& args);
CommandResult get_update_command(std::shared_ptr<App> app, const nlohmann::json& args);
// The clip library; blocking, so the table runs it on the task pool.
CommandResult list_clips_command(std::shared_ptr<App> app, const nlohmann::json& args);

// Opening files, folders and addresses (handlers_open.cpp).
CommandResult open_clip_command(std::shared_ptr<App> app, const nlohmann::json& args);
CommandResult reveal_command(std::shared_ptr<App> app, const nlohmann::json& args);
CommandResult open_logs_command(std::shared_ptr<App> app, const nlohmann::json& args);
CommandResult open_url_command(std::shared_ptr<App> app, const nlohmann::json& args);
// Opens an http or https address in the default browser; anything else is ignored.
void open_in_browser(const std::string& url);
// Opens the clips folder, created when missing (also the tray's "folder" item).
void reveal_clips_folder(App& app);

}  // namespace app
