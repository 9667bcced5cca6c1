/*
 * Carries captured audio from a device callback to a consumer as interleaved 48 kHz stereo floats.
 * Each callback converts the device's samples to floats, reduces or widens them to two channels,
 * resamples them and sends the buffer through a SampleChannel. The consumer drains that channel in
 * batches. CaptureState is shared by the stream's callback; its ResampleState keeps the fractional
 * position and the last frame between buffers. AudioSource owns the stream and the receiving end
 * of the channel.
 */
#include "audio/capture.h"

#include <cmath>

#include "diag/log.h"

namespace audio {

// The arrival time is taken before locking. Empty buffers are still queued but do not update
// newest_. After close_receiver, every send returns false.
bool SampleChannel::send(std::vector<float> buffer) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> guard(lock_);
  if (receiver_closed_) return false;
  if (!buffer.empty()) newest_ = now;
  queue_.push_back(std::move(buffer));
  return true;
}

// Hands over all queued buffers at once. It also reports, through newest, when the latest
// non-empty buffer arrived since the previous drain, or nullopt if none did.
std::vector<std::vector<float>> SampleChannel::drain(
    std::optional<std::chrono::steady_clock::time_point>* newest) {
  std::lock_guard<std::mutex> guard(lock_);
  if (newest) *newest = newest_;
  newest_.reset();
  std::vector<std::vector<float>> out(std::make_move_iterator(queue_.begin()),
                                      std::make_move_iterator(queue_.end()));
  queue_.clear();
  return out;
}

// Closing discards what is queued, so buffers sent before the close are never delivered.
void SampleChannel::close_receiver() {
  std::lock_guard<std::mutex> guard(lock_);
  receiver_closed_ = true;
  queue_.clear();
}

ResampleState make_resample_state(uint32_t device_rate) {
  ResampleState state;
  // Input frames per output frame: 44100 Hz gives 0.91875, and 96000 Hz gives 2.0.
  state.ratio = static_cast<double>(device_rate) / 48000.0;
  return state;
}

// Linear interpolation between frame k-1 and frame k at fractional position p. At k == 0 the
// previous frame is last_frame from the prior buffer, so the joins between buffers stay
// continuous.
std::vector<float> resample_to_48k(ResampleState& state, std::span<const float> input) {
  // Equal rates copy the input unchanged and leave the state untouched.
  if (std::abs(state.ratio - 1.0) < 1e-9) return {input.begin(), input.end()};
  // The input is treated as interleaved stereo; c counts whole frames, so an odd trailing sample
  // is ignored.
  const size_t c = input.size() / 2;
  if (c == 0) return {};
  std::vector<float> out;
  out.reserve(static_cast<size_t>(2.0 * (static_cast<double>(c) / state.ratio)) + 4);
  double p = state.position;
  // With ratio 2.0, c = 4 and position 0, output comes at p = 0 (last_frame) and p = 2 (frame 1),
  // giving two frames; the loop stops at p = 4.
  while (p < static_cast<double>(c)) {
    const auto k = static_cast<size_t>(std::floor(p));
    const float prev_l = k == 0 ? state.last_frame[0] : input[2 * (k - 1)];
    const float prev_r = k == 0 ? state.last_frame[1] : input[2 * (k - 1) + 1];
    const float next_l = input[2 * k];
    const float next_r = input[2 * k + 1];
    const auto f = static_cast<float>(p - static_cast<double>(k));
    out.push_back((next_l - prev_l) * f + prev_l);
    out.push_back((next_r - prev_r) * f + prev_r);
    p += state.ratio;
  }
  // The overshoot carries into the next buffer; for example, p ending at 4.5 with c = 4 leaves
  // position 0.5.
  state.position = p - static_cast<double>(c);
  state.last_frame = {input[2 * (c - 1)], input[2 * (c - 1) + 1]};
  return out;
}

std::vector<float> samples_to_f32(std::span<const int16_t> in) {
  std::vector<float> out;
  out.reserve(in.size());
  // Scales by 1/32768, so -32768 becomes -1.0 and 32767 just under 1.0.
  for (int16_t v : in) out.push_back(static_cast<float>(v) * 0.000030517578125f);
  return out;
}

std::vector<float> samples_to_f32(std::span<const int32_t> in) {
  std::vector<float> out;
  out.reserve(in.size());
  // Scales by 1/2^31, which maps the full int32 range onto [-1, 1].
  for (int32_t v : in) out.push_back(static_cast<float>(v) * 4.656612873077392578125e-10f);
  return out;
}

std::vector<float> samples_to_f32(std::span<const float> in) { return {in.begin(), in.end()}; }

// Two channels pass through, zero gives nothing, and mono is duplicated to left and right. Wider
// layouts keep only the first two channels of each frame, and a trailing partial frame is dropped.
std::vector<float> make_stereo(std::vector<float> samples, uint16_t channels) {
  if (channels == 2) return samples;
  std::vector<float> out;
  if (channels == 0) return out;
  if (channels == 1) {
    out.reserve(samples.size() * 2);
    for (float v : samples) {
      out.push_back(v);
      out.push_back(v);
    }
    return out;
  }
  const size_t frames = samples.size() / channels;
  out.reserve(frames * 2);
  for (size_t i = 0; i < frames; ++i) {
    out.push_back(samples[i * channels]);
    out.push_back(samples[i * channels + 1]);
  }
  return out;
}

namespace {
void deliver(CaptureState& state, std::vector<float> converted) {
  auto stereo = make_stereo(std::move(converted), state.channels);
  // A failed send means the mixer has gone; the buffer is simply dropped.
  (void)state.sender->send(resample_to_48k(state.resample, stereo));
}
}  // namespace

void capture_callback_i16(CaptureState& state, std::span<const int16_t> samples) {
  deliver(state, samples_to_f32(samples));
}
void capture_callback_i32(CaptureState& state, std::span<const int32_t> samples) {
  deliver(state, samples_to_f32(samples));
}
void capture_callback_f32(CaptureState& state, std::span<const float> samples) {
  deliver(state, samples_to_f32(samples));
}

void audio_error_callback(const std::string& source_name, const std::string& error_text) {
  diag::log_line("[audio:" + source_name + "] error: " + error_text);
}

// The stream is released first; the receiver is closed afterwards, which empties the queue and
// makes any later send return false.
AudioSource::~AudioSource() {
  stream.reset();
  if (receiver) receiver->close_receiver();
}

// Returns nullopt, after logging with the source name, when the format has no callback, or the
// stream fails to build or to start.
std::optional<AudioSource> open_audio_source(platform::AudioInput& layer, const platform::AudioDevice& device,
                                             const platform::StreamConfig& config, const std::string& name) {
  using platform::SampleFormat;
  auto channel = std::make_shared<SampleChannel>();
  auto state = std::make_shared<CaptureState>();
  state->sender = channel;
  // Channels and rate come from the device config, not from the converted format, because
  // conversion changes only the sample type.
  state->channels = config.channels;
  state->resample = make_resample_state(config.sample_rate);

  // The layer converts a format the callbacks do not read (a 24-bit device, say) to floats.
  platform::StreamConfig wanted = config;
  wanted.format = platform::capture_format(config.format);
  platform::DataCallback on_data;
  switch (wanted.format) {
    case SampleFormat::I16:
      on_data = [state](const platform::AudioBuffer& b) { capture_callback_i16(*state, b.as<int16_t>()); };
      break;
    case SampleFormat::I32:
      on_data = [state](const platform::AudioBuffer& b) { capture_callback_i32(*state, b.as<int32_t>()); };
      break;
    case SampleFormat::F32:
      on_data = [state](const platform::AudioBuffer& b) { capture_callback_f32(*state, b.as<float>()); };
      break;
    default:  // capture_format gives none other
      diag::log_line("[audio:" + name + "] formato no soportado: " +
                     platform::sample_format_name(wanted.format, wanted.format_name));
      return std::nullopt;
  }

  auto built = layer.build_input_stream(device, wanted, std::move(on_data), [name](const std::string& text) {
    audio_error_callback(name, text);
  });
  if (!built) {
    diag::log_line("[audio:" + name + "] no se pudo abrir: " + built.error());
    return std::nullopt;
  }
  AudioSource source;
  source.receiver = channel;
  source.stream = std::move(built.value());
  if (auto started = source.stream->start(); !started) {
    diag::log_line("[audio:" + name + "] no se pudo iniciar: " + started.error());
    return std::nullopt;  // the source's destructor releases the stream and the channel
  }
  diag::log_line("[audio:" + name + "] " + std::to_string(config.channels) + " canales, " +
                 std::to_string(config.sample_rate) + " Hz");
  return source;
}

}  // namespace audio
