#pragma once
// The commands that wait on slow work (a dialog, the service, the updater). The clip listing
// is the clip library's (handlers_clips.cpp).
// Each comes in two forms:
//  - `<name>_async(app, args, done)`: starts the work and calls `done` exactly once, from any
//    thread, with the reply as compact JSON or the error text. It may block the calling
//    thread, so call it from a task-pool thread, never from the main loop.
//  - `<name>_command(app, args)`: the same, waiting for the answer on the calling (pool)
//    thread; the shape of the command table's handlers.
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/app.h"
#include "common/result.h"

namespace app {

using Answer = common::Result<std::string>;
using AnswerFn = std::function<void(Answer)>;

// The folder dialog: opens at `start_dir` and calls `done` once, with the chosen local
// folder, or nothing when it was cancelled or the choice is no local path.
using FolderPicker =
    std::function<void(const std::string& start_dir, std::function<void(std::optional<std::string>)> done)>;

// pick_folder with a given dialog: starts at the engine's clips folder; answers the chosen
// folder as a JSON string (bytes that are not UTF-8 become U+FFFD) or null; never an error.
void pick_folder_with(App& app, const FolderPicker& picker, AnswerFn done);

void pick_folder_async(std::shared_ptr<App> app, const nlohmann::json& args, AnswerFn done);
void cloud_link_async(std::shared_ptr<App> app, const nlohmann::json& args, AnswerFn done);
void cloud_unlink_async(std::shared_ptr<App> app, const nlohmann::json& args, AnswerFn done);
void check_update_async(std::shared_ptr<App> app, const nlohmann::json& args, AnswerFn done);
void install_update_async(std::shared_ptr<App> app, const nlohmann::json& args, AnswerFn done);

Answer pick_folder_command(std::shared_ptr<App> app, const nlohmann::json& args);
Answer cloud_link_command(std::shared_ptr<App> app, const nlohmann::json& args);
Answer cloud_unlink_command(std::shared_ptr<App> app, const nlohmann::json& args);
Answer check_update_command(std::shared_ptr<App> app, const nlohmann::json& args);
Answer install_update_command(std::shared_ptr<App> app, const nlohmann::json& args);

// Runs a callback-form command and waits on this thread for its one answer.
Answer wait_for_answer(const std::function<void(AnswerFn)>& start);
// The same, giving up with null once `abandon` says so (looked at every 100 ms): a dialog left
// open when the program ends must not hold its pool thread for ever.
Answer wait_for_answer(const std::function<void(AnswerFn)>& start, const std::function<bool()>& abandon);

}  // namespace app
