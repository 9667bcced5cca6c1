// Routing of one call and its one answer, without a web view.
#include "shell/bridge.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "shell/app_context.h"

namespace {

// One delivered answer: whether the call succeeded and the text it carried, the JSON result on
// success or the message on error.
struct Answer {
  bool ok;
  std::string text;
};

// Collects every answer a Reply delivers; the mutex guards the vector because a reply may be
// settled from another thread, as in the worker test below.
struct Recorder {
  std::mutex lock;
  std::vector<Answer> answers;
  // The name given to Reply reappears in the error text when the last copy of an unanswered reply
  // is dropped, as the third test checks.
  shell::Reply reply(const std::string& name) {
    return shell::Reply(name, [this](bool ok, std::string text) {
      std::lock_guard l(lock);
      answers.push_back({ok, std::move(text)});
    });
  }
};

// Arguments are always an empty JSON object and the window is left at its default, so only the
// name decides the route.
shell::Call call_of(const std::string& name, shell::Reply reply) {
  shell::Call c;
  c.name = name;
  c.args_json = "{}";
  c.reply = std::move(reply);
  return c;
}

TEST(Dispatch, RoutesProgramCommandsAndRefusesTheRest) {
  const shell::AppContext ctx = shell::build_app_context(shell::embedded_assets());
  std::vector<std::string> seen;
  // Records each name that reaches it and answers only get_status; returning false makes dispatch
  // answer "Command <name> not found" with the name verbatim, so " get_status" yields two spaces.
  shell::CommandHandler handler = [&](shell::Call& call) {
    seen.push_back(call.name);
    if (call.name != "get_status") return false;
    call.reply.ok(R"({"running":true})");
    return true;
  };
  struct Case {
    const char* name;
    bool ok;
    const char* answer;
    bool reaches_handler;
  } cases[] = {
      {"get_status", true, R"({"running":true})", true},
      {"Get_status", false, "Command Get_status not found", true},
      {" get_status", false, "Command  get_status not found", true},
      {"", false, "Command  not found", true},
      {"plugin:updater|check", false, "updater.check not allowed", false},
      {"plugin:dialog|open", false, "dialog.open not allowed", false},
      {"plugin:notification|notify", false, "notification.notify not allowed", false},
      // Granted to the page, but no native side exists for it here.
      {"plugin:event|listen", false, "Command plugin:event|listen not found", false},
      {"plugin:updater", false, "updater. not allowed", false},
  };
  // A fresh Recorder and an empty seen per case make each check count only this call, and
  // "plugin:" names must never reach the handler: "plugin:updater|check" is refused as
  // "updater.check", and "plugin:updater" with no bar as "updater.".
  for (const auto& c : cases) {
    Recorder rec;
    seen.clear();
    shell::dispatch_call(ctx, handler, call_of(c.name, rec.reply(c.name)));
    // Exactly one answer per call, whether from the handler, a refusal or the not-found path;
    // ASSERT also guards the [0] reads below.
    ASSERT_EQ(rec.answers.size(), 1u) << c.name;
    EXPECT_EQ(rec.answers[0].ok, c.ok) << c.name;
    EXPECT_EQ(rec.answers[0].text, c.answer) << c.name;
    EXPECT_EQ(!seen.empty(), c.reaches_handler) << c.name;
  }
  // A granted command asked from another window is refused.
  Recorder rec;
  // Same name as the granted case above, but from a window other than the default one, the refusal
  // takes the "event.listen not allowed" form instead of not found.
  auto call = call_of("plugin:event|listen", rec.reply("x"));
  call.window = "other";
  shell::dispatch_call(ctx, handler, std::move(call));
  EXPECT_EQ(rec.answers.at(0).text, "event.listen not allowed");
}

TEST(Dispatch, LaterAnswerFromAnotherThreadIsTheOnlyOne) {
  const shell::AppContext ctx = shell::build_app_context(shell::embedded_assets());
  Recorder rec;
  std::thread worker;
  shell::dispatch_call(
      ctx,
      [&](shell::Call& call) {
        // The handler returns true without answering and hands a copy of the reply to a thread, so
        // the call is settled only after dispatch_call has returned.
        worker = std::thread([reply = call.reply] {
          reply.error("la subida falló (x)");
          reply.ok("null");  // a second answer is ignored
        });
        return true;
      },
      call_of("install_update", rec.reply("install_update")));
  // Joined before checking so both answer attempts have run; only the first, the error, may be
  // recorded.
  worker.join();
  ASSERT_EQ(rec.answers.size(), 1u);
  EXPECT_FALSE(rec.answers[0].ok);
  EXPECT_EQ(rec.answers[0].text, "la subida falló (x)");
}

TEST(Dispatch, ACallNobodyAnswersIsSettledWhenItsLastReplyGoes) {
  Recorder rec;
  {
    shell::Reply reply = rec.reply("list_clips");
    // Both objects share one pending call; clearing the original leaves the copy holding it, so
    // nothing is answered yet.
    shell::Reply copy = reply;
    reply = shell::Reply();
    EXPECT_TRUE(rec.answers.empty());  // a copy still holds the call
  }
  // Leaving the scope drops the last copy, which settles the call with an error naming list_clips.
  ASSERT_EQ(rec.answers.size(), 1u);
  EXPECT_FALSE(rec.answers[0].ok);
  EXPECT_NE(rec.answers[0].text.find("list_clips"), std::string::npos);
}

}  // namespace
