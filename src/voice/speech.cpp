/*
 * Prepares a recorded take for whisper-cli and judges what it writes back. On the way in, samples
 * are resampled to 16 kHz, checked for speech by frame loudness, then normalised and packed into a
 * 16-bit WAV image; the prompt, thread count and argument list shape the command line. On the way
 * back, clean_transcript strips bracketed notes and folds spacing. is_noise_transcript then drops
 * the phrases whisper emits over silence unless a command word appears. None of the functions keep
 * state between calls.
 */
#include "voice/speech.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

namespace voice {
namespace {

// A frame is 480 samples at the 16 kHz speech rate.
constexpr size_t kFrame = 480;  // 30 ms
constexpr size_t kFewestFrames = 10;
// A frame is loud when its RMS exceeds three times the noise estimate, and never when it is at or
// below kLowestFloor.
constexpr float kFloorFactor = 3.0f;
constexpr float kLowestFloor = 0.006f;
constexpr size_t kFewestLoudFrames = 10;
constexpr float kPeakTarget = 0.9f;
constexpr float kLargestGain = 20.0f;
constexpr float kSilentPeak = 0.0001f;
constexpr size_t kMostHints = 30;

constexpr std::string_view kPromptEn =
    "Brivon, change the title, category, game, undo. Minecraft, Valorant, Fortnite, Just Chatting";
constexpr std::string_view kPromptEs =
    "Brivon, cambia el título, la categoría, el juego, deshaz. Minecraft, Valorant, Fortnite, Just Chatting";

constexpr std::array<std::string_view, 8> kFillers = {"gracias", "muchas gracias", "thank you", "thanks",
                                                      "adios",   "adiós",          "bye",       "you"};
constexpr std::array<std::string_view, 11> kCommandWords = {"game",     "undo",      "juego",    "title",
                                                            "titulo",   "título",    "deshaz",   "deshacer",
                                                            "category", "categoria", "categoría"};
// What whisper writes over silence, learnt from subtitled videos; the community subtitling
// site's name comes first.
constexpr std::array<std::string_view, 9> kCreditPhrases = {
    "amara.org",  "gracias por ver",     "subtítulos realizados",  "subtitulos realizados", "suscríbete",
    "suscribete", "thanks for watching", "thank you for watching", "subtitulado por"};

// WAV fields are little-endian, so the low byte comes first.
void put_u16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}
void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// Letters and digits of any script.
bool is_alphanumeric(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

template <class F>
void for_each_code_point(std::string_view s, F f) {
  int32_t i = 0;
  const auto n = static_cast<int32_t>(s.size());
  while (i < n) {
    const int32_t start = i;
    UChar32 c;
    // U8_NEXT advances `i` past one code point and sets c negative for a malformed sequence. The
    // callback still gets the raw bytes that were consumed.
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, n, c);
    f(c, s.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
  }
}

}  // namespace

std::vector<float> convert_to_16k(std::span<const float> x, uint32_t rate) {
  const size_t m = x.size();
  // Returns a copy, so callers always own a separate vector.
  if (rate == kSpeechRate || m == 0) return {x.begin(), x.end()};
  std::vector<float> y(x.begin(), x.end());
  // Smoothing applies only from 32 kHz up. A 44.1 kHz take uses a 2-sample window and 48 kHz a
  // 3-sample one, which blunts content above the new band before samples are dropped.
  if (rate >= 2 * kSpeechRate) {
    const size_t w = rate / kSpeechRate;
    float s = 0.0f;
    for (size_t i = 0; i < m; ++i) {
      s += x[i];
      if (i >= w) s -= x[i - w];
      // The first w samples are averaged over the i+1 seen so far, so the start is not pulled
      // toward zero.
      y[i] = s / static_cast<float>(std::min(w, i + 1));
    }
  }
  const double ratio = static_cast<double>(rate) / kSpeechRate;
  // For example, 48000 samples at 48 kHz give ratio 3 and 16000 outputs. Lower rates give a ratio
  // below 1 and more outputs.
  const auto length = static_cast<size_t>(static_cast<double>(m) / ratio);
  std::vector<float> out(length);
  for (size_t k = 0; k < length; ++k) {
    const double pos = static_cast<double>(k) * ratio;
    const auto f = static_cast<size_t>(std::floor(pos));
    // Clamping both neighbours to the last sample keeps reads in range at the tail.
    const size_t i0 = std::min(f, m - 1);
    const size_t i1 = std::min(f + 1, m - 1);
    const auto frac = static_cast<float>(pos - static_cast<double>(f));
    // At 44.1 kHz, output 1 sits at position 2.75625, so it takes 0.24375 of sample 2 plus 0.75625
    // of sample 3.
    out[k] = (y[i1] - y[i0]) * frac + y[i0];
  }
  return out;
}

bool has_speech(std::span<const float> samples) {
  if (samples.empty()) return false;
  std::vector<float> rms;
  for (size_t at = 0; at < samples.size(); at += kFrame) {
    // The last frame may be shorter, and its RMS divides by its own size.
    const auto frame = samples.subspan(at, std::min(kFrame, samples.size() - at));
    float sum = 0.0f;
    for (float v : frame) sum += v * v;
    rms.push_back(std::sqrt(sum / static_cast<float>(frame.size())));
  }
  // Fewer than 10 frames, about 300 ms, are never treated as speech.
  if (rms.size() < kFewestFrames) return false;
  auto sorted = rms;
  std::sort(sorted.begin(), sorted.end());
  // The value a fifth of the way up the sorted RMS list stands for background noise. With 100
  // frames it is sorted[20].
  const float noise = sorted[sorted.size() / 5];
  const float floor = std::max(kFloorFactor * noise, kLowestFloor);
  // Loud frames are counted over the whole take, so they need not be consecutive.
  const auto loud = std::count_if(rms.begin(), rms.end(), [&](float v) { return v > floor; });
  return static_cast<size_t>(loud) >= kFewestLoudFrames;
}

float wav_gain(std::span<const float> samples) {
  float peak = 0.0f;
  for (float v : samples) peak = std::max(peak, std::fabs(v));
  // A peak of 0.3 gives gain 3, while a peak of 0.01 would give 90 and is held to 20. A take whose
  // peak is at or below kSilentPeak keeps gain 1.
  return peak > kSilentPeak ? std::min(kPeakTarget / peak, kLargestGain) : 1.0f;
}

std::string wav_bytes(std::span<const float> samples) {
  const float gain = wav_gain(samples);
  // Each mono sample takes two bytes.
  const auto data_bytes = static_cast<uint32_t>(2 * samples.size());
  std::string out;
  out.reserve(44 + data_bytes);
  out += "RIFF";
  // The RIFF size counts everything after this field: the 36 header bytes that follow plus the
  // data.
  put_u32(out, 36 + data_bytes);
  out += "WAVEfmt ";
  put_u32(out, 16);
  put_u16(out, 1);  // PCM
  put_u16(out, 1);  // mono
  put_u32(out, kSpeechRate);
  // The byte rate is 16000 samples × 2 bytes, and the next field is the 2-byte block size.
  put_u32(out, kSpeechRate * 2);
  put_u16(out, 2);
  put_u16(out, 16);
  out += "data";
  put_u32(out, data_bytes);
  for (float v : samples) {
    const float y = std::clamp(v * gain, -1.0f, 1.0f);
    // The cast truncates toward zero, so 0.5 becomes 16383.
    const float scaled = std::clamp(y * 32767.0f, -32768.0f, 32767.0f);
    put_u16(out, static_cast<uint16_t>(static_cast<int16_t>(scaled)));
  }
  return out;
}

std::string voice_prompt(bool english, const std::vector<std::string>& hints) {
  std::string prompt(english ? kPromptEn : kPromptEs);
  size_t kept = 0;
  for (const auto& hint : hints) {
    if (hint.empty()) continue;
    // Empty hints are skipped before this check, so they do not count toward the 30.
    if (kept == kMostHints) break;
    prompt += ", ";
    prompt += hint;
    ++kept;
  }
  return prompt;
}

unsigned whisper_threads(unsigned logical_processors) {
  if (logical_processors == 0) return 2;
  // For example, 8 logical processors give 4 threads, 3 give 1, and 16 are held at 4.
  return std::clamp(logical_processors / 2, 1u, 4u);
}

std::vector<std::string> whisper_args(const std::string& program, const std::string& model,
                                      const std::string& wav, bool english, unsigned threads,
                                      const std::string& prompt) {
  // The model, the WAV path, the language code "en" or "es", the thread count and the prompt each
  // go in as a separate argument.
  return {program,
          "-m",
          model,
          "-f",
          wav,
          "-l",
          english ? "en" : "es",
          "-nt",
          "-np",
          "-t",
          std::to_string(threads),
          "--prompt",
          prompt};
}

std::string exit_code_text(int64_t code) {
  const auto u = static_cast<uint32_t>(code);
  // Codes with the top bit set are shown as eight hex digits rather than a negative number.
  if (u & 0x80000000u) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%x", u);
    return std::string("exit code: ") + hex;
  }
  return "exit code: " + std::to_string(code);
}

std::string clean_transcript(std::string_view text) {
  std::string kept;
  int depth = 0;
  for (char c : text) {
    // Brackets nest by depth. A closer without an opener is ignored, and text after an unclosed
    // opener is dropped to the end. For example, "(música) hola [x] mundo" keeps " hola  mundo",
    // which later folds to "hola mundo".
    if (c == '(' || c == '[') {
      ++depth;
    } else if (c == ')' || c == ']') {
      depth = std::max(0, depth - 1);
    } else if (depth == 0) {
      kept += c;
    }
  }
  std::string out;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    if (!out.empty()) out += ' ';
    out += word;
    word.clear();
  };
  for_each_code_point(kept, [&](UChar32 c, std::string_view bytes) {
    // Any Unicode white space ends a word. Malformed bytes, for which c is negative, stay inside
    // the word.
    if (c >= 0 && u_isUWhiteSpace(c))
      flush();
    else
      word += bytes;
  });
  flush();
  return out;
}

bool is_noise_transcript(std::string_view text) {
  std::string lower;
  // The text is lower-cased with the root locale, so the result does not depend on locale-specific
  // casing rules.
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(lower);

  size_t alphanumerics = 0;
  std::string normal;
  // Punctuation and symbols vanish while ASCII spaces stay, so "¡Gracias!" becomes "gracias".
  for_each_code_point(lower, [&](UChar32 c, std::string_view bytes) {
    if (c >= 0 && is_alphanumeric(c)) {
      ++alphanumerics;
      normal += bytes;
    } else if (c == U' ') {
      normal += ' ';
    }
  });
  // Fewer than three letters or digits, such as "ok" or "...", count as noise.
  if (alphanumerics < 3) return true;
  const auto first = normal.find_first_not_of(' ');
  normal = normal.substr(first, normal.find_last_not_of(' ') - first + 1);

  // A filler is noise only when it is the whole transcript, so "gracias, cambia el juego" goes on
  // to the next checks.
  if (std::find(kFillers.begin(), kFillers.end(), normal) != kFillers.end()) return true;
  size_t at = 0;
  while (at < normal.size()) {
    size_t end = normal.find(' ', at);
    if (end == std::string::npos) end = normal.size();
    const std::string_view word(normal.data() + at, end - at);
    // A command word anywhere skips the credit check below, so "gracias por ver el título" is
    // kept.
    if (std::find(kCommandWords.begin(), kCommandWords.end(), word) != kCommandWords.end()) return false;
    at = end + 1;
  }
  for (auto phrase : kCreditPhrases) {
    // Credit phrases are searched in the lower-cased text with its punctuation kept, so
    // "amara.org" matches as written.
    if (lower.find(phrase) != std::string::npos) return true;
  }
  return false;
}

}  // namespace voice
