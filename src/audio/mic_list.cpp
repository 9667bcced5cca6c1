#include "audio/mic_list.h"

namespace audio {

std::vector<MicInfo> list_microphones(platform::AudioInput& layer) {
  std::string default_name;
  if (auto d = layer.default_input()) default_name = d->name;
  auto devices = layer.devices();
  if (!devices) return {};
  std::vector<MicInfo> out;
  for (const auto& d : devices.value()) {
    if (d.flow != platform::DataFlow::Capture) continue;
    // Compared by name, so two devices that share the default's name are both marked.
    out.push_back({d.name, !default_name.empty() && d.name == default_name});
  }
  return out;
}

std::vector<MicInfo> list_microphones() {
  auto layer = platform::open_audio_input();
  if (!layer) return {};
  return list_microphones(*layer.value());
}

}  // namespace audio
