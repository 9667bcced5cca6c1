#pragma once
// Capture sources of the mixer: each capture stream's callback turns the device's buffers
// into interleaved stereo f32 at 48 kHz and hands them to the mixer through a channel.
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/audio_input.h"

namespace audio {

// Source names as they appear in the log tags.
inline constexpr const char* kSystemSourceName = "sistema";
inline constexpr const char* kMicSourceName = "micrófono";

// Unbounded hand-over of sample buffers from a capture thread to the mixer. Sending never
// blocks; once the receiving side is closed, sends fail and the buffers are dropped.
class SampleChannel {
 public:
  bool send(std::vector<float> buffer);
  // Moves every waiting buffer out, oldest first, without waiting. With `newest`, also tells
  // when the last non-empty one of them was sent (nothing when there was none): a capture
  // callback runs as soon as the device has a buffer ready, so its last sample was taken
  // about then.
  std::vector<std::vector<float>> drain(
      std::optional<std::chrono::steady_clock::time_point>* newest = nullptr);
  void close_receiver();

 private:
  std::mutex lock_;
  std::deque<std::vector<float>> queue_;
  std::optional<std::chrono::steady_clock::time_point> newest_;
  bool receiver_closed_ = false;
};

struct ResampleState {
  double ratio = 1.0;     // input frames per output frame: device rate / 48000
  double position = 0.0;  // read position in input frames, relative to the next buffer's start
  std::array<float, 2> last_frame{0.0f, 0.0f};  // last whole frame of the previous buffer
};

ResampleState make_resample_state(uint32_t device_rate);

// Interleaved stereo f32 at the state's rate in, interleaved stereo f32 at 48 kHz out.
// Linear interpolation whose read position carries over from buffer to buffer.
std::vector<float> resample_to_48k(ResampleState& state, std::span<const float> input);

// Device samples to f32: i16 × 2^-15, i32 (as f32) × 2^-31, f32 unchanged.
std::vector<float> samples_to_f32(std::span<const int16_t> in);
std::vector<float> samples_to_f32(std::span<const int32_t> in);
std::vector<float> samples_to_f32(std::span<const float> in);

// Interleaved frames of `channels` samples to stereo: mono is doubled, stereo kept, and of
// wider frames the first two samples are taken (an incomplete last frame is dropped).
std::vector<float> make_stereo(std::vector<float> samples, uint16_t channels);

// State of one capture stream's data callback; touched only by that stream's thread.
struct CaptureState {
  std::shared_ptr<SampleChannel> sender;
  uint16_t channels = 0;
  ResampleState resample;
};

void capture_callback_i16(CaptureState& state, std::span<const int16_t> samples);
void capture_callback_i32(CaptureState& state, std::span<const int32_t> samples);
void capture_callback_f32(CaptureState& state, std::span<const float> samples);

// Logs "[audio:<name>] error: <text>"; the mixer is not told, the source just falls silent.
void audio_error_callback(const std::string& source_name, const std::string& error_text);

// One opened source in the mixer's list.
struct AudioSource {
  // Declared before `stream` so the stream (and its callbacks) stop before the channel closes.
  std::shared_ptr<SampleChannel> receiver;
  std::unique_ptr<platform::AudioStream> stream;
  std::deque<float> pending;  // interleaved stereo 48 kHz samples not yet mixed
  bool is_mic = false;
  bool placed = false;  // its first samples have been put at their place in the stream

  AudioSource() = default;
  AudioSource(AudioSource&&) = default;
  AudioSource& operator=(AudioSource&&) = default;
  ~AudioSource();
};

// Builds and starts a capture stream on `device`; nothing (with the reason logged) when the
// source cannot be used.
std::optional<AudioSource> open_audio_source(platform::AudioInput& layer, const platform::AudioDevice& device,
                                             const platform::StreamConfig& config, const std::string& name);

}  // namespace audio
