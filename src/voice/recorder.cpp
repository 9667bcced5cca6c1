/*
 * Captures one push-to-talk take from the microphone on its own thread, as mono float samples at
 * the device's rate. audio_input_recorder wraps record in a VoiceRecorder. record opens the input
 * layer, picks a device and builds a stream whose data callback mixes each frame into a shared
 * TakeBuffer. On each path it reports once through `started`: either the error text, or nullopt
 * once the stream runs. It then polls the shared stop flag, tears the stream down and hands the
 * samples over through `take`. When the start fails, `take` is never given a value.
 */
#include "voice/recorder.h"

#include <chrono>
#include <thread>

#include "diag/log.h"

namespace voice {
namespace {

using namespace std::chrono_literals;

constexpr auto kStopPoll = 20ms;
// With a 48 kHz device the cap is 9 × 48000 = 432000 mono samples, after which the callbacks stop
// appending.
constexpr uint32_t kCapSeconds = 9;

template <class T, class Convert>
void append_mono(TakeBuffer& buffer, size_t cap, uint16_t channels, std::span<const T> in, Convert convert) {
  std::lock_guard lock(buffer.lock);
  // The cap is checked only on entry, so a call that starts below it appends its whole block.
  if (buffer.samples.size() >= cap) return;
  // A channel count of zero is treated as mono, which keeps the frame step above zero so the loop
  // advances.
  const size_t n = channels == 0 ? 1 : channels;
  for (size_t at = 0; at < in.size(); at += n) {
    // A trailing partial frame is averaged over the samples it has. For example, stereo {0.5, 0.1,
    // 0.3} gives 0.3 and then 0.3.
    const size_t count = std::min(n, in.size() - at);
    float sum = 0.0f;
    for (size_t k = 0; k < count; ++k) sum += convert(in[at + k]);
    buffer.samples.push_back(sum / static_cast<float>(count));
  }
}

// An exact name match among capture devices wins. An empty name, a failed device list or no match
// all fall back to the default input, which may itself be absent.
std::optional<platform::AudioDevice> choose_device(platform::AudioInput& input, const std::string& mic) {
  if (!mic.empty()) {
    if (auto all = input.devices()) {
      for (const auto& d : *all)
        if (d.flow == platform::DataFlow::Capture && d.name == mic) return d;
    }
  }
  return input.default_input();
}

// Opens the microphone and records until `stop`; the error text of the first step that fails.
void record(const AudioInputOpener& open, const std::string& mic,
            const std::shared_ptr<std::atomic<bool>>& stop, std::promise<std::optional<std::string>>& started,
            std::promise<RecordedTake>& take) {
  // Every failure path sets `started` to its text and returns, so the waiting side learns why the
  // take did not start.
  auto fail = [&](std::string text) { started.set_value(std::move(text)); };
  auto input = open();
  std::optional<platform::AudioDevice> device;
  if (input) device = choose_device(**input, mic);
  if (!device) return fail("no hay ningún micrófono");
  auto config = (*input)->default_config(*device);
  // A device that claims no rate cannot be timed, resampled or capped.
  if (!config || config->sample_rate == 0) return fail("no se pudo usar el micrófono");
  // The layer converts whatever the device records into a format the callbacks read.
  config->format = platform::capture_format(config->format);
  const uint32_t rate = config->sample_rate;
  const uint16_t channels = config->channels;
  // The kept samples are mono, so samples per second equal the rate.
  const size_t cap = static_cast<size_t>(kCapSeconds) * rate;

  // The buffer is shared with the callbacks so it stays alive for as long as the stream may still
  // call them.
  auto buffer = std::make_shared<TakeBuffer>();
  // Reserving the cap up front keeps the capture thread from reallocating while it appends.
  buffer->samples.reserve(cap);
  platform::DataCallback on_data;
  switch (config->format) {
    case platform::SampleFormat::I16:
      on_data = [buffer, cap, channels](const platform::AudioBuffer& b) {
        voice_callback_i16(*buffer, cap, channels, b.as<int16_t>());
      };
      break;
    case platform::SampleFormat::I32:
      on_data = [buffer, cap, channels](const platform::AudioBuffer& b) {
        voice_callback_i32(*buffer, cap, channels, b.as<int32_t>());
      };
      break;
    case platform::SampleFormat::F32:
      on_data = [buffer, cap, channels](const platform::AudioBuffer& b) {
        voice_callback_f32(*buffer, cap, channels, b.as<float>());
      };
      break;
    default:  // capture_format gives none other
      return fail("formato de micrófono no soportado (" +
                  platform::sample_format_name(config->format, config->format_name) + ")");
  }
  // Stream errors are only logged and do not end the take.
  auto voice_error_callback = [](const std::string& error) { diag::log_line("[voz] micrófono: " + error); };
  auto stream = (*input)->build_input_stream(*device, *config, std::move(on_data), voice_error_callback);
  if (!stream) return fail("no se pudo abrir el micrófono: " + stream.error());
  if (auto s = (*stream)->start(); !s) return fail("no se pudo abrir el micrófono: " + s.error());
  // The caller learns the microphone is live only after start succeeds.
  started.set_value(std::nullopt);

  while (!stop->load()) std::this_thread::sleep_for(kStopPoll);
  // The stop flag is polled every 20 ms, so capture ends at most about one poll after it is set.
  stream->reset();  // no callback runs after this
  RecordedTake out;
  out.sample_rate = rate;
  {
    std::lock_guard lock(buffer->lock);
    // The samples are moved out under the lock, so a callback cannot be mid-append. The buffer is
    // left empty.
    out.samples = std::move(buffer->samples);
  }
  take.set_value(std::move(out));
}

}  // namespace

void voice_callback_i16(TakeBuffer& buffer, size_t cap, uint16_t channels, std::span<const int16_t> in) {
  // Scaling by 1/32768 maps −32768 to exactly −1.0 and 32767 to just under 1.0.
  append_mono(buffer, cap, channels, in, [](int16_t v) { return static_cast<float>(v) * (1.0f / 32768.0f); });
}

void voice_callback_i32(TakeBuffer& buffer, size_t cap, uint16_t channels, std::span<const int32_t> in) {
  append_mono(buffer, cap, channels, in,
              [](int32_t v) { return static_cast<float>(v) * (1.0f / 2147483648.0f); });
}

void voice_callback_f32(TakeBuffer& buffer, size_t cap, uint16_t channels, std::span<const float> in) {
  append_mono(buffer, cap, channels, in, [](float v) { return v; });
}

// The opener is moved into the closure and called once per take inside record.
VoiceRecorder audio_input_recorder(AudioInputOpener open) {
  return
      [open = std::move(open)](std::string mic, std::shared_ptr<std::atomic<bool>> stop,
                               std::promise<std::optional<std::string>> started,
                               std::promise<RecordedTake> take) { record(open, mic, stop, started, take); };
}

}  // namespace voice
