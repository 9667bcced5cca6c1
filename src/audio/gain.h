#pragma once
// The microphone's gain in the recording's mix, in percent (0..200). The owner of the capture
// (the engine) keeps one and hands it to every mixer it starts; the mixer reads it for every
// chunk it writes, so a change applies while recording runs.
#include <algorithm>
#include <atomic>
#include <cstdint>

namespace audio {

inline constexpr uint32_t kMaxMicGainPercent = 200;

class MicGain {
 public:
  uint32_t percent() const { return percent_.load(std::memory_order_relaxed); }
  // Above 200 counts as 200.
  void set_percent(uint32_t percent) {
    percent_.store(std::min(percent, kMaxMicGainPercent), std::memory_order_relaxed);
  }

 private:
  std::atomic<uint32_t> percent_{100};
};

}  // namespace audio
