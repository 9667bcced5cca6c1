// open_clip, reveal, open_logs, open_url: hand a clip, a folder or an address to the desktop.
// They answer null whatever happens; only the paths and addresses below are ever opened.
#include <filesystem>

#include "app/app.h"
#include "app/handlers.h"
#include "diag/log.h"
#include "engine/engine.h"
#include "platform/opener.h"

namespace app {
namespace {

bool ends_with_mp4(const std::string& path) {
  if (path.size() < 4) return false;
  std::string tail = path.substr(path.size() - 4);
  // Only ASCII letters can lower-case into ".mp4", so an ASCII fold of the tail decides.
  for (auto& c : tail)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return tail == ".mp4";
}

}  // namespace

void open_in_browser(const std::string& url) {
  if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0) return;
  platform::open_address(url);
}

void reveal_clips_folder(App& app) {
  auto* state = app.state();
  if (!state || !state->engine) return;
  std::string dir = state->engine->clips_dir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  platform::open_folder(dir);
}

CommandResult open_clip_command(std::shared_ptr<App>, const nlohmann::json& args) {
  std::string path = text_arg(args, "path").value_or("");
  if (ends_with_mp4(path)) platform::open_file(path);
  return null_reply();
}

CommandResult reveal_command(std::shared_ptr<App> app, const nlohmann::json& args) {
  if (auto path = text_arg(args, "path")) platform::reveal_file(*path);
  else reveal_clips_folder(*app);
  return null_reply();
}

CommandResult open_logs_command(std::shared_ptr<App>, const nlohmann::json&) {
  std::string dir = diag::log_dir();
  if (!dir.empty()) platform::open_folder(dir);
  return null_reply();
}

CommandResult open_url_command(std::shared_ptr<App>, const nlohmann::json& args) {
  std::string url = text_arg(args, "url").value_or("");
  // The page may only open secure addresses; plain http is for the pairing's own use.
  if (url.rfind("https://", 0) == 0) open_in_browser(url);
  return null_reply();
}

}  // namespace app
