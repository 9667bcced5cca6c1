#pragma once
#include <atomic>
#include <cstdint>

namespace audio {
// Process-wide microphone gain in percent (0..200), read by the mixer at every chunk.
inline std::atomic<uint32_t> mic_gain_percent{100};
}  // namespace audio
