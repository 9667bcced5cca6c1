#pragma once
// The push-to-talk microphone on the audio input layer: the chosen device (exact name, else the
// default input) at its own rate and channel count, in its own format when that is 16- or
// 32-bit integers or 32-bit floats and in floats converted by the layer otherwise, mixed down
// to one channel of floats.
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "common/result.h"
#include "platform/audio_input.h"
#include "voice/voice.h"

namespace voice {

// The samples of a take, shared by the stream's capture thread and the recorder.
struct TakeBuffer {
  std::mutex lock;
  std::vector<float> samples;  // under lock
};

// The data callbacks: one mean per frame of `channels` samples, appended while the buffer is
// below `cap` (tested once per call, so one call may overshoot it).
void voice_callback_i16(TakeBuffer& buffer, size_t cap, uint16_t channels, std::span<const int16_t> in);
void voice_callback_i32(TakeBuffer& buffer, size_t cap, uint16_t channels, std::span<const int32_t> in);
void voice_callback_f32(TakeBuffer& buffer, size_t cap, uint16_t channels, std::span<const float> in);

using AudioInputOpener = std::function<common::Result<std::unique_ptr<platform::AudioInput>>()>;

// The recorder a Voice uses in the program: `open` connects to the system's audio service for
// each take.
VoiceRecorder audio_input_recorder(AudioInputOpener open);

}  // namespace voice
