#pragma once
// The monitors offered for recording: index, device, readable name, size, primary, built-in.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/monitors.h"

namespace engine {

struct MonitorInfo {
  uint32_t index = 0;
  std::string device;  // the display system's monitor name; the setting monitor_device holds one
  std::string name;    // product name, else "Pantalla integrada" (built-in panel) or "Monitor"
  int32_t width = 0;
  int32_t height = 0;
  bool primary = false;
  bool internal = false;
  int32_t x = 0;  // desktop position, for the capture (not part of the JSON form)
  int32_t y = 0;
};

// The monitors of the desktop in the display system's order. Never fails (empty without a
// display). Reentrant.
std::vector<MonitorInfo> enumerate_monitors();
// The naming and flag rules applied to what the display system reported.
std::vector<MonitorInfo> monitors_from_display(const std::vector<platform::DisplayMonitor>& raw);

// A connector of a built-in panel (eDP, LVDS, DSI).
bool is_internal_connector(std::string_view connector);
// The display product name of an EDID block (descriptor 0xFC), trimmed; empty when absent.
std::string edid_product_name(const std::vector<uint8_t>& edid);

// The monitor to record: the entry whose device equals `monitor_device` (when not empty), else
// `monitor` when an entry has that index, else the first primary entry, else 0.
uint32_t choose_monitor(const std::vector<MonitorInfo>& list, const std::string& monitor_device,
                        uint32_t monitor);
// The rectangle to grab for monitor `index`, with width and height made even (H.264 in 4:2:0
// refuses odd sizes); nothing when the list has no such monitor.
std::optional<platform::ScreenArea> capture_area(const std::vector<MonitorInfo>& list, uint32_t index);

// The list_monitors reply: a JSON array of objects with index, device, name, width, height,
// primary, internal in this order.
std::string monitors_json(const std::vector<MonitorInfo>& list);

}  // namespace engine
