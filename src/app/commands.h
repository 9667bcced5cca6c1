#pragma once
// The bridge between the page and the program: the 25 commands with their argument rules,
// where each runs, and the 10 events the program sends. The tables are data: the dispatcher
// walks them and the tests compare them with the documented ones.
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/events.h"
#include "common/result.h"

namespace shell { struct Call; }

namespace app {

class App;

enum class Runs { Sync, Async };
enum class ArgKind {
  RequiredText,  // key present and a JSON string
  OptionalText,  // missing or null: absent; a string: present; anything else: refused
  Settings,      // a settings object; its reading rules belong to the command
};

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
};

// Success: the reply value as compact JSON ("null" for commands that only act).
// Failure: the plain error text the page's promise rejects with.
using CommandResult = common::Result<std::string>;
// A handler gets the arguments as sent (a JSON object; empty for a bytes payload) once the
// argument rules of its table entry passed.
using CommandFn = CommandResult (*)(std::shared_ptr<App> app, const nlohmann::json& args);

// Where an asynchronous command runs: the small shared task pool for short work, or a thread
// of its own for work that waits on the user, the network or a device, so that an open dialog
// or a silent server never holds back the commands behind it.
enum class Lane { Pool, OwnThread };

struct CommandSpec {
  std::string_view name;
  std::vector<ArgSpec> args;
  Runs runs;
  CommandFn handler;
  Lane lane = Lane::Pool;  // asynchronous commands only
};

// The 25 commands, in the documented order.
const std::vector<CommandSpec>& command_table();
// Exact, case-sensitive match of the whole name; null when it is not a command.
const CommandSpec* find_command(std::string_view name);

inline constexpr std::array<std::string_view, 10> kEventNames{
    events::kStatusChanged, events::kClipSaving,    events::kClipUploading, events::kClipError,
    events::kClipSaved,     events::kClipNotePlan,  events::kCloudChanged,  events::kVoiceChanged,
    events::kUpdateChanged, events::kUpdateNone};

// Applies the argument rules of `spec` to the call's arguments: the arguments as a JSON
// object, or the refusal text.
common::Result<nlohmann::json> read_command_args(const CommandSpec& spec, const std::string& args_json,
                                                 bool bytes_payload);

// Reads a text key already checked by the argument rules (absent when missing or null).
std::optional<std::string> text_arg(const nlohmann::json& args, const char* key);

// Where short asynchronous commands run (the task pool). Never runs the job inline on the main
// thread.
using TaskSpawner = std::function<void(std::function<void()> job)>;

// The command handler installed in the shell. Returns false, leaving the call alone, for a
// name that is not a command. Synchronous commands answer before it returns; asynchronous ones
// are handed to `spawn` (lane Pool) or to a thread of the application's own (lane OwnThread)
// and answer when their task ends.
bool invoke_handler(const std::shared_ptr<App>& app, shell::Call& call, const TaskSpawner& spawn);

// Runs one command directly: argument rules, handler, answer (for tests and in-process callers).
CommandResult run_command(const std::shared_ptr<App>& app, std::string_view name, const std::string& args_json,
                          bool bytes_payload = false);

// Helpers for handlers.
CommandResult json_reply(const nlohmann::ordered_json& value);
inline CommandResult null_reply() { return std::string("null"); }

}  // namespace app
