#include "shell/bridge.h"

#include <atomic>
#include <utility>

#include "shell/app_context.h"

namespace shell {

struct Reply::State {
  std::string command;
  Sink sink;
  std::atomic<bool> answered{false};

  void answer(bool ok, std::string text) {
    if (answered.exchange(true)) return;
    if (sink) sink(ok, std::move(text));
  }
  // A call whose every Reply copy is gone unanswered would leave the page's promise pending
  // for ever; settle it instead.
  ~State() { answer(false, "command " + command + " ended without an answer"); }
};

Reply::Reply(std::string command, Sink sink) : state_(std::make_shared<State>()) {
  state_->command = std::move(command);
  state_->sink = std::move(sink);
}

void Reply::ok(std::string json) const {
  if (state_) state_->answer(true, std::move(json));
}

void Reply::error(std::string text) const {
  if (state_) state_->answer(false, std::move(text));
}

bool Reply::answered() const { return state_ && state_->answered.load(); }

std::string command_not_found_text(const std::string& name) { return "Command " + name + " not found"; }

std::string not_allowed_text(const std::string& family, const std::string& command) {
  return family + "." + command + " not allowed";
}

void dispatch_call(const AppContext& ctx, const CommandHandler& handler, Call call) {
  static constexpr std::string_view kPlugin = "plugin:";
  if (call.name.rfind(kPlugin, 0) == 0) {
    // Shell and facility commands. The page is granted only core commands, and this shell
    // implements none of them natively (event subscriptions live in the page's global object),
    // so a granted one is simply unknown and everything else is refused.
    std::string rest = call.name.substr(kPlugin.size());
    size_t bar = rest.find('|');
    std::string family = bar == std::string::npos ? rest : rest.substr(0, bar);
    std::string command = bar == std::string::npos ? "" : rest.substr(bar + 1);
    if (bar != std::string::npos && ctx.allows(family, command, call.window)) {
      call.reply.error(command_not_found_text(call.name));
    } else {
      call.reply.error(not_allowed_text(family, command));
    }
    return;
  }
  Reply reply = call.reply;
  if (!handler || !handler(call)) reply.error(command_not_found_text(call.name));
}

}  // namespace shell
