#pragma once
// The pure steps between a take and whisper-cli, and between its text and the service: the
// rate change to 16 kHz, the speech check, the gain and WAV bytes, the prompt and argument
// list, and the transcript's cleaning and noise filter.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace voice {

inline constexpr uint32_t kSpeechRate = 16000;

// Samples at `rate` to 16 kHz: a running-mean smoothing for rates of 32 kHz and more, then
// linear interpolation. 16 kHz (and an empty take) pass unchanged.
std::vector<float> convert_to_16k(std::span<const float> samples, uint32_t rate);

// True when the 16 kHz take holds speech: at least 10 frames of 30 ms louder than both three
// times the noise level (the quietest fifth) and a fixed floor.
bool has_speech(std::span<const float> samples);

// The take as a 16-bit mono 16 kHz WAV file, normalised towards a peak of 0.9 (gain at most 20).
float wav_gain(std::span<const float> samples);
std::string wav_bytes(std::span<const float> samples);

// whisper-cli's prompt: the base text of the language, then the first 30 non-empty hints.
std::string voice_prompt(bool english, const std::vector<std::string>& hints);
// Half the logical processors, 1 to 4; 2 when the count is unknown (0).
unsigned whisper_threads(unsigned logical_processors);
std::vector<std::string> whisper_args(const std::string& program, const std::string& model,
                                      const std::string& wav, bool english, unsigned threads,
                                      const std::string& prompt);

// "exit code: 1", "exit code: 0xc0000005" (Windows status codes have the high bit set).
std::string exit_code_text(int64_t code);

// Drops bracketed annotations ("(música)", "[aplausos]") and folds white space.
std::string clean_transcript(std::string_view text);
// True for what whisper makes of silence or noise: thanks, goodbyes, subtitle credits.
bool is_noise_transcript(std::string_view text);

}  // namespace voice
