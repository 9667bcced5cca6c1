#pragma once
// One command call from the page and its one answer. The transport (the web view's message
// handler, or the test transport) builds the Call; the command handler answers it through
// Reply, now or later, from any thread.
#include <functional>
#include <memory>
#include <string>

namespace shell {

class Reply {
 public:
  // `sink` delivers the answer on the main loop; the shell builds it.
  using Sink = std::function<void(bool ok, std::string text)>;
  Reply() = default;
  explicit Reply(std::string command, Sink sink);

  // Success: `json` is the reply value as compact JSON text ("null" for act-only commands).
  void ok(std::string json) const;
  // Failure: the plain error text; the page's promise rejects with exactly this string.
  void error(std::string text) const;
  // True once ok() or error() was called on any copy. Later answers are ignored.
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared by copies; the last copy answers an unanswered call
};

struct Call {
  std::string name;             // the command name exactly as sent
  std::string args_json;        // the arguments as JSON text ("{}" when none were given)
  bool bytes_payload = false;   // the page sent raw bytes instead of a JSON object
  std::string window = "main";  // label of the calling window
  Reply reply;
};

// Runs on the main thread for every program command. Returns false, leaving the call alone,
// when the name is not one of the program's commands; the shell then answers
// "Command {name} not found". Returns true once it has taken over the call (answered or to be
// answered later through call.reply).
using CommandHandler = std::function<bool(Call& call)>;

// The answer the shell gives a call the handler did not take.
std::string command_not_found_text(const std::string& name);
// The answer to a facility command ("plugin:<family>|<command>") the page is not granted.
std::string not_allowed_text(const std::string& family, const std::string& command);

// Routes one call: facility commands ("plugin:…") are checked against the grant and refused,
// program commands go to `handler`; a name nobody takes is answered "Command … not found".
struct AppContext;
void dispatch_call(const AppContext& ctx, const CommandHandler& handler, Call call);

}  // namespace shell
