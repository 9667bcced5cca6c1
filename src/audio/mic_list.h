#pragma once
// The microphones the settings page offers, by the names `mic_device` stores.
#include <string>
#include <vector>

#include "platform/audio_input.h"

namespace audio {

struct MicInfo {
  std::string name;         // the device's name as the system shows it
  bool is_default = false;  // `default` in the page's JSON: the name equals the default input's
};

// The input devices in the system's order, the default one(s) marked. Empty when the list
// cannot be had (no sound server, for one).
std::vector<MicInfo> list_microphones();
std::vector<MicInfo> list_microphones(platform::AudioInput& layer);

}  // namespace audio
