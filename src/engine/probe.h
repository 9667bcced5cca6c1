#pragma once
// The encoder probe: a 5-second test recording of the monitor with each candidate encoder in
// turn; the first one that writes at least two segments wins. Candidates whose device is
// missing, or that this FFmpeg was built without, fail at once without a run.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/encoders.h"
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
// Removes the probe folders that processes no longer running left in `runtime_dir` (a
// program killed during its probe).
void remove_stale_probe_dirs(const std::string& runtime_dir);

// The probe's FFmpeg arguments (after the program) for `candidate`, writing into `dir`.
std::vector<std::string> probe_args(const std::optional<platform::ScreenArea>& area, uint8_t candidate,
                                    const std::string& dir,
                                    std::string_view render_node = kDefaultRenderNode);

// What the probe knows of this machine before it runs an encoder.
struct ProbeHost {
  bool nvidia = false;                                   // an NVIDIA device node
  std::optional<std::string> render_node;                // the first DRM render node
  std::optional<std::set<std::string>> ffmpeg_encoders;  // none: unknown, every one assumed built in
};
// The device side, from the device folder (normally "/dev").
ProbeHost probe_host_devices(const std::string& dev_dir = "/dev");
// The encoder names of `ffmpeg -encoders`; nothing when the text is not that list.
std::optional<std::set<std::string>> parse_encoder_list(const std::string& text);
// Why `e` cannot work on `host` (the verdict's detail), or nothing when it may.
std::optional<std::string> encoder_unusable(const EncoderInfo& e, const ProbeHost& host);

// The first encoder after `from` (255: all of them) that passes the probe on `area`, or 255
// when none does, FFmpeg cannot be started, or the guard's stop flag was set meanwhile.
// Blocking: one FFmpeg run to list its encoders, then up to one run of up to 15 s per
// candidate. Logs one "probar …" line per candidate.
uint8_t probe_encoder(const std::string& ffmpeg, const std::optional<platform::ScreenArea>& area,
                      uint8_t from, const ProbeGuard* guard = nullptr);

}  // namespace engine
