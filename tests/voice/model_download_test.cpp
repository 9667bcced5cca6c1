// The voice model's download against a local TLS double (tools/model_server): progress that only
// rises and ends at 100, the SHA-256 check with its three attempts and pauses, a cut transfer
// that leaves no model, the Content-Length framings, and removal.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "voice/voice.h"
#include "voice_test_support.h"

namespace {

using namespace std::chrono_literals;

class ModelServer {
 public:
  explicit ModelServer(const std::string& dir, const std::string& model) : dir_(dir) {
    auto ca = fixtures::make_test_ca(dir + "/ca");
    ca_file_ = ca.ca_file;
    pid_ = fixtures::start_background(
        {"/usr/bin/python3", fixtures::source_dir() + "/tools/model_server/serve.py", "--cert", ca.cert_file,
         "--key", ca.key_file, "--model", model, "--port-file", dir + "/port", "--log", dir + "/requests"},
        {}, dir + "/server.log");
    fixtures::wait_until([&] { return std::filesystem::exists(dir + "/port"); }, 20s);
    port_ = fixtures::read_file(dir + "/port");
  }
  ~ModelServer() { fixtures::stop_process(pid_); }
  std::string url(const std::string& mode) const { return "https://127.0.0.1:" + port_ + "/models/" + mode; }
  const std::string& ca_file() const { return ca_file_; }
  size_t requests() const {
    const auto log = fixtures::read_file(dir_ + "/requests");
    return static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
  }

 private:
  std::string dir_, ca_file_, port_;
  pid_t pid_ = -1;
};

struct Rig {
  std::string dir = fixtures::make_temp_dir("voice_model");
  std::string model_file = dir + "/served.bin";
  std::string models = dir + "/data/models";  // missing: the download makes it
  std::string model_bytes;
  std::unique_ptr<ModelServer> server;
  fixtures::EnvGuard env;
  voice_test::FakeEvents events;
  std::unique_ptr<voice::Voice> voice;

  Rig() {
    std::mt19937 gen(3);
    model_bytes.resize(3'000'000);
    for (auto& c : model_bytes) c = static_cast<char>(gen());
    fixtures::write_file(model_file, model_bytes);
    server = std::make_unique<ModelServer>(dir, model_file);
    env.set("SSL_CERT_FILE", server->ca_file());
    const auto sum = fixtures::run({"sha256sum", model_file}).out.substr(0, 64);
    env.set("BRIVON_MODEL_SHA256", sum);
    voice = std::make_unique<voice::Voice>(models, dir, events);
  }
  // Starts the download from `mode` and waits for its end.
  voice::VoiceStatus download(const std::string& mode) {
    env.set("BRIVON_MODEL_URL", server->url(mode));
    voice->download_model();
    // The status turns before its event goes out: wait for the event that ends the download.
    EXPECT_TRUE(fixtures::wait_until(
        [&] {
          std::lock_guard l(events.lock);
          return !voice->status().downloading && !events.statuses.empty() && !events.statuses.back().downloading;
        },
        90s));
    return voice->status();
  }
  std::vector<unsigned> progress_events() {
    std::lock_guard l(events.lock);
    std::vector<unsigned> out;
    for (const auto& s : events.statuses) out.push_back(s.progress);
    return out;
  }
  bool leftovers() const {
    return std::filesystem::exists(models + "/ggml-base.bin") ||
           std::filesystem::exists(models + "/ggml-base.bin.part");
  }
};

// A Content-Length that is missing or malformed (negative, with a letter, past 2^64) leaves
// the size unknown; the body is still taken whole.
TEST(ModelDownload, EveryFramingPutsTheModelInPlace) {
  // The model comes from the local double only through a test hook.
  if (!fixtures::test_hooks_built()) GTEST_SKIP() << fixtures::kNoTestHooks;
  for (const std::string mode : {"full", "plus", "none", "minus", "letter", "huge"}) {
    Rig r;
    // A stale file under the final name (a delete that failed) is replaced.
    std::filesystem::create_directories(r.models);
    fixtures::write_file(r.models + "/ggml-base.bin", "stale");
    const auto s = r.download(mode);
    EXPECT_TRUE(s.model_ready) << mode;
    EXPECT_EQ(s.progress, 100) << mode;
    EXPECT_FALSE(s.error.has_value()) << mode << ": " << s.error.value_or("");
    EXPECT_TRUE(fixtures::read_file(r.models + "/ggml-base.bin") == r.model_bytes) << mode;
    EXPECT_FALSE(std::filesystem::exists(r.models + "/ggml-base.bin.part")) << mode;

    const auto progress = r.progress_events();
    ASSERT_GE(progress.size(), 3u) << mode;
    EXPECT_EQ(progress.front(), 0u) << "the request's own event";
    EXPECT_EQ(progress.back(), 100u) << mode;
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end())) << mode;
    if (mode == "full" || mode == "plus") {
      EXPECT_EQ(std::adjacent_find(progress.begin() + 1, progress.end() - 1) == progress.end() - 1, true)
          << mode << ": an event without a new percent";
    } else {
      // Without a length the assumed 147951465 bytes make the 3 MB file reach 2 % only.
      EXPECT_LE(progress[progress.size() - 2], 2u);
    }

    r.voice->download_model();  // the model is ready: nothing happens
    EXPECT_FALSE(r.voice->status().downloading);
    r.voice->delete_model();
    EXPECT_FALSE(r.voice->status().model_ready);
    EXPECT_FALSE(std::filesystem::exists(r.models + "/ggml-base.bin"));
  }
}

// Each failing case makes three requests with 2 + 4 s pauses between them and 6 s after the last.
struct Failing {
  const char* mode;
  const char* error_prefix;
};
class FailedDownload : public ::testing::TestWithParam<Failing> {};

TEST_P(FailedDownload, LeavesNoModelAfterThreeAttempts) {
  if (!fixtures::test_hooks_built()) GTEST_SKIP() << fixtures::kNoTestHooks;
  Rig r;
  if (std::string(GetParam().mode) == "digest") {
    r.env.set("BRIVON_MODEL_SHA256", std::string(64, '0'));
  }
  const std::string mode = std::string(GetParam().mode) == "digest" ? "full" : GetParam().mode;
  const auto t0 = std::chrono::steady_clock::now();
  const auto s = r.download(mode);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 12s);
  EXPECT_EQ(r.server->requests(), 3u);
  EXPECT_FALSE(s.model_ready);
  ASSERT_TRUE(s.error.has_value());
  EXPECT_EQ(s.error->rfind(GetParam().error_prefix, 0), 0u) << *s.error;
  EXPECT_FALSE(r.leftovers());
  std::lock_guard l(r.events.lock);
  EXPECT_FALSE(r.events.statuses.back().downloading);
}

INSTANTIATE_TEST_SUITE_P(Cases, FailedDownload,
                         ::testing::Values(Failing{"digest", "el archivo descargado está dañado"},
                                           Failing{"short", "se cortó la descarga: "},
                                           Failing{"missing", "no se pudo descargar: "}),
                         [](const auto& info) { return std::string(info.param.mode); });

TEST(ModelDownload, AFolderThatCannotBeMadeEndsAtOnce) {
  Rig r;
  fixtures::write_file(r.dir + "/data", "a file where the folder should be");
  const auto s = r.download("full");
  EXPECT_EQ(r.server->requests(), 0u);
  ASSERT_TRUE(s.error.has_value());
  EXPECT_NE(s.error->find("os error"), std::string::npos) << *s.error;
}

}  // namespace
