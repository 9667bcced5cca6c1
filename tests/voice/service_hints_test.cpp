// The words the service sends for the channel reach whisper-cli's prompt through the program's
// own wiring: the service double (over TLS) sends them in its hello and later in a voice
// configuration, the real service link keeps them, and the application's events hand them to
// the recognition. whisper-cli is the stand-in that records its arguments.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "cloud/cloud.h"
#include "common/fake_app.h"
#include "fixtures/fixtures.h"
#include "platform/token_protector.h"
#include "voice/voice.h"
#include "voice_test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> lines_of(const std::string& path) {
  std::istringstream in(fixtures::read_file(path));
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(ServiceHints, WordsFromTheServiceReachWhispersPrompt) {
  const std::string dir = fixtures::make_temp_dir("voice-hints");
  const std::string roaming = dir + "/roaming", models = dir + "/models", run = dir + "/run";
  for (const auto& d : {roaming, models, run}) fs::create_directories(d);
  ::chmod(run.c_str(), 0700);
  fixtures::write_file(models + "/ggml-base.bin", "model");
  fixtures::write_file(dir + "/heard", " cambia la categoría a Minecraft");

  auto ca = fixtures::make_test_ca(dir + "/ca");
  fixtures::EnvGuard env;
  env.set("SSL_CERT_FILE", ca.ca_file);
  env.set("SSL_CERT_DIR", std::nullopt);
  env.set("XDG_RUNTIME_DIR", run);
  env.set("BRIVON_WHISPER", fixtures::source_dir() + "/tools/whisper_standin/whisper-cli");
  env.set("STANDIN_ARGS", dir + "/args");
  env.set("STANDIN_OUT", dir + "/heard");
  fixtures::ServiceDouble service(ca);
  ASSERT_TRUE(service.ok());
  service.script("ws", R"([{"actions":[{"text":)"
                       R"("{\"t\":\"hello\",\"voice\":{\"enabled\":true,\"hints\":[\"Minecraft\",\"\",\"Speedrun del viernes\"]}}"}]}])");

  auto app = std::make_shared<testing_support::FakeApp>();
  std::shared_ptr<platform::TokenProtector> protector = platform::make_token_protector(dir + "/local");
  ASSERT_TRUE(cloud::save_account_file(roaming + "/account.json",
                                       cloud::LinkedAccount{service.base_url(), "tok", "canal"}, *protector)
                  .ok());
  auto& link = app->make_cloud(roaming, cloud::CloudOptions{"0.2.8", protector});
  auto& voice = app->make_voice(models, dir);
  link.start();
  ASSERT_TRUE(fixtures::wait_until([&] { return !link.status().hints.empty(); }, 20s));

  auto prompt = [&] {
    const auto args = lines_of(dir + "/args");
    EXPECT_GE(args.size(), 2u);
    if (args.size() < 2) return std::string();
    EXPECT_EQ(args[args.size() - 2], "--prompt");
    return args.back();
  };

  voice.run_voice_command(voice_test::loud_take(), "es");
  EXPECT_EQ(voice.status().last.value().heard, "cambia la categoría a Minecraft");
  EXPECT_EQ(prompt(),
            "Brivon, cambia el título, la categoría, el juego, deshaz. Minecraft, Valorant, Fortnite, "
            "Just Chatting, Minecraft, Speedrun del viernes");

  // A later voice configuration replaces the words; the next command uses the new ones.
  ASSERT_EQ(service.send(R"([{"text":"{\"t\":\"voiceConfig\",\"enabled\":true,\"hints\":[\"Valorant ranked\"]}"}])"),
            1);
  ASSERT_TRUE(fixtures::wait_until(
      [&] { return link.status().hints == std::vector<std::string>{"Valorant ranked"}; }, 10s));
  voice.run_voice_command(voice_test::loud_take(), "en");
  EXPECT_EQ(prompt(),
            "Brivon, change the title, category, game, undo. Minecraft, Valorant, Fortnite, Just Chatting, "
            "Valorant ranked");
}

}  // namespace
