// The service link as the application wires it: the three link commands and get_cloud, the
// page events, the window brought forward, the plan limit reaching the engine, the status
// message reading the engine, and the diagnostics text; against the service double over TLS.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "app/handlers_sync.h"
#include "cloud/cloud.h"
#include "common/fake_app.h"
#include "engine/engine.h"
#include "fixtures.h"
#include "platform/token_protector.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The service double over TLS, trusted through the environment and named as the service, with
// a pairing that the page's poll confirms with `token` at the second attempt.
struct PairingService {
  // The CA is declared first, so it is built in the initializer before the body reads its file;
  // the server address is exported only when the double came up, and every test asserts ok()
  // before relying on it.
  explicit PairingService(const std::string& root) : ca(fixtures::make_test_ca(root + "/ca")) {
    env.set("SSL_CERT_FILE", ca.ca_file);
    env.set("SSL_CERT_DIR", std::nullopt);
    service = std::make_unique<fixtures::ServiceDouble>(ca);
    if (service->ok()) env.set("BRIVON_SERVER", service->base_url());
  }
  // The user code and token are spliced into raw JSON text unescaped, so they must hold no quotes
  // or backslashes.
  void script_pairing(const std::string& user_code, const std::string& token) {
    service->script("pair_start", R"([{"json":{"deviceCode":"d","userCode":")" + user_code +
                                      R"(","verifyUrl":"","interval":2}}])");
    service->script("pair_poll", "[]",
                    R"({"json":{"status":"ok","token":")" + token + R"(","channel":"canal"}})");
  }
  fixtures::TestCa ca;
  fixtures::EnvGuard env;
  std::unique_ptr<fixtures::ServiceDouble> service;
};

// The search restarts one character after each hit, so overlapping matches count: "aa" in "aaa"
// gives 2.
size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

TEST(CloudLink, CommandsPairConnectAndUnlinkThroughTheApplication) {
  const std::string root = fixtures::make_temp_dir("app-cloud");
  PairingService double_(root);
  ASSERT_TRUE(double_.service->ok());
  fixtures::ServiceDouble& service = *double_.service;
  const std::string token = "tok-APP-90c2";
  // An empty pairing page: nothing is handed to the desktop's browser in a test.
  double_.script_pairing("WXYZ", token);
  // The hello over the socket carries maxSecs 300 and premium, which get_cloud must report once
  // connected.
  service.script("ws", R"([{"actions":[{"text":"{\"t\":\"hello\",\"maxSecs\":300,\"premium\":true}"}]}])");

  auto app = std::make_shared<testing_support::FakeApp>();
  auto& engine = app->make_engine(root + "/buffer", root + "/clips", 30);
  auto& link = app->make_cloud(root + "/roaming",
                               cloud::CloudOptions{"0.2.8", platform::make_token_protector(root + "/local")});
  // The roaming folder is made after make_cloud and before start.
  fs::create_directories(root + "/roaming");
  link.start();

  auto started = app::run_command(app, "cloud_link", "{}");
  ASSERT_TRUE(started.ok()) << started.error();
  auto status = json::parse(*started);
  EXPECT_EQ(status["user_code"], "WXYZ");
  EXPECT_EQ(status["verify_url"], "");
  // The engine's limit must reach 180 even though the hello said 300; get_cloud below still
  // reports max_secs 300, so the two values differ on purpose.
  ASSERT_TRUE(
      fixtures::wait_until([&] { return link.is_connected() && engine.plan_max_secs() == 180; }, 30s));
  // Linking brings the window forward exactly once.
  EXPECT_EQ(app->shown(), 1);
  auto cloud = json::parse(app::run_command(app, "get_cloud", "{}").value());
  EXPECT_EQ(cloud["linked"], true);
  EXPECT_EQ(cloud["connected"], true);
  EXPECT_EQ(cloud["max_secs"], 300);
  EXPECT_EQ(cloud["premium"], true);
  bool told = false;
  for (auto& [name, payload] : app->events())
    if (name == "cloud-changed" && json::parse(payload)["connected"] == true) told = true;
  EXPECT_TRUE(told);
  // Diagnostics spell the link state in one line and must never contain the token.
  const std::string diagnostics = app::build_diagnostics_text(*app);
  EXPECT_NE(diagnostics.find("Cuenta BrivonBot: vinculada · conectada · premium"), std::string::npos)
      << diagnostics;
  EXPECT_EQ(diagnostics.find(token), std::string::npos);
  ASSERT_TRUE(
      fixtures::wait_until([&] { return service.log().find("bufferSecs") != std::string::npos; }, 30s));
  // The status message is logged with escaped quotes and keys in alphabetical order, the buffer
  // empty and not recording.
  EXPECT_NE(
      service.log().find(R"({\"bufferSecs\":0,\"recording\":false,\"t\":\"status\",\"version\":\"0.2.8\"})"),
      std::string::npos);

  // Unlinking answers JSON null, drops the engine's limit to 0 and clears linked.
  auto unlinked = app::run_command(app, "cloud_unlink", "{}");
  ASSERT_TRUE(unlinked.ok());
  EXPECT_EQ(*unlinked, "null");
  EXPECT_EQ(engine.plan_max_secs(), 0u);
  EXPECT_EQ(json::parse(app::run_command(app, "get_cloud", "{}").value())["linked"], false);
  // The token did travel, as a bearer header, so the checks for its absence elsewhere are
  // meaningful.
  EXPECT_NE(service.log().find("\"Authorization\": \"Bearer " + token + "\""), std::string::npos);
  for (auto& [name, payload] : app->events()) EXPECT_EQ(payload.find(token), std::string::npos) << name;
}

TEST(CloudLink, APairingOnAFreshProfileSurvivesTheNextStart) {
  // A new user: no settings folder yet (nothing saved), the link's folder two levels deep.
  const std::string root = fixtures::make_temp_dir("app-cloud-fresh");
  // Neither this folder nor its two parents exist before the link writes to it.
  const std::string roaming = root + "/home/.config/com.brivonbot.clips";
  PairingService double_(root);
  ASSERT_TRUE(double_.service->ok());
  fixtures::ServiceDouble& service = *double_.service;
  const std::string token = "tok-FRESH-31b7";
  double_.script_pairing("NUEV", token);
  // Each session builds its own options over the same local protector folder, so the second start
  // can read the token the first one stored.
  const auto options = [&] {
    return cloud::CloudOptions{"0.2.8", platform::make_token_protector(root + "/local")};
  };

  {
    auto app = std::make_shared<testing_support::FakeApp>();
    app->make_engine(root + "/buffer", root + "/clips", 30);
    auto& link = app->make_cloud(roaming, options());
    link.start();
    ASSERT_TRUE(app::run_command(app, "cloud_link", "{}").ok());
    ASSERT_TRUE(fixtures::wait_until([&] { return link.is_connected(); }, 30s));
    link.record_upload("clip_1.mp4", "https://clips.example/c/1");
  }  // the program ends

  struct stat folder {
  }, account{};
  // The folder must be private to the owner (0700) and the account file readable only by it
  // (0600).
  ASSERT_EQ(::stat(roaming.c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((roaming + "/account.json").c_str(), &account), 0);
  EXPECT_EQ(account.st_mode & 0777, 0600u);
  EXPECT_TRUE(fs::exists(roaming + "/uploads.json"));

  auto app = std::make_shared<testing_support::FakeApp>();
  app->make_engine(root + "/buffer", root + "/clips", 30);
  auto& link = app->make_cloud(roaming, options());
  // The link reads linked state and the upload record from disk before start is called.
  EXPECT_EQ(json::parse(app::run_command(app, "get_cloud", "{}").value())["linked"], true);
  EXPECT_EQ(link.upload_link("clip_1.mp4"), "https://clips.example/c/1");
  link.start();
  ASSERT_TRUE(fixtures::wait_until([&] { return link.is_connected(); }, 30s));
  auto cloud = json::parse(app::run_command(app, "get_cloud", "{}").value());
  EXPECT_EQ(cloud["linked"], true);
  EXPECT_EQ(cloud["connected"], true);
  EXPECT_EQ(cloud["channel"], "canal");
  // Both sessions carried the paired token; no file holds it in the clear.
  EXPECT_EQ(count_of(service.log(), "\"Authorization\": \"Bearer " + token + "\""), 2u);
  // Every regular file under the root, the CA and buffer folders included, is searched for the
  // token in the clear.
  for (auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    EXPECT_EQ(fixtures::read_file(e.path().string()).find(token), std::string::npos) << e.path();
  }
}

}  // namespace
