#pragma once
// The mixer that feeds FFmpeg's standard input: interleaved stereo f32 little-endian at 48000
// frames per second, paced by the monotonic clock and padded with silence, so FFmpeg's sound
// input never stalls whatever the capture sources do.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "audio/gain.h"
#include "common/result.h"
#include "platform/audio_input.h"
#include "platform/subprocess.h"

namespace audio {

inline constexpr uint32_t kMixRate = 48000;
// The written stream trails the clock by this many frames so that source buffers have
// arrived before their samples are mixed.
inline constexpr uint64_t kLeadFrames = 2400;

// Thread body, one per FFmpeg process. Opens the system sound (loopback of the default
// output) when `system_audio` is on and the microphone (`mic_device`, or the default input
// when empty or not connected) when `mic` is on, then writes the mix to `out` until
// `mixer_stop` is set or a write fails. Closes `out` on return.
//
// The microphone is mixed at `mic_gain` (its owner may change it meanwhile; none: 100 %).
//
// `clock_start` is the moment the stream's first frame stands for (default: when the thread
// starts). FFmpeg is told the same moment on the picture's clock, so the two line up.
using MixClock = std::chrono::steady_clock;
void audio_mixer_thread(std::unique_ptr<platform::Pipe> out, bool system_audio, bool mic,
                        std::string mic_device, std::shared_ptr<std::atomic<bool>> mixer_stop,
                        std::shared_ptr<const MicGain> mic_gain,
                        std::optional<MixClock::time_point> clock_start = std::nullopt);

// The same on a given audio layer (tests, or a system without one).
using AudioInputFactory = std::function<common::Result<std::unique_ptr<platform::AudioInput>>()>;
void audio_mixer_thread_with(const AudioInputFactory& open_layer, std::unique_ptr<platform::Pipe> out,
                             bool system_audio, bool mic, std::string mic_device,
                             std::shared_ptr<std::atomic<bool>> mixer_stop,
                             std::shared_ptr<const MicGain> mic_gain,
                             std::optional<MixClock::time_point> clock_start = std::nullopt);

}  // namespace audio
