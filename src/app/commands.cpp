/*
 * Dispatches page commands through a table built once, where each entry pairs a name with its
 * argument rules, whether it runs synchronously or asynchronously, its handler and a lane.
 * find_command looks a name up, read_command_args checks the call's JSON against the entry's
 * rules, and run_command chains the two with the handler. invoke_handler is the shell's entry
 * point. Synchronous commands run and answer on the calling thread. Asynchronous ones become a job
 * that calls run_command and answers later, on an application thread or through the spawner.
 */
#include "app/commands.h"

#include "app/app.h"
#include "app/handlers.h"
#include "app/handlers_async.h"
#include "app/handlers_sync.h"
#include "app/save_settings.h"
#include "shell/bridge.h"

namespace app {
namespace {

using nlohmann::json;

// Entries without a lane keep Lane::Pool, so list_clips is the only asynchronous command that goes
// to the spawner; every other asynchronous entry gets a thread of its own.
std::vector<CommandSpec> build_table() {
  const std::vector<ArgSpec> none;
  using enum Runs;
  using enum Lane;
  return {
      {"get_status", none, Sync, get_status_command},
      {"get_settings", none, Sync, get_settings_command},
      {"save_settings", {{"new", ArgKind::Settings}}, Sync, save_settings_command},
      {"list_monitors", none, Async, list_monitors_command, OwnThread},
      {"list_mics", none, Async, list_mics_command, OwnThread},
      {"toggle_recording", none, Sync, toggle_recording_command},
      {"request_clip", none, Sync, request_clip_command},
      {"list_clips", none, Async, list_clips_command},
      {"open_clip", {{"path", ArgKind::RequiredText}}, Sync, open_clip_command},
      {"reveal", {{"path", ArgKind::OptionalText}}, Sync, reveal_command},
      {"open_logs", none, Sync, open_logs_command},
      {"open_url", {{"url", ArgKind::RequiredText}}, Sync, open_url_command},
      {"pick_folder", none, Async, pick_folder_command, OwnThread},
      {"app_info", none, Sync, app_info_command},
      {"copy_diagnostics", none, Async, copy_diagnostics_command, OwnThread},
      {"get_cloud", none, Sync, get_cloud_command},
      {"cloud_link", none, Async, cloud_link_command, OwnThread},
      {"cloud_link_cancel", none, Sync, cloud_link_cancel_command},
      {"cloud_unlink", none, Async, cloud_unlink_command, OwnThread},
      {"get_voice", none, Sync, get_voice_command},
      {"voice_download_model", none, Sync, voice_download_model_command},
      {"voice_delete_model", none, Sync, voice_delete_model_command},
      {"get_update", none, Sync, get_update_command},
      {"check_update", none, Async, check_update_command, OwnThread},
      {"install_update", none, Async, install_update_command, OwnThread},
  };
}

// Formats every refusal. For example, key "url" on open_url with nothing sent gives "invalid args
// `url` for command `open_url`: command open_url missing required key url".
std::string invalid_args(std::string_view key, std::string_view command, const std::string& detail) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + detail;
}

// The JSON reader's words for a value that is not the string it expected.
std::string type_mismatch(const json& v) {
  std::string found;
  switch (v.type()) {
    case json::value_t::null: found = "null"; break;
    case json::value_t::boolean: found = std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`"; break;
    case json::value_t::number_integer:
    // Both integer kinds read alike, so 5 yields "invalid type: integer `5`, expected a string".
    case json::value_t::number_unsigned: found = "integer `" + v.dump() + "`"; break;
    case json::value_t::number_float: found = "floating point `" + v.dump() + "`"; break;
    case json::value_t::array: found = "sequence"; break;
    case json::value_t::object: found = "map"; break;
    default: found = "value"; break;
  }
  return "invalid type: " + found + ", expected a string";
}

}  // namespace

// Returns a value only when args is an object and key holds a string; a missing key, null, another
// type or a non-object args all give nullopt.
std::optional<std::string> text_arg(const json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

const std::vector<CommandSpec>& command_table() {
  // Function-local static, built on the first call and kept for the program's life, so the
  // pointers find_command returns stay valid.
  static const std::vector<CommandSpec> table = build_table();
  return table;
}

const CommandSpec* find_command(std::string_view name) {
  // Command names are 6 to 20 bytes; anything else cannot match.
  if (name.size() < 6 || name.size() > 20) return nullptr;
  for (auto& spec : command_table())
    if (spec.name == name) return &spec;
  return nullptr;
}

common::Result<json> read_command_args(const CommandSpec& spec, const std::string& args_json,
                                       bool bytes_payload) {
  // A bytes payload carries no JSON, so the arguments stay an empty object. An empty or unparsable
  // text also becomes an empty object, because parsing without exceptions yields a discarded
  // value, and required keys are then refused as missing.
  json raw = json::object();
  if (!bytes_payload) {
    raw = json::parse(args_json.empty() ? "{}" : args_json, nullptr, false);
    if (raw.is_discarded()) raw = json::object();
  }
  const std::string name(spec.name);
  for (auto& arg : spec.args) {
    const std::string key(arg.key);
    // Any command with at least one argument rule refuses a bytes payload; commands with none pass
    // with the empty object.
    if (bytes_payload)
      return common::err(invalid_args(key, name, "command " + name + " expected a value for key " + key +
                                                      " but the IPC call used a bytes payload"));
    const json* v = nullptr;
    if (raw.is_object()) {
      auto it = raw.find(key);
      if (it != raw.end()) v = &*it;
    }
    switch (arg.kind) {
      case ArgKind::RequiredText:
        if (!v) return common::err(invalid_args(key, name, "command " + name + " missing required key " + key));
        if (!v->is_string()) return common::err(invalid_args(key, name, type_mismatch(*v)));
        break;
      case ArgKind::OptionalText:
        // Missing and null both count as absent; {"path":true} is refused with "invalid type:
        // boolean `true`, expected a string".
        if (v && !v->is_null() && !v->is_string()) return common::err(invalid_args(key, name, type_mismatch(*v)));
        break;
      case ArgKind::Settings:
        if (!v) return common::err(invalid_args(key, name, "command " + name + " missing required key " + key));
        // Only presence is checked here; the settings rules run on the raw call text, not on the
        // parsed object.
        if (auto bad = settings_arg_text_error(args_json, key))
          return common::err(invalid_args(key, name, *bad));
        break;
    }
  }
  return raw;
}

CommandResult json_reply(const nlohmann::ordered_json& value) {
  // Compact dump; the replace handler writes U+FFFD for invalid UTF-8 instead of throwing.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

CommandResult run_command(const std::shared_ptr<App>& app, std::string_view name, const std::string& args_json,
                          bool bytes_payload) {
  const CommandSpec* spec = find_command(name);
  if (!spec) return common::err(shell::command_not_found_text(std::string(name)));
  auto args = read_command_args(*spec, args_json, bytes_payload);
  if (!args) return common::err(args.error());
  return spec->handler(app, args.value());
}

namespace {

void answer(const shell::Reply& reply, const CommandResult& result) {
  if (result) reply.ok(result.value());
  else reply.error(result.error());
}

}  // namespace

bool invoke_handler(const std::shared_ptr<App>& app, shell::Call& call, const TaskSpawner& spawn) {
  const CommandSpec* spec = find_command(call.name);
  if (!spec) return false;
  if (spec->runs == Runs::Sync) {
    answer(call.reply, run_command(app, call.name, call.args_json, call.bytes_payload));
    return true;
  }
  // The job copies the name, arguments, flag and reply, so it does not need `call` after
  // invoke_handler returns; run_command repeats the lookup and the argument checks on the job's
  // thread.
  auto job = [app, name = call.name, args = call.args_json, bytes = call.bytes_payload, reply = call.reply] {
    answer(reply, run_command(app, name, args, bytes));
  };
  if (spec->lane == Lane::OwnThread)
    app->spawn_thread(std::move(job));
  else
    spawn(std::move(job));
  return true;
}

}  // namespace app
