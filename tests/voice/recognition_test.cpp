// One spoken command from its 16 kHz take to the streamer's result, with a whisper-cli stand-in
// (tools/whisper_standin): the exact arguments, the private WAV, exit codes, invalid output, the
// time limit, and how every outcome becomes `last`, a sound and a notification.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "voice/speech.h"
#include "voice/voice.h"
#include "voice_test_support.h"

namespace {

using namespace std::chrono_literals;

// Fields initialise in declaration order, so dir exists before models, run and standin are built
// from it; voice is declared last and is only created at the end of the constructor, after the
// directories, model file and environment are in place.
struct Rig {
  std::string dir = fixtures::make_temp_dir("voice_recognition");
  std::string models = dir + "/models";
  std::string run = dir + "/run";
  std::string standin = fixtures::source_dir() + "/tools/whisper_standin/whisper-cli";
  fixtures::EnvGuard env;
  voice_test::FakeEvents events;
  std::unique_ptr<voice::Voice> voice;

  Rig() {
    std::filesystem::create_directories(models);
    std::filesystem::create_directories(run);
    ::chmod(run.c_str(), 0700);
    fixtures::write_file(models + "/ggml-base.bin", "model");
    env.set("XDG_RUNTIME_DIR", run);
    env.set("BRIVON_WHISPER", standin);
    env.set("STANDIN_ARGS", dir + "/args");
    env.set("STANDIN_WAV", dir + "/copy.wav");
    env.set("STANDIN_MODE", dir + "/mode");
    env.set("STANDIN_SLEEP", std::nullopt);
    env.set("STANDIN_EXIT", std::nullopt);
    // The default transcript has a parenthesised tag, a leading space and a run of spaces, so
    // every run exercises cleaning: it must arrive as "Cambia el título a Hola".
    say(" (música) Cambia el   título a Hola");
    voice = std::make_unique<voice::Voice>(models, dir, events);
  }
  void say(const std::string& bytes) {
    fixtures::write_file(dir + "/out", bytes);
    env.set("STANDIN_OUT", dir + "/out");
  }
  // The tests expect the WAV name to carry this process's id, so they can plant a symlink at it or
  // check that it is gone afterwards.
  std::string wav_path() const { return run + "/brivonclips-voz-" + std::to_string(::getpid()) + ".wav"; }
  // Only newline-terminated lines are kept: a trailing piece without '\n' is never pushed, so
  // "a\nb\n" gives {a, b} but "a\nb" gives {a}.
  std::vector<std::string> args() const {
    std::vector<std::string> out;
    std::string all = fixtures::read_file(dir + "/args"), line;
    for (char c : all) {
      if (c == '\n') {
        out.push_back(line);
        line.clear();
      } else {
        line += c;
      }
    }
    return out;
  }
  // A missing last becomes an empty LastVoiceCommand, so a run that stores no result fails on
  // field comparisons instead of throwing.
  voice::LastVoiceCommand last() const { return voice->status().last.value_or(voice::LastVoiceCommand{}); }
};

TEST(Recognition, SpokenCommandGoesToTheServiceAndItsVerdictIsShown) {
  Rig r;
  // Thirty-five hints with h3 empty: the prompt keeps the first thirty non-empty ones, h1, h2 and
  // h4 to h31, so h31 is in and h32 is out.
  for (int i = 1; i <= 35; ++i) r.events.hints.push_back(i == 3 ? "" : "h" + std::to_string(i));
  r.events.reply = {{"t", "voiceResult"}, {"ok", true}, {"kind", "title"}, {"value", "Hola"}};
  const auto take = voice_test::loud_take();
  r.voice->run_voice_command(take, "es");

  // The stand-in records its arguments after the program's own name.
  EXPECT_EQ(r.args(), (std::vector<std::string>{
                          "-m", r.models + "/ggml-base.bin", "-f", r.wav_path(), "-l", "es", "-nt", "-np",
                          "-t", std::to_string(voice::whisper_threads(std::thread::hardware_concurrency())),
                          "--prompt", voice::voice_prompt(false, r.events.hints)}));
  EXPECT_NE(r.args().back().find("h31"), std::string::npos) << "the empty hint is skipped, thirty kept";
  EXPECT_EQ(r.args().back().find("h32"), std::string::npos);
  EXPECT_EQ(fixtures::read_file(r.dir + "/copy.wav"), voice::wav_bytes(take));
  EXPECT_EQ(fixtures::read_file(r.dir + "/mode"), "600\n");
  EXPECT_FALSE(std::filesystem::exists(r.wav_path())) << "the WAV outlives the run";

  const auto last = r.last();
  EXPECT_EQ(last.heard, "Cambia el título a Hola");
  EXPECT_TRUE(last.ok);
  EXPECT_EQ(last.text, "Título: «Hola»");
  EXPECT_FALSE(last.at.empty());
  std::lock_guard l(r.events.lock);
  // The service receives the heard text and the language joined by " | ".
  EXPECT_EQ(r.events.sent, std::vector<std::string>{"Cambia el título a Hola | es"});
  EXPECT_EQ(r.events.sounds, std::vector<std::string>{"Speech Sleep.wav"});
  EXPECT_EQ(r.events.notes, std::vector<std::string>{"BrivonClips · ✅ | Título: «Hola»"});
  // Exactly two status updates: thinking turns on, then off in the same update that carries the
  // new last.
  ASSERT_EQ(r.events.statuses.size(), 2u);
  EXPECT_TRUE(r.events.statuses[0].thinking);
  EXPECT_FALSE(r.events.statuses[1].thinking);
  EXPECT_TRUE(r.events.statuses[1].last.has_value()) << "thinking ends together with the new last";
}

// "EN" and "en-US" both fall back to Spanish for the -l value, the prompt and the result text.
TEST(Recognition, LanguageIsEnglishOnlyForExactlyEn) {
  for (auto [lang, code] : {std::pair{"en", "en"}, std::pair{"EN", "es"}, std::pair{"en-US", "es"}}) {
    Rig r;
    // A rate refusal gives a fixed text in the chosen language, which shows which language was
    // picked.
    r.events.reply = {{"ok", false}, {"reason", "rate"}};
    r.voice->run_voice_command(voice_test::loud_take(), lang);
    const auto args = r.args();
    // With no hints the arguments are -m, model, -f, wav, -l, language, -nt, -np, -t, count,
    // --prompt, prompt, so the language is at index 5 and the prompt at 11.
    ASSERT_EQ(args.size(), 12u);
    EXPECT_EQ(args[5], code) << lang;
    EXPECT_EQ(args[11], voice::voice_prompt(std::string(code) == "en", {}));
    EXPECT_EQ(r.last().text, std::string(code) == "en" ? "Wait a moment between commands."
                                                       : "Espera un momento entre órdenes.");
  }
}

TEST(Recognition, OutcomesWithoutAVerdict) {
  const std::string nothing = "No te oí. Mantén la tecla, espera el pitido y habla.";
  struct Case {
    const char* name;
    std::function<void(Rig&)> arrange;
    std::vector<float> take;
    std::string heard;
    std::string text;
    bool program_ran;
  };
  // Silence and an empty take fail the speech check before whisper-cli runs; the noise and invalid
  // UTF-8 transcripts come back from a run and are then rejected, so all four end in the same
  // "nothing heard" text.
  const std::vector<Case> cases = {
      {"silence", [](Rig&) {}, std::vector<float>(32000, 0.0f), "", nothing, false},
      {"empty take", [](Rig&) {}, {}, "", nothing, false},
      {"noise transcript", [](Rig& r) { r.say("Gracias."); }, voice_test::loud_take(), "", nothing, true},
      {"invalid UTF-8", [](Rig& r) { r.say("cambia el t\xc3\x28tulo"); }, voice_test::loud_take(), "",
       nothing, true},
      {"exit code", [](Rig& r) { r.env.set("STANDIN_EXIT", "1"); }, voice_test::loud_take(), "",
       "Voz: Whisper falló (exit code: 1)", true},
      {"no model", [](Rig& r) { std::filesystem::remove(r.models + "/ggml-base.bin"); },
       voice_test::loud_take(), "", "Voz: falta el modelo de voz", false},
      {"no program", [](Rig& r) { r.env.set("BRIVON_WHISPER", r.dir + "/nope"); }, voice_test::loud_take(),
       "", "Voz: no se encuentra " + std::string("DIR/nope"), false},
      {"no service", [](Rig& r) { r.events.send_error = "sin conexión con BrivonBot"; },
       voice_test::loud_take(), "Cambia el título a Hola", "sin conexión con BrivonBot", true},
  };
  for (const auto& c : cases) {
    Rig r;
    c.arrange(r);
    r.voice->run_voice_command(c.take, "es");
    std::string text = c.text;
    // "DIR" stands for the per-Rig temporary directory, which is only known once the Rig exists.
    if (auto at = text.find("DIR"); at != std::string::npos) text.replace(at, 3, r.dir);
    const auto last = r.last();
    EXPECT_EQ(last.heard, c.heard) << c.name;
    EXPECT_FALSE(last.ok) << c.name;
    EXPECT_EQ(last.text, text) << c.name;
    EXPECT_EQ(std::filesystem::exists(r.dir + "/args"), c.program_ran) << c.name;
    EXPECT_FALSE(std::filesystem::exists(r.wav_path())) << c.name;
    std::lock_guard l(r.events.lock);
    EXPECT_EQ(r.events.sounds, std::vector<std::string>{"Speech Misrecognition.wav"}) << c.name;
    // What was heard is quoted under the text only when it is non-empty, as result_body does.
    const std::string body = c.heard.empty() ? text : text + "\n«" + c.heard + "»";
    EXPECT_EQ(r.events.notes, std::vector<std::string>{"BrivonClips · ❌ | " + body}) << c.name;
    EXPECT_FALSE(r.voice->status().thinking) << c.name;
  }
}

// A symlink planted at the WAV path must not be written through: the victim keeps its bytes,
// preparing the audio fails and whisper-cli never starts.
TEST(Recognition, APlantedSymlinkIsNotFollowedForTheWav) {
  Rig r;
  const std::string victim = r.dir + "/victim";
  fixtures::write_file(victim, "keep");
  std::filesystem::create_symlink(victim, r.wav_path());
  r.voice->run_voice_command(voice_test::loud_take(), "es");
  EXPECT_EQ(fixtures::read_file(victim), "keep");
  // rfind with position 0 returning 0 is a prefix check, since the error detail after the colon
  // varies.
  EXPECT_EQ(r.last().text.rfind("Voz: no se pudo preparar el audio: ", 0), 0u) << r.last().text;
  EXPECT_FALSE(std::filesystem::exists(r.dir + "/args"));
}

TEST(Recognition, AProgramPastTheTimeLimitIsKilledWithItsChildren) {
  Rig r;
  // A duration no other run on the machine uses, so the look for survivors sees only ours.
  const std::string sleep_secs = "61." + std::to_string(getpid());
  r.env.set("STANDIN_SLEEP", sleep_secs);
  const auto t0 = std::chrono::steady_clock::now();
  r.voice->run_voice_command(voice_test::loud_take(), "es");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, voice::kWhisperLimit);
  EXPECT_EQ(r.last().text, "Voz: Whisper tardó más de 30 s y se canceló");
  EXPECT_FALSE(std::filesystem::exists(r.wav_path()));
  // Survivors are searched by the unique sleep argument for up to 30 s, so any child left alive by
  // the kill would be found.
  EXPECT_TRUE(fixtures::wait_until([&] { return fixtures::find_processes(sleep_secs).empty(); }, 30s))
      << "the stand-in's sleep survived its group's kill";
}

}  // namespace
