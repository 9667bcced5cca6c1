// Linking by device code and unlinking, against the service double over TLS (a test CA): the
// start reply's rules, the poll's outcomes, cancel and a second pairing, the confirmed link
// reaching the websocket, and the unlink request that never keeps the program linked.
#include "cloud/pairing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "cloud/account_file.h"
#include "cloud_test_support.h"

namespace {

using namespace cloud_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kExpired = "El código caducó. Pulsa «Vincular» otra vez.";

// Every byte the link wrote below `dir`.
std::string everything_written(const std::string& dir) {
  std::string all;
  for (auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) all += fixtures::read_file(e.path().string());
  return all;
}

class Pairing : public ::testing::Test {
 protected:
  void SetUp() override {
    test_ca();
    ASSERT_TRUE(double_.ok());
    env_.set("BRIVON_SERVER", double_.base_url() + "/");
    env_.set("COMPUTERNAME", std::nullopt);
    cloud_ = make_cloud(folders_, events_);
  }
  std::vector<json> polls() { return http_requests(double_, "pair_poll"); }

  fixtures::EnvGuard env_;
  fixtures::ServiceDouble double_{test_ca()};
  Folders folders_;
  RecordingEvents events_;
  std::unique_ptr<cloud::Cloud> cloud_;
};

TEST(PairingTimes, ServiceDurationsAreReadStrictlyAndBounded) {
  struct Case {
    const char* reply;
    uint64_t interval, expires_in;
  } cases[] = {
      {R"({})", 3, 600},
      {R"({"interval":0,"expiresIn":0})", 2, 0},
      {R"({"interval":1})", 2, 600},
      {R"({"interval":2})", 2, 600},
      {R"({"interval":7,"expiresIn":30})", 7, 30},
      {R"({"interval":-5,"expiresIn":-1})", 3, 600},
      {R"({"interval":2.5,"expiresIn":3.0})", 3, 600},
      {R"({"interval":3e1,"expiresIn":"600"})", 3, 600},
      // The service's choice never reaches the clock unbounded.
      {R"({"interval":18446744073709551615,"expiresIn":18446744073709551615})", 86400, 86400},
      {R"({"interval":99999999999999999999})", 3, 600},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.reply);
    auto t = cloud::pairing_times(json::parse(c.reply));
    EXPECT_EQ(t.interval, c.interval);
    EXPECT_EQ(t.expires_in, c.expires_in);
  }
}

TEST_F(Pairing, StartFailuresLeaveEverythingAsItWas) {
  const std::string contact = "No se pudo contactar con BrivonBot: ";
  struct Case {
    const char* name;
    const char* reply;
    std::string error_prefix;
  } cases[] = {
      {"server error", R"({"status":500,"json":{"deviceCode":"x"}})",
       contact + "el servicio respondió HTTP 500"},
      {"not found", R"({"status":404,"body":"nope"})", contact + "el servicio respondió HTTP 404"},
      {"cut answer", R"({"raw":"HTTP/1.1 200 OK\r\nContent-Length: 80\r\n\r\n{\"device"})", contact},
      {"not JSON", R"({"body":"<html>"})", "[json.exception.parse_error"},
      {"empty body", R"({"body":""})", "[json.exception.parse_error"},
      {"array", R"({"json":[{"deviceCode":"x"}]})", "Respuesta inválida"},
      {"numeric code", R"({"json":{"deviceCode":5,"userCode":"U"}})", "Respuesta inválida"},
      {"no code", R"({"json":{"userCode":"U"}})", "Respuesta inválida"},
  };
  cloud_->edit_session([](cloud::CloudSession& s) { s.last_error = "antes"; });
  const cloud::CloudStatus before = cloud_->status();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    double_.script("pair_start", std::string("[") + c.reply + "]");
    auto r = cloud_->start_pairing();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind(c.error_prefix, 0), 0u) << r.error();
    EXPECT_EQ(cloud::cloud_status_json(cloud_->status()), cloud::cloud_status_json(before));
  }
  EXPECT_EQ(cloud_->pair_attempts(), 0u);
  EXPECT_TRUE(events_.changes().empty());
  EXPECT_TRUE(events_.opened().empty());
  EXPECT_TRUE(polls().empty());

  // Plain http carries no token to another computer; it is refused before any request.
  env_.set("BRIVON_SERVER", "http://192.0.2.1:9");
  auto cleartext = cloud_->start_pairing();
  ASSERT_FALSE(cleartext.ok());
  EXPECT_EQ(cleartext.error(), contact + "sin cifrar solo se admite hacia este equipo; usa https");
}

TEST_F(Pairing, ConfirmedCodeLinksAndTheSessionStartsWithTheNewToken) {
  const std::string token = "tok-E2E-5f3a9c";
  env_.set("COMPUTERNAME", "Estudio ñ");
  double_.script("pair_poll", R"([{"json":{"status":"pending"}}])",
                 R"({"json":{"status":"ok","token":")" + token +
                     R"(","channel":"canal_nuevo","premium":true,"maxSecs":120}})");
  cloud_->start();

  auto started = cloud_->start_pairing();
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_EQ(started->user_code, "ABCD-1234");
  EXPECT_EQ(started->verify_url, "https://brivonbot.example/link");
  EXPECT_EQ(started->server, double_.base_url());
  EXPECT_FALSE(started->linked);
  EXPECT_EQ(events_.opened(), std::vector<std::string>{"https://brivonbot.example/link"});
  ASSERT_FALSE(events_.changes().empty());
  EXPECT_EQ(events_.changes()[0].user_code, "ABCD-1234");
  auto start_request = http_requests(double_, "pair_start").at(0);
  EXPECT_EQ(start_request["body"], R"({"deviceName":"Estudio ñ"})");
  EXPECT_EQ(start_request["headers"]["Content-Type"], "application/json");

  ASSERT_TRUE(eventually([&] { return cloud_->status().connected; }, 30s));
  auto st = cloud_->status();
  EXPECT_TRUE(st.linked);
  EXPECT_EQ(st.channel, "canal_nuevo");
  EXPECT_TRUE(st.premium);
  EXPECT_EQ(st.max_secs, 120u);
  EXPECT_FALSE(st.user_code);
  EXPECT_FALSE(st.verify_url);
  EXPECT_EQ(events_.shown(), 1);
  ASSERT_EQ(polls().size(), 2u);
  EXPECT_EQ(polls()[0]["body"], R"({"deviceCode":"dev-1"})");
  EXPECT_GE(polls()[0]["t"].get<int64_t>() - start_request["t"].get<int64_t>(), 2'000'000'000)
      << "the first poll waits one interval";

  // account.json: the pairing's address and the token sealed.
  auto read = cloud::read_account_file(folders_.account(), *folders_.protector());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->account.server, double_.base_url());
  EXPECT_EQ(read->account.token, token);
  EXPECT_EQ(read->account.channel, "canal_nuevo");

  // The session opened with the new token at once after the link (no waiting for a check).
  auto conns = ws_connections(double_);
  ASSERT_EQ(conns.size(), 1u);
  int64_t linked_at = 0;
  auto changes = events_.changes();
  auto times = events_.change_times();
  for (size_t i = 0; i < changes.size() && !linked_at; ++i)
    if (changes[i].linked) linked_at = times[i];
  ASSERT_GT(linked_at, 0);
  // Woken by the link, not left to a retry's wait (2 s at the least).
  EXPECT_LT(conns[0]["t"].get<int64_t>() - linked_at, 2'000'000'000);
  const json& h = conns[0]["headers"];
  EXPECT_EQ(h["Authorization"], "Bearer " + token);
  EXPECT_EQ(h["Host"], "127.0.0.1:" + std::to_string(double_.port()));
  EXPECT_EQ(h["Upgrade"], "websocket");
  EXPECT_EQ(h["Connection"], "Upgrade");
  EXPECT_EQ(h["Sec-WebSocket-Version"], "13");
  EXPECT_TRUE(h.contains("Sec-WebSocket-Key"));
  EXPECT_EQ(h.size(), 6u) << h.dump() << ": no origin, agent, protocol or extension";

  // Later changes of the address do not move the account.
  env_.set("BRIVON_SERVER", "https://elsewhere.example");
  EXPECT_EQ(cloud::read_account_file(folders_.account(), *folders_.protector())->account.server,
            double_.base_url());

  // The token never left in the clear: not on disk, not in what the page was told.
  const std::string written = everything_written(folders_.root);
  EXPECT_EQ(written.find(token), std::string::npos);
  for (auto& c : events_.changes()) EXPECT_EQ(cloud::cloud_status_json(c).find(token), std::string::npos);
}

TEST_F(Pairing, PollKeepsGoingUntilAnAnswerEndsIt) {
  // Not yet: any other status, no status, an error, a cut answer, and "ok" without a token.
  double_.script(
      "pair_poll",
      R"([{"json":{"status":"waiting"}},{"json":{}},{"status":503,"json":{"status":"ok","token":"x"}},)"
      R"({"raw":"HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n{"},{"json":{"status":"ok"}},)"
      R"({"json":{"status":"ok","token":""}},{"json":{"status":"ok","token":"t","channel":"c"}}])");
  ASSERT_TRUE(cloud_->start_pairing().ok());
  ASSERT_TRUE(eventually([&] { return cloud_->status().linked; }, 60s));
  EXPECT_EQ(polls().size(), 7u);
  auto st = cloud_->status();
  EXPECT_FALSE(st.premium);     // missing: not premium
  EXPECT_EQ(st.max_secs, 30u);  // missing: 30
  EXPECT_EQ(st.channel, "c");
  EXPECT_EQ(cloud_->generation(), 1u);

  // "expired" ends the attempt with the expiry text and no code shown.
  double_.script("pair_poll", R"([{"json":{"status":"expired","token":"t"}}])");
  events_.clear();
  ASSERT_TRUE(cloud_->start_pairing().ok());
  ASSERT_TRUE(eventually([&] { return cloud_->status().last_error == kExpired; }));
  st = cloud_->status();
  EXPECT_FALSE(st.user_code);
  EXPECT_FALSE(st.verify_url);
  EXPECT_EQ(cloud_->generation(), 1u) << "no new account";

  // A code that lives 0 s: no poll at all, the expiry at once.
  const size_t polled = polls().size();
  double_.script("pair_start", R"([{"json":{"deviceCode":"d0","userCode":"","expiresIn":0}}])");
  cloud_->edit_session([](cloud::CloudSession& s) { s.last_error.reset(); });
  events_.clear();
  ASSERT_TRUE(cloud_->start_pairing().ok());
  ASSERT_FALSE(events_.changes().empty());
  EXPECT_EQ(events_.changes()[0].user_code, "") << "an empty code is still a code";
  ASSERT_TRUE(eventually([&] { return cloud_->status().last_error == kExpired; }));
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(polls().size(), polled);
}

TEST_F(Pairing, AConfirmationThatCannotBeKeptDoesNotLink) {
  // The link's folder cannot be made (a file stands where a parent folder should be).
  fixtures::write_file(folders_.root + "/blocked", "");
  auto blocked = std::make_unique<cloud::Cloud>(folders_.root + "/blocked/clips", events_,
                                                cloud::CloudOptions{"0.2.8", folders_.protector()});
  blocked->start();
  double_.script("pair_poll", "[]", R"({"json":{"status":"ok","token":"tok-LOST-1","channel":"c"}})");
  ASSERT_TRUE(blocked->start_pairing().ok());
  ASSERT_TRUE(eventually([&] { return blocked->status().last_error.has_value(); }, 30s));
  auto st = blocked->status();
  EXPECT_FALSE(st.linked);
  EXPECT_FALSE(st.user_code);
  EXPECT_FALSE(st.verify_url);
  EXPECT_EQ(
      st.last_error->rfind("No se pudo guardar la cuenta en este PC; la vinculación no se completó (", 0), 0u)
      << *st.last_error;
  EXPECT_EQ(st.last_error->find("tok-LOST-1"), std::string::npos);
  EXPECT_EQ(events_.shown(), 0);
  EXPECT_EQ(blocked->generation(), 0u) << "no account for the connection to take";
}

TEST_F(Pairing, CancelAndASecondPairingSilenceTheEarlierAttempt) {
  // Cancel: codes cleared at once, last_error kept, no expiry later.
  double_.script("pair_start",
                 R"([{"json":{"deviceCode":"dev-A","userCode":"A","interval":2,"expiresIn":3}}])");
  ASSERT_TRUE(cloud_->start_pairing().ok());
  EXPECT_EQ(http_requests(double_, "pair_start").at(0)["body"], R"({"deviceName":"PC"})")
      << "no COMPUTERNAME";
  cloud_->edit_session([](cloud::CloudSession& s) { s.last_error = "antes"; });
  events_.clear();
  cloud_->cloud_link_cancel();
  auto st = cloud_->status();
  EXPECT_FALSE(st.user_code);
  EXPECT_FALSE(st.verify_url);
  EXPECT_EQ(st.last_error, "antes");
  EXPECT_EQ(events_.changes().size(), 1u);
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(cloud_->status().last_error, "antes");
  EXPECT_LE(polls().size(), 1u) << "a poll already waiting goes out once, no more";

  // A second start: the first attempt stops quietly, only the second one's code shows.
  double_.script("pair_start",
                 R"([{"json":{"deviceCode":"dev-B","userCode":"B","interval":2,"expiresIn":3}},)"
                 R"({"json":{"deviceCode":"dev-C","userCode":"C","interval":2,"expiresIn":600}}])");
  const auto second_start = std::chrono::steady_clock::now();
  ASSERT_TRUE(cloud_->start_pairing().ok());
  ASSERT_TRUE(cloud_->start_pairing().ok());
  const size_t before = polls().size();
  auto polls_of_c = [&] {
    auto all = polls();
    return std::count_if(all.begin() + static_cast<long>(before), all.end(),
                         [](const json& p) { return p["body"] == R"({"deviceCode":"dev-C"})"; });
  };
  ASSERT_TRUE(fixtures::wait_until([&] { return polls_of_c() >= 1; }, 30s)) << "the second attempt polls";
  // Past the first attempt's expiry (3 s), which must stay untold.
  std::this_thread::sleep_until(second_start + 5s);
  st = cloud_->status();
  EXPECT_EQ(st.user_code, "C");
  EXPECT_EQ(st.last_error, std::nullopt) << "the first attempt's expiry is not told";
  auto all = polls();
  int stray = 0;
  for (size_t i = before; i < all.size(); ++i)
    if (all[i]["body"] != R"({"deviceCode":"dev-C"})") stray++;
  EXPECT_LE(stray, 1);
  EXPECT_GE(all.size() - before, 1u);
  EXPECT_EQ(cloud_->pair_attempts(), 4u);
}

TEST_F(Pairing, ACancelledPairingIsNotLinkedByTheConfirmationOfItsLastPoll) {
  double_.script("pair_start",
                 R"([{"json":{"deviceCode":"dev-X","userCode":"X","interval":5,"expiresIn":600}}])");
  double_.script("pair_poll", "[]", R"({"json":{"status":"ok","token":"tok-late","channel":"tarde"}})");
  ASSERT_TRUE(cloud_->start_pairing().ok());
  // The poll thread is waiting out its interval: started by now, and 5 s leave a slow machine
  // plenty of room before its poll.
  std::this_thread::sleep_for(500ms);
  cloud_->cloud_link_cancel();
  events_.clear();
  ASSERT_TRUE(fixtures::wait_until([&] { return !polls().empty(); }, 30s)) << "the waiting poll goes out";
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(cloud_->status().linked);
  EXPECT_FALSE(fs::exists(folders_.account()));
  EXPECT_TRUE(events_.changes().empty());
}

TEST_F(Pairing, UnlinkTellsTheServiceOnceAndAlwaysEndsUnlinked) {
  write_account(folders_, double_.base_url(), "tok-unlink");
  auto linked = make_cloud(folders_, events_);
  ASSERT_TRUE(linked->status().linked);
  linked->unlink_request();
  auto unlinks = http_requests(double_, "unlink");
  ASSERT_EQ(unlinks.size(), 1u);
  EXPECT_EQ(unlinks[0]["headers"]["Authorization"], "Bearer tok-unlink");
  EXPECT_EQ(unlinks[0]["headers"]["Content-Type"], "application/json");
  EXPECT_EQ(unlinks[0]["body"], "{}");
  EXPECT_FALSE(linked->status().linked);
  EXPECT_FALSE(fs::exists(folders_.account()));

  // Unlinked with no account: nothing is sent, the state is reset all the same.
  events_.clear();
  linked->unlink_request();
  EXPECT_EQ(http_requests(double_, "unlink").size(), 1u);
  EXPECT_EQ(events_.changes().size(), 1u);

  // A service that never answers holds the unlink for a bounded time only.
  double_.script("unlink", R"([{"stall":true}])");
  write_account(folders_, double_.base_url(), "tok-stall");
  auto stalled = make_cloud(folders_, events_);
  auto done = std::async(std::launch::async, [&] { stalled->unlink_request(); });
  ASSERT_EQ(done.wait_for(90s), std::future_status::ready);
  EXPECT_FALSE(stalled->status().linked);
  EXPECT_FALSE(fs::exists(folders_.account()));
}

TEST(PairingOffline, UnlinkWithTheServiceDownStillUnlinks) {
  test_ca();
  Folders folders;
  RecordingEvents events;
  std::string base;
  {
    fixtures::ServiceDouble gone(test_ca());
    base = gone.base_url();
  }
  write_account(folders, base, "tok");
  auto cloud = make_cloud(folders, events);
  cloud->unlink_request();
  EXPECT_FALSE(cloud->status().linked);
  EXPECT_FALSE(fs::exists(folders.account()));
}

}  // namespace
