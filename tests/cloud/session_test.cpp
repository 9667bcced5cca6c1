// The connection thread against the service double: the session's rhythm and queue, the
// reconnection back-off and its texts, the close codes that forget the account (and only for
// the current account), ending a session on unlink, addresses, TLS checks and bad tokens.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <thread>

#include "cloud/protocol.h"
#include "cloud_test_support.h"

namespace {

using namespace cloud_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The double stamps each frame and connection with "t", an int64 in nanoseconds (the gaps below
// are compared against 1'000'000'000 per second).
int64_t frame_time(const json& frame) { return frame["t"].get<int64_t>(); }

// Keeps the connection's frames of one kind, such as "text", "ping" or "close", in the order the
// double logged them.
std::vector<json> frames_of_kind(const json& conn, const std::string& kind) {
  std::vector<json> out;
  for (auto& f : conn["frames"])
    if (f["kind"] == kind) out.push_back(f);
  return out;
}

// No Cloud is started in SetUp, so each test can script the double or set variables first.
// BRIVON_SERVER is set to the double's address before any test code runs.
class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    test_ca();
    ASSERT_TRUE(double_->ok());
    env_.set("BRIVON_SERVER", double_->base_url());
  }
  // Call this only after scripting the double, because start begins connecting right away.
  void link_and_start(const std::string& token = "tok-session") {
    write_account(folders_, double_->base_url(), token);
    cloud_ = make_cloud(folders_, events_);
    cloud_->start();
  }
  bool connected() { return cloud_->is_connected(); }
  // This count includes refused attempts: the back-off test counts two 503 refusals among its
  // four.
  size_t connections() { return ws_connections(*double_).size(); }

  fixtures::EnvGuard env_;
  std::unique_ptr<fixtures::ServiceDouble> double_ = std::make_unique<fixtures::ServiceDouble>(test_ca());
  Folders folders_;
  RecordingEvents events_;
  std::unique_ptr<cloud::Cloud> cloud_;
};

TEST_F(Session, StatusFirstThenQueuedMessagesThenStatusAfterTenSeconds) {
  // This recording state is read for the first status, so bufferSecs is 7.
  events_.set_recording({true, 7});
  write_account(folders_, double_->base_url(), "tok");
  cloud_ = make_cloud(folders_, events_);
  // Before start the message is refused, not queued: the first text after the status is v-2, not
  // v-1.
  EXPECT_FALSE(cloud_->cloud_send(cloud::voice_message("v-1", "hola", "es"))) << "no session yet";
  cloud_->start();
  ASSERT_TRUE(eventually([&] { return connected(); }));
  EXPECT_FALSE(cloud_->status().last_error);
  EXPECT_TRUE(cloud_->cloud_send(cloud::voice_message("v-2", "uno", "es")));
  EXPECT_TRUE(cloud_->cloud_send(cloud::clip_failed_message("c-3", "app_paused")));
  ASSERT_TRUE(eventually([&] { return texts_of(ws_connections(*double_)[0]).size() >= 3; }));
  // Changing the recording state sends no status at once. The next status comes on the 10 s
  // rhythm, hence the 30 s wait.
  events_.set_recording({false, 0});
  ASSERT_TRUE(eventually([&] { return texts_of(ws_connections(*double_)[0]).size() >= 4; }, 30s));

  json conn = ws_connections(*double_)[0];
  auto texts = texts_of(conn);
  // Exactly four texts: no extra status goes out with each message.
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[0], R"({"bufferSecs":7,"recording":true,"t":"status","version":"0.2.8"})");
  EXPECT_EQ(texts[1], R"({"id":"v-2","lang":"es","t":"voice","text":"uno"})");
  EXPECT_EQ(texts[2], R"({"id":"c-3","reason":"app_paused","t":"clipFailed"})");
  EXPECT_EQ(texts[3], R"({"bufferSecs":0,"recording":false,"t":"status","version":"0.2.8"})");
  auto frames = frames_of_kind(conn, "text");
  // The program waits strictly more than 10 s (1 ms more) from its first status; the double
  // stamps the frames as it reads them, and a first frame written or read late on a loaded
  // machine shortens the gap it sees by as much. A status sent early or with every message
  // still falls far short of this.
  EXPECT_GT(frame_time(frames[3]) - frame_time(frames[0]), 9'500'000'000) << "the status comes every 10 s";
  EXPECT_EQ(connections(), 1u);
}

TEST(Backoff, DoublesFromTwoUpToThirty) {
  uint32_t b = 2;
  std::vector<uint32_t> seen;
  for (int i = 0; i < 7; ++i, b = cloud::next_backoff(b)) seen.push_back(b);
  // Each wait doubles from 2: 2, 4, 8, 16. Doubling 16 gives 32, which is capped at 30, and it
  // stays at 30 from then on.
  EXPECT_EQ(seen, (std::vector<uint32_t>{2, 4, 8, 16, 30, 30, 30}));
}

TEST_F(Session, FailedAttemptsAreToldAndRetriedWithGrowingWaits) {
  // A normal close, then two refusals, then a session: 2 s after the session, then 4 and 8.
  double_->script("ws", R"([{"actions":[{"sleep":0.2},{"close":1000}]},{"status":503},{"status":503}])");
  link_and_start();
  // 40 s leaves room for the 2 + 4 + 8 = 14 s of waits.
  ASSERT_TRUE(eventually([&] { return connections() >= 4 && connected(); }, 40s));
  auto conns = ws_connections(*double_);
  const int64_t s = 1'000'000'000;
  // Only lower bounds are checked, since a loaded machine can only make the gaps longer.
  EXPECT_GE(conns[1]["t"].get<int64_t>() - conns[0]["t"].get<int64_t>(), 2 * s);
  EXPECT_GE(conns[2]["t"].get<int64_t>() - conns[1]["t"].get<int64_t>(), 4 * s);
  EXPECT_GE(conns[3]["t"].get<int64_t>() - conns[2]["t"].get<int64_t>(), 8 * s);
  bool told = false;
  // The refusal must be told with its HTTP status while the program is disconnected.
  for (auto& c : events_.changes())
    if (c.last_error ==
            "Sin conexión con BrivonBot (el servicio rechazó la conexión (HTTP 503)). Reintentando…" &&
        !c.connected)
      told = true;
  EXPECT_TRUE(told);
  EXPECT_FALSE(cloud_->status().last_error) << "a session clears it";
  EXPECT_TRUE(cloud_->status().linked);
}

TEST_F(Session, ASilentServiceIsPingedAndAHungOneIsDropped) {
  // Set before start, so the program reads it when it begins.
  env_.set("BRIVON_TEST_SILENCE_MS", "1500");
  link_and_start();
  ASSERT_TRUE(eventually([&] { return connected(); }));
  // Silent but alive: pinged while idle, its pongs keep the one session going.
  ASSERT_TRUE(eventually([&] { return frames_of_kind(ws_connections(*double_).at(0), "ping").size() >= 3; }));
  EXPECT_EQ(connections(), 1u);
  EXPECT_TRUE(connected());

  // Hung (stopped, its socket still open): shown as not connected, and then tried again.
  ASSERT_EQ(::kill(double_->pid(), SIGSTOP), 0);
  // The result is kept and SIGCONT is sent before the ASSERT. An early return on failure would
  // otherwise leave the double stopped for the rest of the run.
  const bool dropped = eventually([&] { return !connected(); });
  ::kill(double_->pid(), SIGCONT);
  ASSERT_TRUE(dropped);
  ASSERT_TRUE(eventually([&] { return connections() >= 2 && connected(); }, 40s));
  // Back on its feet: 2 s of back-off after the session that ended, no sooner.
  auto conns = ws_connections(*double_);
  int64_t dropped_at = 0;
  auto changes = events_.changes();
  auto times = events_.change_times();
  // The drop time is the first change that goes from connected to not connected. Its time and the
  // connection's "t" must be stamped on the same clock.
  for (size_t i = 1; i < changes.size() && !dropped_at; ++i)
    if (changes[i - 1].connected && !changes[i].connected) dropped_at = times[i];
  ASSERT_GT(dropped_at, 0);
  EXPECT_GE(conns.back()["t"].get<int64_t>() - dropped_at, 2'000'000'000);
  EXPECT_TRUE(cloud_->status().linked);
}

TEST_F(Session, CloseCodesFromTheServiceForgetTheAccount) {
  struct Case {
    int code;
    const char* reason;
  } cases[] = {{4001, "La cuenta se desvinculó desde BrivonBot."},
               {4002, "Se vinculó otro PC a esta cuenta."}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.code);
    // The expected count of one connection per case relies on this reset starting the double's log
    // afresh.
    double_->reset();
    double_->script("ws", R"([{"actions":[{"close":)" + std::to_string(c.code) + "}]}]");
    events_.clear();
    // This replaces cloud_, which destroys the Cloud from the previous case.
    link_and_start();
    ASSERT_TRUE(eventually([&] { return !cloud_->status().linked; }));
    auto st = cloud_->status();
    EXPECT_EQ(st.last_error, c.reason);
    EXPECT_FALSE(st.connected);
    EXPECT_FALSE(st.voice_enabled);
    EXPECT_FALSE(fs::exists(folders_.account()));
    // The last limits handed to the engine are 0.
    EXPECT_EQ(events_.plan_limits().back(), 0u);
    // 3 s is longer than the first 2 s back-off, so a retry would already be visible.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(connections(), 1u) << "no attempt until a new account";
  }
}

TEST_F(Session, ACloseMeantForTheOldAccountLeavesTheNewOneLinked) {
  // The old session answers the program's close with 4001; the account paired meanwhile stays.
  double_->script("ws", R"([{"answer_close":4001}])");
  double_->script("pair_poll", "[]", R"({"json":{"status":"ok","token":"tok-new","channel":"n"}})");
  link_and_start("tok-old");
  ASSERT_TRUE(eventually([&] { return connected(); }));
  // Pairing stores the new account and closes the old session. That session answers with 4001,
  // which must not unlink the account that replaced it.
  ASSERT_TRUE(cloud_->start_pairing().ok());
  ASSERT_TRUE(eventually([&] { return connections() >= 2 && connected(); }, 30s));
  auto conns = ws_connections(*double_);
  // The second connection carries the new token.
  EXPECT_EQ(conns[1]["headers"]["Authorization"], "Bearer tok-new");
  auto closes = frames_of_kind(conns[0], "close");
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_TRUE(closes[0]["code"].is_null()) << "the program's close carries no code";
  auto st = cloud_->status();
  EXPECT_TRUE(st.linked);
  EXPECT_EQ(st.channel, "n");
  EXPECT_FALSE(st.last_error);
  EXPECT_TRUE(fs::exists(folders_.account()));
}

TEST_F(Session, UnlinkEndsTheSessionWithACloseFrameWithoutCode) {
  // mute_close: the service never answers; the session ends all the same.
  double_->script("ws", R"([{"mute_close":true}])");
  link_and_start();
  ASSERT_TRUE(eventually([&] { return connected(); }));
  // The double is scripted never to answer the close, yet the session must still end on the
  // program's side.
  cloud_->unlink_request();
  ASSERT_TRUE(eventually([&] { return !frames_of_kind(ws_connections(*double_)[0], "close").empty(); }, 10s));
  auto close = frames_of_kind(ws_connections(*double_)[0], "close")[0];
  EXPECT_TRUE(close["code"].is_null());
  ASSERT_TRUE(eventually([&] { return !connected(); }, 10s));
  // Exactly one unlink request reaches the service.
  EXPECT_EQ(http_requests(*double_, "unlink").size(), 1u);
  // 2.5 s is longer than the 2 s back-off, so a reconnection would have shown by now.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(connections(), 1u);
  EXPECT_FALSE(cloud_->cloud_send(cloud::voice_message("v", "t", "es")));
}

// websocket_url appends "/clipapp/ws" to the server as written and turns http into ws and https
// into wss. A trailing slash therefore gives the target "//clipapp/ws". The parser defaults wss to
// port 443 and leaves the default port out of the host header (80 for ws gives "h"). IPv6 brackets
// are kept. Everything before "://" is taken as the scheme, so "x wss" is rejected whole.
TEST(WebsocketAddress, MadeFromTheServerAndReadStrictly) {
  struct Case {
    const char* server;
    const char* url;
    const char* error;  // nullptr: valid
    bool tls;
    uint16_t port;
    const char* target;
    const char* host_header;
  } cases[] = {
      {"http://127.0.0.1:8080", "ws://127.0.0.1:8080/clipapp/ws", nullptr, false, 8080, "/clipapp/ws",
       "127.0.0.1:8080"},
      {"https://brivonbot.com", "wss://brivonbot.com/clipapp/ws", nullptr, true, 443, "/clipapp/ws",
       "brivonbot.com"},
      {"https://h.example/", "wss://h.example//clipapp/ws", nullptr, true, 443, "//clipapp/ws", "h.example"},
      {"https://[::1]:9443/base", "wss://[::1]:9443/base/clipapp/ws", nullptr, true, 9443, "/base/clipapp/ws",
       "[::1]:9443"},
      {"http://h:80", "ws://h:80/clipapp/ws", nullptr, false, 80, "/clipapp/ws", "h"},
      {"https://", "wss:///clipapp/ws", "URL inválida", false, 0, "", ""},
      {"https://:443", "wss://:443/clipapp/ws", "URL inválida", false, 0, "", ""},
      {"ftp://h", "ftp://h/clipapp/ws", "esquema no admitido: ftp", false, 0, "", ""},
      {"h.example", "h.example/clipapp/ws", "dirección sin esquema", false, 0, "", ""},
      {"https://h:99999", "wss://h:99999/clipapp/ws", "puerto no válido", false, 0, "", ""},
      {"x https://h", "x wss://h/clipapp/ws", "esquema no admitido: x wss", false, 0, "", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.server);
    const std::string url = cloud::websocket_url(c.server);
    EXPECT_EQ(url, c.url);
    auto t = cloud::parse_websocket_url(url);
    ASSERT_EQ(t.ok(), c.error == nullptr);
    if (!t.ok()) {
      EXPECT_EQ(t.error(), c.error);
      continue;
    }
    EXPECT_EQ(t->tls, c.tls);
    EXPECT_EQ(t->port, c.port);
    EXPECT_EQ(t->target, c.target);
    EXPECT_EQ(t->host_header(), c.host_header);
  }
}

TEST_F(Session, AttemptsThatCannotStartSayWhy) {
  // A CA of its own, so the untrusted double's certificate fails verification against the test CA.
  auto other_ca = fixtures::make_test_ca(folders_.root + "/other-ca");
  fixtures::ServiceDouble untrusted(other_ca);
  fixtures::ServiceDouble plain;
  struct Case {
    std::string server;
    std::string token;
    std::string error;  // the description inside "Sin conexión con BrivonBot (…). Reintentando…"
  } cases[] = {
      {double_->base_url(), "s3cr3t\nX-Evil: 1", "token inválido"},
      {double_->base_url(), "s3cr3t\x7f", "token inválido"},
      {"https://", "s3cr3t", "URL inválida"},
      {"http://192.0.2.1:9", "s3cr3t", "sin cifrar solo se admite hacia este equipo; usa https"},
      {untrusted.base_url(), "s3cr3t", "certificate verify failed"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.server + " " + c.error);
    events_.clear();
    write_account(folders_, c.server, c.token);
    cloud_ = make_cloud(folders_, events_);
    cloud_->start();
    ASSERT_TRUE(eventually([&] { return cloud_->status().last_error.has_value(); }));
    const std::string e = *cloud_->status().last_error;
    EXPECT_EQ(e.rfind("Sin conexión con BrivonBot (", 0), 0u) << e;
    EXPECT_NE(e.find(c.error), std::string::npos) << e;
    // The token must never appear in the error text.
    EXPECT_EQ(e.find("s3cr3t"), std::string::npos) << "no token in the text";
    EXPECT_TRUE(cloud_->status().linked);
  }
  // The token cases point at the main double, yet it saw no connection: the refusals happen before
  // connecting.
  EXPECT_EQ(connections(), 0u);
  // The untrusted double never logged an opened session.
  EXPECT_EQ(untrusted.log().find("\"open\": true"), std::string::npos);

  // Plain ws to this computer, and a host name (SNI, every address tried) over TLS.
  for (const std::string& server :
       {plain.base_url(), "https://localhost:" + std::to_string(double_->port())}) {
    // The second server is reached by host name over TLS.
    SCOPED_TRACE(server);
    write_account(folders_, server, "tok");
    cloud_ = make_cloud(folders_, events_);
    cloud_->start();
    ASSERT_TRUE(eventually([&] { return connected(); })) << cloud_->status().last_error.value_or("");
  }
}

}  // namespace
