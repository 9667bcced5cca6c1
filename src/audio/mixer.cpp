#include "audio/mixer.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "audio/capture.h"
#include "diag/log.h"

namespace audio {
namespace {

// The "no sound server" line is written once per outage, not once per FFmpeg restart.
std::atomic<bool> g_no_server_logged{false};

constexpr size_t kPendingLimit = 48000;  // samples per source queue after each pass (0.5 s)
void open_system_source(platform::AudioInput& layer, std::vector<AudioSource>& sources) {
  auto device = layer.default_output();
  if (!device || device->flow != platform::DataFlow::Render) return;
  auto config = layer.default_config(*device);
  if (!config) return;
  if (auto source = open_audio_source(layer, *device, *config, kSystemSourceName)) {
    sources.push_back(std::move(*source));
  }
}

std::optional<platform::AudioDevice> find_mic(platform::AudioInput& layer, const std::string& mic_device) {
  if (mic_device.empty()) return layer.default_input();
  if (auto devices = layer.devices()) {
    for (const auto& d : devices.value()) {
      if (d.flow == platform::DataFlow::Capture && d.name == mic_device) return d;
    }
  }
  diag::log_line("[audio:" + std::string(kMicSourceName) + "] \u00ab" + mic_device +
                 "\u00bb no está conectado \u2192 uso el predeterminado");
  return layer.default_input();
}

void open_mic_source(platform::AudioInput& layer, const std::string& mic_device,
                     std::vector<AudioSource>& sources) {
  auto device = find_mic(layer, mic_device);
  if (!device || device->flow != platform::DataFlow::Capture) return;
  auto config = layer.default_config(*device);
  if (!config) return;
  if (auto source = open_audio_source(layer, *device, *config, kMicSourceName)) {
    source->is_mic = true;
    sources.push_back(std::move(*source));
  }
}

uint64_t frames_due(MixClock::time_point start) { return frames_at(start, MixClock::now()); }

// Moves what arrived into the source's queue, within its limit; returns when the newest of
// it was handed over.
std::optional<MixClock::time_point> take_arrivals(AudioSource& source) {
  std::optional<MixClock::time_point> newest;
  for (auto& buffer : source.receiver->drain(&newest)) {
    source.pending.insert(source.pending.end(), buffer.begin(), buffer.end());
  }
  if (source.pending.size() > kPendingLimit) {
    source.pending.erase(source.pending.begin(),
                         source.pending.begin() + static_cast<long>(source.pending.size() - kPendingLimit));
  }
  return newest;
}

// Keeps a source's samples where they belong in the stream: the newest one at the clock's
// position when it was handed over (a device hands a buffer over as soon as its last sample
// is taken), not merely after what came before it.
//
// The first arrivals are put there: silence in front of them up to that place, or what falls
// before the written stream's end dropped. From then on the queue keeps them in step, but a
// source that stalls (a busy machine, a device that holds its buffers back) leaves a gap the
// mix fills with silence, and the held-back samples would follow that gap, late for good. So
// whenever the queue runs past the newest sample's place by more than the tolerance, the
// excess, which belongs to a stretch already written, is dropped from its front. (The
// hand-over only ever comes after the sample was taken, so the queue running short of that
// place proves nothing; silence fills a real shortfall on its own.)
void keep_in_place(AudioSource& source, MixClock::time_point start, uint64_t written_frames,
                   MixClock::time_point newest) {
  const QueueFix fix =
      place_arrivals(!source.placed, written_frames, source.pending.size() / 2, frames_at(start, newest));
  source.placed = true;
  source.pending.insert(source.pending.begin(), 2 * fix.silence_frames, 0.0f);
  source.pending.erase(source.pending.begin(), source.pending.begin() + static_cast<long>(2 * fix.drop_frames));
}

}  // namespace

uint64_t frames_at(MixClock::time_point start, MixClock::time_point at) {
  const double secs = std::chrono::duration<double>(at - start).count();
  const double frames = secs * static_cast<double>(kMixRate);
  if (!(frames > 0.0)) return 0;
  if (frames >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(frames);
}

QueueFix place_arrivals(bool first, uint64_t written_frames, uint64_t queued_frames, uint64_t due_end) {
  const uint64_t end = written_frames + queued_frames;
  if (first && due_end > end) return {due_end - end, 0};
  if (end > due_end && (first || end - due_end > kPlaceToleranceFrames)) {
    return {0, std::min(end - due_end, queued_frames)};
  }
  return {};
}

void audio_mixer_thread_with(const AudioInputFactory& open_layer, std::unique_ptr<platform::Pipe> out,
                             bool system_audio, bool mic, std::string mic_device,
                             std::shared_ptr<std::atomic<bool>> mixer_stop,
                             std::shared_ptr<const MicGain> mic_gain,
                             std::optional<MixClock::time_point> clock_start) {
  // Sources are declared after the layer so they are released first.
  std::unique_ptr<platform::AudioInput> layer;
  std::vector<AudioSource> sources;
  if (system_audio || mic) {
    auto opened = open_layer();
    if (opened) {
      layer = std::move(opened.value());
      g_no_server_logged.store(false);
    } else if (!g_no_server_logged.exchange(true)) {
      diag::log_line("[audio] no hay servidor de sonido (" + opened.error() +
                     "): se graba el vídeo sin sonido");
    }
  }
  if (layer) {
    if (system_audio) open_system_source(*layer, sources);
    if (mic) open_mic_source(*layer, mic_device, sources);
  }

  const auto start = clock_start.value_or(MixClock::now());
  uint64_t written_frames = 0;
  std::vector<float> mix;
  std::vector<char> bytes;

  while (!mixer_stop->load()) {
    const uint64_t target = frames_due(start);
    for (auto& source : sources) {
      if (const auto newest = take_arrivals(source)) keep_in_place(source, start, written_frames, *newest);
    }

    if (written_frames + kLeadFrames < target) {
      const uint64_t n = target - kLeadFrames - written_frames;
      mix.assign(2 * n, 0.0f);
      const uint32_t percent = mic_gain ? mic_gain->percent() : 100;
      const float gain = static_cast<float>(static_cast<int32_t>(percent)) / 100.0f;
      for (auto& source : sources) {
        const size_t k = std::min(mix.size(), source.pending.size());
        const float g = source.is_mic ? gain : 1.0f;
        auto it = source.pending.begin();
        for (size_t j = 0; j < k; ++j, ++it) mix[j] = *it * g + mix[j];
        source.pending.erase(source.pending.begin(), source.pending.begin() + static_cast<long>(k));
      }
      bytes.resize(mix.size() * sizeof(float));
      for (size_t j = 0; j < mix.size(); ++j) {
        // A NaN sample would make FFmpeg's AAC encoder refuse the frame and end the capture.
        const float v = std::isnan(mix[j]) ? 0.0f : std::min(1.0f, std::max(-1.0f, mix[j]));
        static_assert(std::endian::native == std::endian::little, "the stream is f32 little-endian");
        std::memcpy(bytes.data() + j * sizeof(float), &v, sizeof(float));
      }
      if (!out->write_all(bytes.data(), bytes.size())) break;
      written_frames = target - kLeadFrames;
    }

    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  sources.clear();
  layer.reset();
  out->close();
}

void audio_mixer_thread(std::unique_ptr<platform::Pipe> out, bool system_audio, bool mic,
                        std::string mic_device, std::shared_ptr<std::atomic<bool>> mixer_stop,
                        std::shared_ptr<const MicGain> mic_gain,
                        std::optional<MixClock::time_point> clock_start) {
  audio_mixer_thread_with(platform::open_audio_input, std::move(out), system_audio, mic,
                          std::move(mic_device), std::move(mixer_stop), std::move(mic_gain), clock_start);
}

}  // namespace audio
