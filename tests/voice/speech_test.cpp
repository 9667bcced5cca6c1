// The steps between a take and whisper-cli and between its text and the service: rate change,
// speech check, WAV bytes, prompt and arguments, transcript cleaning and the noise filter.
#include "voice/speech.h"

#include <gtest/gtest.h>

#include <cstring>

#include "voice_test_support.h"

namespace {

using voice_test::tone;

// 4800 samples at 48 kHz and 4410 at 44.1 kHz are both 0.1 s and give 1600 samples; the 4801st
// sample is dropped; 8 kHz doubles 800 to 1600.
TEST(RateChange, WidthsRatiosAndLengths) {
  struct Case {
    uint32_t rate;
    size_t in;
    size_t out;
  };
  for (auto c : std::vector<Case>{{48000, 4800, 1600},
                                  {48000, 4801, 1600},
                                  {44100, 4410, 1600},
                                  {22050, 2205, 1600},
                                  {8000, 800, 1600}}) {
    EXPECT_EQ(voice::convert_to_16k(tone(c.in, 0.5f, c.rate), c.rate).size(), c.out) << c.rate;
  }
}

// At 16 kHz the same samples come back, and an empty take stays empty at any rate.
TEST(RateChange, SixteenKilohertzAndEmptyTakesPassUnchanged) {
  const auto x = voice_test::white_noise(999, 0.5f);
  EXPECT_EQ(voice::convert_to_16k(x, 16000), x);
  EXPECT_TRUE(voice::convert_to_16k({}, 48000).empty());
}

TEST(RateChange, FortyEightKilohertzIsSmoothedOverThreeSamplesThenEveryThirdKept) {
  // The first two means cover only one and two samples, because the three-sample window is cut at
  // the start.
  const std::vector<float> x = {3, 6, 9, 0, 3, 0};
  // running means: 3, 4.5, 6, 5, 4, 1 → outputs at 0 and 3
  EXPECT_EQ(voice::convert_to_16k(x, 48000), (std::vector<float>{3.0f, 5.0f}));
}

TEST(RateChange, EightKilohertzInterpolatesMidpointsAndRepeatsTheLastSample) {
  // Each input is followed by the midpoint to the next sample; the last has no next, so it is
  // repeated, giving two outputs per input.
  const std::vector<float> x = {0, 1, 0.5f};
  EXPECT_EQ(voice::convert_to_16k(x, 8000), (std::vector<float>{0, 0.5f, 1, 0.75f, 0.5f, 0.5f}));
}

TEST(SpeechCheck, Cases) {
  const std::string dir = fixtures::make_temp_dir("speech_check");
  auto speech = voice_test::spoken(dir, "cambia la categoría a Minecraft");
  ASSERT_FALSE(speech.samples.empty()) << "espeak-ng made no speech";

  // Eight thousand silent samples set a zero noise level, so the soft tone's frames stand out
  // against it, yet no frame rises above the fixed floor.
  std::vector<float> loud_at_the_floor(8000, 0.0f);
  auto soft = tone(8000, 0.006f * 1.414f);  // RMS just at the 0.006 floor
  loud_at_the_floor.insert(loud_at_the_floor.end(), soft.begin(), soft.end());

  struct Case {
    const char* name;
    std::vector<float> take;
    bool speech;
  };
  // Frames are 480 samples, so 4320 samples are nine frames, too few to count; a steady tone or
  // white noise has no frame louder than the rest.
  const std::vector<Case> cases = {
      {"empty", {}, false},
      {"silence", std::vector<float>(32000, 0.0f), false},
      {"nine frames of tone", tone(4320, 0.5f), false},
      {"even loudness", tone(32000, 0.5f), false},
      {"white noise", voice_test::white_noise(32000, 0.3f), false},
      {"loud frames at the floor", loud_at_the_floor, false},
      {"a loud second between quiet", voice_test::loud_take(), true},
      {"espeak-ng speech", voice::convert_to_16k(speech.samples, speech.rate), true},
  };
  for (const auto& c : cases) EXPECT_EQ(voice::has_speech(c.take), c.speech) << c.name;
}

TEST(SpeechCheck, TheNoiseLevelSitsAtAFifthOfTheFrames) {
  // Builds a take of 480-sample frames, one constant level per frame, so each frame's RMS equals
  // its level.
  auto frames = [](std::vector<float> levels) {
    std::vector<float> out;
    for (float l : levels) out.insert(out.end(), 480, l);
    return out;
  };
  // quiet silent frames, then one frame at level, then eleven frames at 0.5; after sorting, the
  // level frame sits exactly at the noise position.
  auto take = [&](size_t quiet, float level) {
    std::vector<float> levels(quiet, 0.0f);
    levels.push_back(level);
    levels.insert(levels.end(), 11, 0.5f);
    return frames(levels);
  };
  // 14 frames: the noise level is the third quietest (position 2), 15 frames: the fourth.
  EXPECT_FALSE(voice::has_speech(take(2, 0.2f))) << "noise 0.2, floor 0.6: nothing louder";
  EXPECT_TRUE(voice::has_speech(take(2, 0.1f))) << "noise 0.1, floor 0.3: eleven louder";
  // Fifteen frames: 15 / 5 = 3, so the fourth quietest frame, again the level frame, is the noise
  // level, and the outcomes match the fourteen-frame case.
  EXPECT_FALSE(voice::has_speech(take(3, 0.2f)));
  EXPECT_TRUE(voice::has_speech(take(3, 0.1f)));
}

TEST(Wav, GainAndStoredValues) {
  // Peaks of 0.00005, 0.01 and 0.5 give gains 1, 20 and 1.8; 0.5 × 1.8 = 0.9.
  EXPECT_FLOAT_EQ(voice::wav_gain(std::vector<float>{0.00005f, -0.00002f}), 1.0f);
  EXPECT_FLOAT_EQ(voice::wav_gain(std::vector<float>{0.01f}), 20.0f);
  EXPECT_FLOAT_EQ(voice::wav_gain(std::vector<float>{0.5f, -0.5f}), 1.8f);
  const auto bytes = voice::wav_bytes(std::vector<float>{0.5f, -0.5f, 0.00005f});
  int16_t stored[3];
  std::memcpy(stored, bytes.data() + 44, sizeof stored);
  // Samples follow the 44-byte header: 0.5 × 1.8 × 32767 = 29490.3, truncated to 29490.
  EXPECT_EQ(stored[0], 29490);
  EXPECT_EQ(stored[1], -29490);
  // The whole take's gain applies to every sample, so the tiny third sample is scaled by 1.8 and
  // not by its own gain.
  EXPECT_EQ(stored[2], 2);  // 0.00005 × 1.8 × 32767, truncated
}

// 32000 samples of 16-bit mono make 64000 data bytes; the RIFF size is that plus the 36 header
// bytes after it; the byte rate is 16000 × 2 = 32000 and the block align is 2.
TEST(Wav, TwoSecondsMakeTheDocumentedHeader) {
  const auto bytes = voice::wav_bytes(std::vector<float>(32000, 0.25f));
  ASSERT_EQ(bytes.size(), 44u + 64000u);
  auto u32 = [&](size_t at) {
    uint32_t v;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
  };
  auto u16 = [&](size_t at) {
    uint16_t v;
    std::memcpy(&v, bytes.data() + at, 2);
    return v;
  };
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  EXPECT_EQ(u32(4), 36u + 64000u);
  EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32(16), 16u);
  EXPECT_EQ(u16(20), 1);
  EXPECT_EQ(u16(22), 1);
  EXPECT_EQ(u32(24), 16000u);
  EXPECT_EQ(u32(28), 32000u);
  EXPECT_EQ(u16(32), 2);
  EXPECT_EQ(u16(34), 16);
  EXPECT_EQ(bytes.substr(36, 4), "data");
  EXPECT_EQ(u32(40), 64000u);
}

// Empty hints are skipped, so {"", ""} adds nothing; the leading "" and h31 to h35 are left out,
// and each kept hint is appended after ", ".
TEST(Whisper, PromptKeepsTheFirstThirtyNonEmptyHints) {
  const std::string es =
      "Brivon, cambia el título, la categoría, el juego, deshaz. Minecraft, Valorant, Fortnite, Just "
      "Chatting";
  const std::string en =
      "Brivon, change the title, category, game, undo. Minecraft, Valorant, Fortnite, Just Chatting";
  EXPECT_EQ(voice::voice_prompt(false, {}), es);
  EXPECT_EQ(voice::voice_prompt(true, {"", ""}), en);
  std::vector<std::string> hints = {""};
  std::string expected = es;
  for (int i = 1; i <= 35; ++i) {
    hints.push_back(std::string("h").append(std::to_string(i)));
    if (i <= 30) expected += ", h" + std::to_string(i);
  }
  EXPECT_EQ(voice::voice_prompt(false, hints), expected);
}

TEST(Whisper, ThreadCountsAndArguments) {
  // Pairs of CPU count and thread count: zero CPUs gives 2, one to three give 1, and from eight up
  // the count stays at 4.
  const std::vector<std::pair<unsigned, unsigned>> threads = {{0, 2}, {1, 1}, {3, 1}, {4, 2}, {5, 2},
                                                              {6, 3}, {7, 3}, {8, 4}, {64, 4}};
  for (auto [cpus, t] : threads) EXPECT_EQ(voice::whisper_threads(cpus), t) << cpus;
  // The program path comes first, and false selects "es".
  EXPECT_EQ(voice::whisper_args("/w", "/m.bin", "/a.wav", false, 3, "P"),
            (std::vector<std::string>{"/w", "-m", "/m.bin", "-f", "/a.wav", "-l", "es", "-nt", "-np", "-t",
                                      "3", "--prompt", "P"}));
}

TEST(Whisper, ExitCodeTexts) {
  EXPECT_EQ(voice::exit_code_text(1), "exit code: 1");
  // A value this large is shown in hexadecimal, while 1 stays decimal.
  EXPECT_EQ(voice::exit_code_text(3221225477LL), "exit code: 0xc0000005");
}

TEST(Transcript, Cleaning) {
  // Bracketed and parenthesised spans are removed even when they overlap, an unmatched ")" is
  // dropped, every Unicode space becomes one space, and the ends are trimmed.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" (música)  Cambia el   título [aplausos] a Hola ", "Cambia el título a Hola"},
      {"a [b (c] d) e", "a e"},
      {"a) b", "a b"},
      {"\n uno\u00a0dos\u2003tres\t", "uno dos tres"},  // every Unicode white space
      {"[MÚSICA]", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(voice::clean_transcript(in), out) << in;
}

TEST(Transcript, Noise) {
  // Stock phrases alone count as noise, but the same words with more text around them do not; the
  // check lower-cases Unicode and counts letters of any script.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Gracias.", true},
      {"¡Thank you!", true},
      {"ok", true},
      {"Gracias por ver", true},
      {"Gracias por ver el juego", false},
      {"Título: subtítulos realizados", false},
      {"Muchas gracias, adiós", false},
      {"ADIÓS", true},  // Unicode lower-casing
      {"Subtítulos realizados por la comunidad de Amara.org", true},
      {"ТИТУЛ игра", false},  // letters of any script count
      {"cambia la categoría a Minecraft", false},
      {"Brivon, cambia el título a Speedrun", false},
  };
  for (const auto& [text, noise] : cases) EXPECT_EQ(voice::is_noise_transcript(text), noise) << text;
}

}  // namespace
