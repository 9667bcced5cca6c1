#pragma once
// The encoder probe: a 5-second test recording of the monitor with each candidate encoder in
// turn; the first one that writes at least two segments wins.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "platform/monitors.h"

namespace engine {

// Lets a stop end a probe: the probe keeps its running FFmpeg in `slot` (where engine_stop
// ends it) and starts no FFmpeg once `stop` is set.
struct ProbeGuard {
  std::shared_ptr<ChildSlot> slot;
  StopFlag stop;
};

// The probe folder: "brivonclips-probe-{pid}" in the private runtime folder.
std::string probe_dir();

// The probe's FFmpeg arguments (after the program) for `candidate`, writing into `dir`.
std::vector<std::string> probe_args(const std::optional<platform::ScreenArea>& area, uint8_t candidate,
                                    const std::string& dir);

// The first encoder after `from` (255: all six) that passes the probe on `area`, or 255 when
// none does, FFmpeg cannot be started, or the guard's stop flag was set meanwhile. Blocking:
// up to six FFmpeg runs of up to 15 s each. Logs one "probar …" line per tried candidate.
uint8_t probe_encoder(const std::string& ffmpeg, const std::optional<platform::ScreenArea>& area,
                      uint8_t from, const ProbeGuard* guard = nullptr);

}  // namespace engine
