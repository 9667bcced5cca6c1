#pragma once
// The monitors of the desktop as the display system reports them, and the FFmpeg input that
// grabs one of them (Linux: XRandR monitors and FFmpeg's x11grab).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct DisplayMonitor {
  std::string name;                  // the display system's monitor name ("eDP-1", "LEFT", …)
  std::vector<std::string> outputs;  // connector names of its outputs, in order
  std::vector<uint8_t> edid;         // EDID block of the last output that has one; may be empty
  int32_t x = 0, y = 0;
  int32_t width = 0, height = 0;
  bool primary = false;  // marked primary by the display system
};

// In the display system's order; empty when there is no display. Never fails; any thread.
std::vector<DisplayMonitor> list_display_monitors();

// A rectangle of the desktop to grab, in desktop pixels.
struct ScreenArea {
  int32_t x = 0, y = 0;
  int32_t width = 0, height = 0;
};

// FFmpeg input arguments ("-f", …, "-i", …) that grab `area` of the desktop at `fps`, or the
// whole desktop without an area. `draw_mouse` absent leaves FFmpeg's default (drawn).
std::vector<std::string> screen_capture_input(const std::optional<ScreenArea>& area, uint32_t fps,
                                              std::optional<bool> draw_mouse);

}  // namespace platform
