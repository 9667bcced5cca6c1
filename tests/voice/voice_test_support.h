#pragma once
// What the voice tests share: events that record everything and answer "voice" requests as a
// test says, and takes made of silence, tones, noise or espeak-ng speech.
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "fixtures/fixtures.h"
#include "voice/voice.h"

namespace voice_test {

class FakeEvents : public voice::VoiceEvents {
 public:
  void voice_changed(const voice::VoiceStatus& s) override {
    std::lock_guard l(lock);
    statuses.push_back(s);
  }
  void voice_notify(const std::string& title, const std::string& body) override {
    std::lock_guard l(lock);
    notes.push_back(title + " | " + body);
  }
  void voice_sound(const std::string& name) override {
    std::lock_guard l(lock);
    sounds.push_back(name);
  }
  common::Result<voice::VoiceReply> send_voice_command(const std::string& text,
                                                       const std::string& language) override {
    std::lock_guard l(lock);
    sent.push_back(text + " | " + language);
    if (send_error) return common::err(*send_error);
    return reply;
  }
  std::vector<std::string> voice_hints() override { return hints; }

  std::mutex lock;
  std::vector<voice::VoiceStatus> statuses;
  std::vector<std::string> notes, sounds, sent;
  voice::VoiceReply reply = nlohmann::json::object();
  std::optional<std::string> send_error;
  std::vector<std::string> hints;
};

// Mono samples and their rate from a 16-bit PCM WAV (espeak-ng and sox write a plain header).
struct Wav {
  std::vector<float> samples;
  uint32_t rate = 0;
};
inline Wav read_wav(const std::string& path) {
  const std::string bytes = fixtures::read_file(path);
  Wav w;
  if (bytes.size() < 44) return w;
  std::memcpy(&w.rate, bytes.data() + 24, 4);
  size_t at = 12;
  while (at + 8 <= bytes.size()) {
    uint32_t size;
    std::memcpy(&size, bytes.data() + at + 4, 4);
    if (bytes.compare(at, 4, "data") == 0) {
      const size_t n = std::min<size_t>(size, bytes.size() - at - 8) / 2;
      for (size_t i = 0; i < n; ++i) {
        int16_t v;
        std::memcpy(&v, bytes.data() + at + 8 + 2 * i, 2);
        w.samples.push_back(static_cast<float>(v) / 32768.0f);
      }
      break;
    }
    at += 8 + size;
  }
  return w;
}

// espeak-ng saying `text`, with the half second of quiet a push-to-talk take has on each side.
inline Wav spoken(const std::string& dir, const std::string& text, const std::string& voice = "es") {
  const std::string path = dir + "/spoken.wav";
  fixtures::run({"espeak-ng", "-v", voice, "-w", path, text});
  Wav w = read_wav(path);
  std::vector<float> padded(w.rate / 2, 0.0f);
  padded.insert(padded.end(), w.samples.begin(), w.samples.end());
  padded.insert(padded.end(), w.rate / 2, 0.0f);
  w.samples = std::move(padded);
  return w;
}

inline std::vector<float> tone(size_t n, float amplitude, uint32_t rate = 16000, float hz = 440.0f) {
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i)
    out[i] = amplitude * std::sin(6.2831853f * hz * static_cast<float>(i) / rate);
  return out;
}

// Quiet, then a loud second, then quiet: what the speech check must let through.
inline std::vector<float> loud_take() {
  std::vector<float> out(8000, 0.0f);
  auto loud = tone(16000, 0.3f);
  out.insert(out.end(), loud.begin(), loud.end());
  out.insert(out.end(), 8000, 0.0f);
  return out;
}

inline std::vector<float> white_noise(size_t n, float amplitude) {
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> d(-amplitude, amplitude);
  std::vector<float> out(n);
  for (auto& v : out) v = d(gen);
  return out;
}

}  // namespace voice_test
