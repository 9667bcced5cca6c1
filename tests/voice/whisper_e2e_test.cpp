// The real whisper-cli, built by scripts/setup and copied into the program's whisper folder, run
// with the program's own arguments on a generated model: a spoken take becomes the model's
// phrase, goes to the service, and the verdict becomes the result.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "voice/speech.h"
#include "voice/voice.h"
#include "voice_test_support.h"

namespace {

// Skips rather than fails when the whisper-cli binary has not been built into the program's
// whisper folder.
TEST(WhisperEndToEnd, SpokenTakeThroughTheRealWhisperCli) {
  const std::string whisper_dir = fixtures::binary_dir() + "/src/app/whisper";
  if (!std::filesystem::exists(whisper_dir + "/whisper-cli"))
    GTEST_SKIP() << "whisper-cli is not built: run scripts/setup";
  const std::string dir = fixtures::make_temp_dir("voice_e2e");
  const std::string run = dir + "/run";
  std::filesystem::create_directories(run);
  ::chmod(run.c_str(), 0700);
  // Generates a model at the path Voice reads, built so that it yields this one phrase.
  auto made =
      fixtures::run({"/usr/bin/python3", fixtures::source_dir() + "/tools/whisper_model/make_model.py",
                     dir + "/ggml-base.bin", "cambia la categoría a Minecraft"});
  ASSERT_EQ(made.status, 0) << made.err;

  fixtures::EnvGuard env;
  env.set("BRIVON_WHISPER", std::nullopt);
  env.set("XDG_RUNTIME_DIR", run);
  voice_test::FakeEvents events;
  events.hints = {"Minecraft", "Speedrun del viernes"};
  // The reply marks the category as applied on one service and failed on the other; the expected
  // result text names the failure in parentheses.
  events.reply = {
      {"t", "voiceResult"},   {"id", "v-1"},
      {"ok", true},           {"kind", "category"},
      {"value", "Minecraft"}, {"applied", {{"twitch", {{"ok", true}}}, {"kick", {{"ok", false}}}}}};
  voice::Voice v(dir, whisper_dir, events);
  const auto take = voice_test::spoken(dir, "cambia la categoría a Minecraft");

  for (auto [lang, text] : {std::pair{"es", "Categoría: Minecraft (falló en Kick)"},
                            std::pair{"en", "Category: Minecraft (failed on Kick)"}}) {
    // The same spoken take runs once per language, converted to 16 kHz from the rate the speech
    // file was written at.
    v.run_voice_command(voice::convert_to_16k(take.samples, take.rate), lang);
    // value() throws if the run left no last result, which fails the test.
    const auto last = v.status().last.value();
    EXPECT_EQ(last.heard, "cambia la categoría a Minecraft") << lang;
    EXPECT_TRUE(last.ok);
    EXPECT_EQ(last.text, text);
  }
  std::lock_guard l(events.lock);
  EXPECT_EQ(events.sent, (std::vector<std::string>{"cambia la categoría a Minecraft | es",
                                                   "cambia la categoría a Minecraft | en"}));
  // One sleep sound for each of the two runs.
  EXPECT_EQ(events.sounds, (std::vector<std::string>{"Speech Sleep.wav", "Speech Sleep.wav"}));
  EXPECT_EQ(events.notes.back(), "BrivonClips · ✅ | Category: Minecraft (failed on Kick)");
  // Every entry left in the run folder must have no extension, so no WAV written for a run may
  // remain.
  for (const auto& entry : std::filesystem::directory_iterator(run))
    EXPECT_EQ(entry.path().extension(), "") << "the WAV outlived the run: " << entry.path();
}

}  // namespace
