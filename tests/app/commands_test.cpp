// The command bridge: the documented vocabulary, the argument rules with their refusal texts,
// and where each command runs. Runs the real dispatcher and handlers on a FakeApp.
#include "app/commands.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

#include "cloud/cloud.h"
#include "common/fake_app.h"
#include "shell/bridge.h"
#include "voice/voice.h"

namespace {

using app::Runs;

// Rows are compared by index, so the table's order is part of the contract along with names, run
// modes, lanes and argument keys.
TEST(CommandTable, HoldsTheDocumentedCommandsAndEvents) {
  // The sound server and the monitors are asked off the main loop, and whatever waits on the
  // user, the network or a device has a thread of its own, so that none holds back list_clips.
  using enum app::Lane;
  // The lane defaults to Pool and is only compared for asynchronous rows; synchronous rows leave
  // it unset.
  struct Doc {
    const char* name;
    Runs runs;
    std::vector<std::string> keys;
    app::Lane lane = Pool;
  };
  const std::vector<Doc> documented = {
      {"get_status", Runs::Sync, {}},        {"get_settings", Runs::Sync, {}},
      {"save_settings", Runs::Sync, {"new"}}, {"list_monitors", Runs::Async, {}, OwnThread},
      {"list_mics", Runs::Async, {}, OwnThread}, {"toggle_recording", Runs::Sync, {}},
      {"request_clip", Runs::Sync, {}},      {"list_clips", Runs::Async, {}, Pool},
      {"open_clip", Runs::Sync, {"path"}},   {"reveal", Runs::Sync, {"path"}},
      {"open_logs", Runs::Sync, {}},         {"open_url", Runs::Sync, {"url"}},
      {"pick_folder", Runs::Async, {}, OwnThread}, {"app_info", Runs::Sync, {}},
      {"copy_diagnostics", Runs::Async, {}, OwnThread}, {"get_cloud", Runs::Sync, {}},
      {"cloud_link", Runs::Async, {}, OwnThread}, {"cloud_link_cancel", Runs::Sync, {}},
      {"cloud_unlink", Runs::Async, {}, OwnThread}, {"get_voice", Runs::Sync, {}},
      {"voice_download_model", Runs::Sync, {}}, {"voice_delete_model", Runs::Sync, {}},
      {"get_update", Runs::Sync, {}},        {"check_update", Runs::Async, {}, OwnThread},
      {"install_update", Runs::Async, {}, OwnThread},
  };
  const auto& table = app::command_table();
  // Equal sizes first, so the indexed loop cannot read past either list.
  ASSERT_EQ(table.size(), documented.size());
  for (size_t i = 0; i < table.size(); i++) {
    SCOPED_TRACE(documented[i].name);
    EXPECT_EQ(table[i].name, documented[i].name);
    EXPECT_EQ(table[i].runs, documented[i].runs);
    // A synchronous command's lane is not checked, whatever the table holds.
    if (table[i].runs == Runs::Async) {
      EXPECT_EQ(table[i].lane, documented[i].lane);
    }
    // Argument keys are compared as an ordered list, not as a set.
    std::vector<std::string> keys;
    for (auto& a : table[i].args) keys.emplace_back(a.key);
    EXPECT_EQ(keys, documented[i].keys);
  }
  // The event names are compared in order against kEventNames.
  const std::vector<std::string> events = {"status-changed", "clip-saving",   "clip-uploading", "clip-error",
                                           "clip-saved",     "clip-note-plan", "cloud-changed", "voice-changed",
                                           "update-changed", "update-none"};
  EXPECT_EQ(std::vector<std::string>(app::kEventNames.begin(), app::kEventNames.end()), events);
}

// Voice is wired to folders that do not exist, so get_voice answers a state with no model ready.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_shared<testing_support::FakeApp>();
    app_->make_voice("/nonexistent/models", "/nonexistent/whisper");
  }
  std::shared_ptr<testing_support::FakeApp> app_;
};

// One case per command and argument text, with the exact refusal expected or acceptance.
struct RuleCase {
  const char* command;
  const char* args;  // nullptr: a bytes payload
  std::optional<std::string> error;  // nullopt: accepted (answers null)
};

TEST_F(BridgeTest, ArgumentRulesAnswerTheirTexts) {
  const std::string missing_url =
      "invalid args `url` for command `open_url`: command open_url missing required key url";
  // An empty text and a JSON array both count as a missing key; a present key of the wrong type
  // names the JSON type it got; extra keys are ignored; command names match exactly, including
  // case and spaces.
  const std::vector<RuleCase> cases = {
      {"open_url", "{}", missing_url},
      {"open_url", "", missing_url},
      {"open_url", "[\"https://x\"]", missing_url},  // not an object: the key is missing
      {"open_url", "{\"url\":5}", "invalid args `url` for command `open_url`: invalid type: integer `5`, expected a string"},
      {"open_url", "{\"url\":null}", "invalid args `url` for command `open_url`: invalid type: null, expected a string"},
      {"open_url", "{\"url\":\"ftp://x\",\"extra\":1}", std::nullopt},  // ignored address, extra key
      {"open_clip", nullptr,
       "invalid args `path` for command `open_clip`: command open_clip expected a value for key path but the IPC "
       "call used a bytes payload"},
      {"open_clip", "{\"path\":[1]}", "invalid args `path` for command `open_clip`: invalid type: sequence, expected a string"},
      {"open_clip", "{\"path\":\"/tmp/x.mkv\"}", std::nullopt},
      {"reveal", "{\"path\":5}", "invalid args `path` for command `reveal`: invalid type: integer `5`, expected a string"},
      {"reveal", "{\"path\":{}}", "invalid args `path` for command `reveal`: invalid type: map, expected a string"},
      {"reveal", "{\"path\":true}", "invalid args `path` for command `reveal`: invalid type: boolean `true`, expected a string"},
      {"reveal", nullptr,
       "invalid args `path` for command `reveal`: command reveal expected a value for key path but the IPC call "
       "used a bytes payload"},
      {"save_settings", "{}", "invalid args `new` for command `save_settings`: command save_settings missing required key new"},
      {"get_voice", nullptr, std::nullopt},  // no keys: a bytes payload is not read
      {"Get_status", "{}", "Command Get_status not found"},
      {"get_status ", "{}", "Command get_status  not found"},
      {" get_status", "{}", "Command  get_status not found"},
      {"plugin_x", "{}", "Command plugin_x not found"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + (c.args ? c.args : "<bytes>"));
    // A null args field is sent as an empty text with the bytes-payload flag set.
    auto r = app::run_command(app_, c.command, c.args ? c.args : "", c.args == nullptr);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), *c.error);
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      // get_voice answers its state object rather than null, so only the other accepted commands
      // are checked for "null".
      if (std::string(c.command) != "get_voice") {
        EXPECT_EQ(r.value(), "null");
      }
    }
  }
}

// Calls through invoke_handler as the shell does, recording the answer.
struct Answer {
  bool answered = false;
  bool ok = false;
  std::string text;
};

// The reply captures the Answer by reference, so that Answer must outlive any queued job that may
// still answer it.
shell::Call make_call(const std::string& name, const std::string& args, Answer& out) {
  shell::Call call;
  call.name = name;
  call.args_json = args;
  call.reply = shell::Reply(name, [&out](bool ok, std::string text) {
    out.answered = true;
    out.ok = ok;
    out.text = std::move(text);
  });
  return call;
}

// Keeps the jobs given a thread of their own, to run them when the test says.
class OwnThreadApp : public testing_support::FakeApp {
 public:
  // Jobs are stored, not started, so the test decides when each thread-of-its-own command runs.
  void spawn_thread(std::function<void()> job) override { own.push_back(std::move(job)); }
  std::vector<std::function<void()>> own;
};

TEST(Bridge, SyncCommandsAnswerAtOnceAsyncOnesOnTheirTask) {
  auto app = std::make_shared<OwnThreadApp>();
  app->make_voice("/nonexistent/models", "/nonexistent/whisper");
  std::vector<std::function<void()>> queued;
  // Pool tasks are likewise collected rather than run, to show an asynchronous answer waits for
  // its task.
  app::TaskSpawner spawn = [&](std::function<void()> job) { queued.push_back(std::move(job)); };
  std::shared_ptr<app::App> handle = app;

  Answer unknown;
  auto call = make_call("nope_command", "{}", unknown);
  // An unknown command is refused with false and its reply is never called.
  EXPECT_FALSE(app::invoke_handler(handle, call, spawn));
  EXPECT_FALSE(unknown.answered);

  Answer voice;
  call = make_call("get_voice", "{}", voice);
  // A synchronous command answers inside invoke_handler and queues nothing on either path.
  EXPECT_TRUE(app::invoke_handler(handle, call, spawn));
  EXPECT_TRUE(voice.answered);
  EXPECT_TRUE(voice.ok);
  EXPECT_TRUE(queued.empty());
  EXPECT_TRUE(app->own.empty());

  // Two calls of a short asynchronous command: each runs on its own pool task with its own answer.
  Answer first, second;
  call = make_call("list_clips", "{}", first);
  EXPECT_TRUE(app::invoke_handler(handle, call, spawn));
  call = make_call("list_clips", "{}", second);
  EXPECT_TRUE(app::invoke_handler(handle, call, spawn));
  EXPECT_FALSE(first.answered);
  EXPECT_FALSE(second.answered);
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_TRUE(app->own.empty());
  // Each queued list_clips job answers its own call; neither was answered before the jobs ran.
  for (auto& job : queued) job();
  EXPECT_TRUE(first.answered);
  EXPECT_TRUE(second.answered);

  // Commands that wait (a dialog, the network, the sound or X server, a large log) never take a
  // pool task.
  queued.clear();
  // These four are OwnThread commands: they must land in spawn_thread and leave the pool queue
  // empty.
  const char* names[] = {"pick_folder", "check_update", "list_mics", "copy_diagnostics"};
  constexpr size_t n = std::size(names);
  std::vector<Answer> waiting(n);
  for (size_t i = 0; i < n; ++i) {
    call = make_call(names[i], "{}", waiting[i]);
    EXPECT_TRUE(app::invoke_handler(handle, call, spawn));
  }
  EXPECT_TRUE(queued.empty());
  ASSERT_EQ(app->own.size(), n);
  for (auto& a : waiting) EXPECT_FALSE(a.answered);
  // Running the stored jobs answers every call, and each answer is expected to succeed.
  for (auto& job : app->own) job();
  for (size_t i = 0; i < n; ++i) {
    EXPECT_TRUE(waiting[i].answered) << names[i];
    EXPECT_TRUE(waiting[i].ok) << names[i] << ": " << waiting[i].text;
  }
}

TEST_F(BridgeTest, StateCommandsAnswerTheirObjectsInKeyOrder) {
  // Trailing slashes of the service address are all dropped.
  ::setenv("BRIVON_SERVER", "https://svc.example///", 1);
  // A folder that does not exist holds no account, so the link starts unlinked with max_secs 30.
  app_->make_cloud(testing::TempDir() + "/no-such-folder");
  ::unsetenv("BRIVON_SERVER");

  auto r = app::run_command(app_, "get_cloud", "{}");
  ASSERT_TRUE(r.ok()) << r.error();
  // Whole-string equality makes the key order of each state object part of the contract.
  EXPECT_EQ(r.value(),
            R"({"linked":false,"connected":false,"channel":"","premium":false,"max_secs":30,"user_code":null,)"
            R"("verify_url":null,"last_error":null,"server":"https://svc.example","voice_enabled":true})");

  r = app::run_command(app_, "get_voice", "{}");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(),
            R"({"model_ready":false,"downloading":false,"progress":0,"listening":false,"thinking":false,)"
            R"("error":null,"last":null})");

  // Before the updater is registered its status is the default one.
  r = app::run_command(app_, "get_update", "{}");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(),
            R"({"current":"","checking":false,"available":null,"notes":"","progress":null,"installing":false,)"
            R"("error":null,"last_check":null})");

  r = app::run_command(app_, "app_info", "{}");
  ASSERT_TRUE(r.ok()) << r.error();
  // The fake answers version 0.2.8 with an empty ffmpeg field.
  EXPECT_EQ(r.value(), R"({"version":"0.2.8","ffmpeg":""})");
}

}  // namespace
