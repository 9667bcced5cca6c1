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

// Frames of the stream from `start` to `at` (0 before the start).
uint64_t frames_at(MixClock::time_point start, MixClock::time_point at);

// How far a source's queue may run past the place of its newest sample before the excess goes.
inline constexpr uint64_t kPlaceToleranceFrames = kMixRate / 100;  // 10 ms

// What to do to a source's queue after buffers arrived so that its newest sample sits where the
// stream stood when it was handed over (`due_end`, in frames of the stream): silence to put in
// front of the queue, or frames to drop from its front. `written_frames` is the written stream's
// end, `queued_frames` the queue's length with the arrivals, `first` whether these are the
// source's first samples.
struct QueueFix {
  uint64_t silence_frames = 0;
  uint64_t drop_frames = 0;
  bool operator==(const QueueFix&) const = default;
};
QueueFix place_arrivals(bool first, uint64_t written_frames, uint64_t queued_frames, uint64_t due_end);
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
