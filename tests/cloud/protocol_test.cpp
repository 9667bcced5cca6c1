// Every message of the service protocol in both directions, over a live session with the
// service double: the exact texts the program writes, what each service message changes, the
// defaults of missing or mistyped members, what is dropped, and replies routed by id.
#include "cloud/protocol.h"

#include <gtest/gtest.h>

#include <cmath>
#include <future>

#include "cloud_test_support.h"

namespace {

using namespace cloud_test;
using namespace std::chrono_literals;

// Each test starts with a fresh double, an account pointing at it and a started Cloud. SetUp waits
// until that Cloud is connected, so every test body begins with one live session whose first text
// frame is the program's status.
class Protocol : public ::testing::Test {
 protected:
  void SetUp() override {
    test_ca();
    ASSERT_TRUE(double_.ok());
    // make_cloud reads the account from folders_, so the account must be written before the Cloud
    // is built.
    write_account(folders_, double_.base_url(), "tok");
    cloud_ = make_cloud(folders_, events_);
    cloud_->start();
    ASSERT_TRUE(eventually([&] { return cloud_->is_connected(); }));
  }
  // Sends `text` from the service and returns once the program has handled it (a reply
  // registered under a marker id follows it; messages are handled in order).
  void from_service(const std::string& text) {
    // The marker is registered before anything is sent, because a reply with nobody waiting is
    // dropped. Messages are handled in order, so the marker's reply resolves only after `text` has
    // been handled. That makes this call a barrier for every check that follows it.
    auto marker = cloud_->expect_reply("marker");
    // Each {"text": …} object in the array becomes one text frame from the double: first the case
    // text, then the error that answers the marker.
    double_.send(json::array({{{"text", text}}, {{"text", R"({"t":"error","id":"marker"})"}}}).dump());
    // An ASSERT inside a helper returns only from the helper. On a timeout the failure is still
    // recorded, tagged with the text that stalled, but the caller keeps running.
    ASSERT_EQ(marker.wait_for(10s), std::future_status::ready) << text;
  }

  // Built with test_ca() during member initialization, which runs before SetUp.
  fixtures::ServiceDouble double_{test_ca()};
  Folders folders_;
  RecordingEvents events_;
  // Declared last, so it is destroyed first, before the events, folders and double it uses.
  std::unique_ptr<cloud::Cloud> cloud_;
};

// The cases show these rules: keys are written in sorted order, and a duration is always written
// as a float (30 gives 30.0). A NaN duration is written as null, the largest uint64 size stays
// exact, and escaped quotes and non-ASCII text are kept as they are.
TEST_F(Protocol, ProgramMessagesHaveExactTexts) {
  const double nan = std::nan("");
  struct Case {
    json message;
    const char* text;
  } cases[] = {
      {cloud::status_message(true, 30, "0.2.8"),
       R"({"bufferSecs":30,"recording":true,"t":"status","version":"0.2.8"})"},
      {cloud::clip_ready_message("l-18c2a3f4e5d60a1b012c", 1234567, 30, "local"),
       R"({"duration":30.0,"id":"l-18c2a3f4e5d60a1b012c","size":1234567,"source":"local","t":"clipReady"})"},
      {cloud::clip_ready_message("chat-7", 18446744073709551615ull, 12.25, "chat"),
       R"({"duration":12.25,"id":"chat-7","size":18446744073709551615,"source":"chat","t":"clipReady"})"},
      {cloud::clip_ready_message("l-1", 0, nan, "local"),
       R"({"duration":null,"id":"l-1","size":0,"source":"local","t":"clipReady"})"},
      {cloud::upload_done_message("l-1", true), R"({"id":"l-1","ok":true,"t":"uploadDone"})"},
      {cloud::upload_done_message("l-1", false, "HTTP 500"),
       R"({"error":"HTTP 500","id":"l-1","ok":false,"t":"uploadDone"})"},
      {cloud::clip_failed_message("c-9", "cut_failed"),
       R"({"id":"c-9","reason":"cut_failed","t":"clipFailed"})"},
      {cloud::clip_failed_message("c-9", "app_paused"),
       R"({"id":"c-9","reason":"app_paused","t":"clipFailed"})"},
      {cloud::voice_message("v-1", "cambia el \"título\" a Ñu", "en"),
       R"({"id":"v-1","lang":"en","t":"voice","text":"cambia el \"título\" a Ñu"})"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(cloud::message_text(c.message), c.text);
    // cloud_send returns true here because a session is live; each message is queued in call
    // order.
    EXPECT_TRUE(cloud_->cloud_send(c.message));
  }
  // They reach the service as written, in the order they were queued, after the first status.
  const size_t expected = std::size(cases) + 1;
  // Sending happens on the connection thread, so the texts are polled until all of them have
  // arrived.
  ASSERT_TRUE(eventually([&] { return texts_of(ws_connections(double_)[0]).size() >= expected; }));
  auto texts = texts_of(ws_connections(double_)[0]);
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(texts[i + 1], cases[i].text);
}

// Each case shows how one service text rewrites the session: what it sets, what defaults it falls
// back to, what it leaves alone, and what it drops.
TEST_F(Protocol, ServiceMessagesChangeTheStateAsTheyShould) {
  std::string forty = "[";
  // This builds a JSON array of 40 strings, "h0" to "h39". Only the first 30 survive in the
  // expected hints.
  for (int i = 0; i < 40; ++i) forty += (i ? ",\"h" : "\"h") + std::to_string(i) + "\"";
  forty += "]";
  std::string long_hint;
  // The hint is 100 "ñ", 200 bytes in UTF-8. The expected hint is 80 "ñ", so the cut counts
  // characters, not bytes.
  for (int i = 0; i < 100; ++i) long_hint += "ñ";
  std::string hint80;
  for (int i = 0; i < 80; ++i) hint80 += "ñ";
  std::vector<std::string> first30;
  for (int i = 0; i < 30; ++i) first30.push_back(std::string("h").append(std::to_string(i)));

  struct Case {
    std::string text;
    uint32_t max_secs;
    bool premium;
    std::string channel;
    bool voice;
    std::vector<std::string> hints;
    std::vector<uint32_t> plan;  // limits handed to the engine
    // The number of change events the message causes.
    size_t changes;
  };
  // Before each case: max 99, premium, channel "antes", voice off, hints {"x"}.
  const std::vector<std::string> x = {"x"};
  // A hello resets every field it covers. A missing or mistyped maxSecs becomes 30, and so do
  // 60.0, 3e1 and -5. 4294967341 is 2^32 + 45, so it wraps to 45. A maxSecs of 300 is shown as
  // 300, but 180 goes to the engine. Premium falls back to false, a non-string channel keeps the
  // old one, and voice falls back to on with no hints. Non-string hints are dropped, but an empty
  // string is kept. voiceConfig touches only voice and top-level hints. Unknown types, wrong case,
  // arrays and unreadable text are dropped.
  const std::vector<Case> cases = {
      {R"({"t":"hello","maxSecs":300})", 300, false, "antes", true, {}, {180}, 1},
      {R"({"t":"hello","maxSecs":60,"premium":true,"channel":"nuevo","voice":{"enabled":false,"hints":["a",""]}})",
       60,
       true,
       "nuevo",
       false,
       {"a", ""},
       {60},
       1},
      {R"({"t":"hello"})", 30, false, "antes", true, {}, {30}, 1},
      {R"({"t":"hello","maxSecs":60.0,"premium":"yes","channel":5,"voice":true})",
       30,
       false,
       "antes",
       true,
       {},
       {30},
       1},
      {R"({"t":"hello","maxSecs":-5})", 30, false, "antes", true, {}, {30}, 1},
      {R"({"t":"hello","maxSecs":3e1})", 30, false, "antes", true, {}, {30}, 1},
      {R"({"t":"hello","maxSecs":4294967341})", 45, false, "antes", true, {}, {45}, 1},
      {R"({"t":"hello","voice":{"hints":)" + forty + "}}", 30, false, "antes", true, first30, {30}, 1},
      {R"({"t":"hello","voice":{"hints":[1,{"a":"b"},")" + long_hint + R"(",null,"z"]}})",
       30,
       false,
       "antes",
       true,
       {hint80, "z"},
       {30},
       1},
      {R"({"t":"voiceConfig"})", 99, true, "antes", true, {}, {}, 1},
      {R"({"t":"voiceConfig","enabled":false,"hints":["x"]})", 99, true, "antes", false, x, {}, 1},
      {R"({"t":"voiceConfig","voice":{"enabled":false},"hints":"x"})", 99, true, "antes", true, {}, {}, 1},
      {R"({"t":"voiceResult","id":"nobody","reason":"disabled"})", 99, true, "antes", false, x, {}, 0},
      {R"({"t":"voiceResult","reason":"other"})", 99, true, "antes", true, x, {}, 1},
      {R"({"t":"voiceResult"})", 99, true, "antes", true, x, {}, 1},
      {R"({"t":"upload","id":"nobody","url":"u"})", 99, true, "antes", false, x, {}, 0},
      {R"({"t":"Hello","maxSecs":60})", 99, true, "antes", false, x, {}, 0},
      {R"({"t":"hello ","maxSecs":60})", 99, true, "antes", false, x, {}, 0},
      {R"([{"t":"hello"}])", 99, true, "antes", false, x, {}, 0},
      {R"({"t":5})", 99, true, "antes", false, x, {}, 0},
      {R"({"maxSecs":60})", 99, true, "antes", false, x, {}, 0},
      {R"(not json)", 99, true, "antes", false, x, {}, 0},
      {R"({"t":"hello"} {})", 99, true, "antes", false, x, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The starting values differ from every hello default: 99 against 30, premium, voice off and
    // hints {"x"}. That way each case shows exactly which fields it set.
    cloud_->edit_session([](cloud::CloudSession& s) {
      s.max_secs = 99;
      s.premium = true;
      s.channel = "antes";
      s.voice_enabled = false;
      s.hints = {"x"};
    });
    // Cleared after the reset, so the counts cover only what the service message caused.
    events_.clear();
    from_service(c.text);
    auto st = cloud_->status();
    EXPECT_EQ(st.max_secs, c.max_secs);
    EXPECT_EQ(st.premium, c.premium);
    EXPECT_EQ(st.channel, c.channel);
    EXPECT_EQ(st.voice_enabled, c.voice);
    EXPECT_EQ(st.hints, c.hints);
    // An empty list means the message handed no limits to the engine.
    EXPECT_EQ(events_.plan_limits(), c.plan);
    EXPECT_EQ(events_.changes().size(), c.changes);
    // No case, not even unreadable text, ends the session.
    EXPECT_TRUE(st.connected);
  }
  // voiceResult "disabled" while voice commands are allowed: off, and told once.
  cloud_->edit_session([](cloud::CloudSession& s) { s.voice_enabled = true; });
  events_.clear();
  // In the earlier "nobody" case voice was already off and no change was told. Here voice goes
  // from on to off, so exactly one change is told.
  from_service(R"({"t":"voiceResult","reason":"disabled"})");
  EXPECT_FALSE(cloud_->status().voice_enabled);
  EXPECT_EQ(events_.changes().size(), 1u);
}

// An id-only clip gets secs 30 and empty by and platform. A fractional secs (15.5) and a numeric
// by (7) count as mistyped and fall back the same way.
TEST_F(Protocol, ClipRequestsRunOnTheirOwnThreads) {
  from_service(R"({"t":"clip","id":"c-1"})");
  from_service(R"({"t":"clip","id":"c-2","secs":15.5,"by":7})");
  from_service(R"({"t":"clip","id":"c-3","secs":5000,"by":"ana","platform":"twitch"})");
  // The marker only proves the clip message was handled. Each clip is reported from its own
  // thread, so the three reports are awaited separately.
  ASSERT_TRUE(eventually([&] { return events_.clips().size() == 3; }));
  auto clips = events_.clips();
  // The threads report in no fixed order, so the clips are sorted by id before they are compared.
  std::sort(clips.begin(), clips.end(), [](auto& a, auto& b) { return a.id < b.id; });
  EXPECT_EQ(clips[0].secs, 30u);
  EXPECT_EQ(clips[0].by, "");
  EXPECT_EQ(clips[0].platform, "");
  EXPECT_EQ(clips[1].secs, 30u);
  EXPECT_EQ(clips[1].by, "");
  EXPECT_EQ(clips[2].secs, 5000u) << "passed on without a range check";
  EXPECT_EQ(clips[2].by, "ana");
  EXPECT_EQ(clips[2].platform, "twitch");
}

TEST_F(Protocol, RepliesReachTheirRequesterOnce) {
  auto upload = cloud_->expect_reply("l-1");
  auto error = cloud_->expect_reply("l-2");
  auto voice = cloud_->expect_reply("v-1");
  // Registering "v-2" again replaces this requester. The test expects this future's get to throw
  // std::future_error.
  auto replaced = cloud_->expect_reply("v-2");
  auto replacing = cloud_->expect_reply("v-2");
  auto withdrawn = cloud_->expect_reply("v-3");
  // v-3 is withdrawn before its reply arrives, so the later error for v-3 reaches no one.
  cloud_->forget_reply("v-3");
  from_service(
      R"({"t":"upload","id":"l-1","url":"https://put.example/x","publicUrl":"https://clip.example/x"})");
  from_service(R"({"t":"upload","id":"l-1","url":"again"})");  // nobody waits any more
  // An error with no reason yields the reason "error".
  from_service(R"({"t":"error","id":"l-2"})");
  from_service(R"({"t":"voiceResult","id":"v-1","ok":true,"kind":"title","value":"Hola"})");
  from_service(R"({"t":"error","id":"v-2","reason":"busy"})");
  from_service(R"({"t":"error","id":"v-3","reason":"late"})");

  // std::get throws if the reply holds a different alternative, so each of these lines also checks
  // the kind of reply.
  auto u = std::get<cloud::UploadReply>(upload.get());
  EXPECT_EQ(u.url, "https://put.example/x");
  EXPECT_EQ(u.public_url, "https://clip.example/x");
  EXPECT_EQ(std::get<cloud::ErrorReply>(error.get()).reason, "error");
  auto v = std::get<cloud::VoiceResultReply>(voice.get());
  EXPECT_EQ(v.message,
            json::parse(R"({"t":"voiceResult","id":"v-1","ok":true,"kind":"title","value":"Hola"})"));
  EXPECT_EQ(std::get<cloud::ErrorReply>(replacing.get()).reason, "busy");
  // The replaced and the withdrawn requesters never get a reply.
  EXPECT_THROW(replaced.get(), std::future_error);
  EXPECT_THROW(withdrawn.get(), std::future_error);
}

TEST_F(Protocol, PingsAreAnsweredAndBinaryFramesCarryNothing) {
  // A binary frame holding a hello is not a message.
  double_.send(R"([{"ping":"hola"},{"binary_b64":"eyJ0IjoiaGVsbG8iLCJtYXhTZWNzIjo2MH0="}])");
  // This acts as a barrier: once the voiceConfig has been handled, the ping and the binary frame
  // sent before it have been handled too.
  from_service(R"({"t":"voiceConfig","enabled":false})");
  // Still 30, with no limits handed to the engine, so the binary frame changed nothing.
  EXPECT_EQ(cloud_->status().max_secs, 30u);
  EXPECT_TRUE(events_.plan_limits().empty());
  bool pong = false;
  const json conn = ws_connections(double_)[0];
  for (auto& f : conn["frames"])
    if (f["kind"] == "pong" && f["data"] == "hola") pong = true;
  EXPECT_TRUE(pong);
}

}  // namespace
