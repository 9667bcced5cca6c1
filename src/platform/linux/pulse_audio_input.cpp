#include "platform/audio_input.h"

namespace platform {

common::Result<std::unique_ptr<AudioInput>> open_audio_input() {
  return common::err(backend_error_text("PulseAudio backend not built yet"));
}

}  // namespace platform
