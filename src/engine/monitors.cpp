/*
 * Turns the display system's raw monitor reports into the MonitorInfo list used for starts and for
 * the list_monitors reply. Each monitor is named from the product descriptor of its EDID, or by
 * whether one of its outputs is a built-in panel connector. When no monitor is marked primary, the
 * one at the desktop origin counts as primary. choose_monitor and capture_area then pick the
 * monitor for a start and its grab rectangle, and monitors_json serialises the list.
 */
#include "engine/monitors.h"

#include <nlohmann/json.hpp>

namespace engine {
namespace {

// An all-whitespace or empty input gives an empty string; " DELL \n" gives "DELL".
std::string trim(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// Only `s` is upper-cased, so `prefix` must already be upper case: "eDP-1" matches "EDP".
bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

bool is_internal_connector(std::string_view connector) {
  return starts_with_ci(connector, "EDP") || starts_with_ci(connector, "LVDS") ||
         starts_with_ci(connector, "DSI");
}

std::string edid_product_name(const std::vector<uint8_t>& edid) {
  // Four 18-byte descriptors from byte 54; a display descriptor starts 00 00 00 <tag> 00 and
  // holds up to 13 text bytes, ended by LF and padded with blanks.
  if (edid.size() < 128) return {};
  // Descriptors start at 54, 72, 90 and 108; the bound stops before bytes 126 and 127, so only
  // those four are read.
  for (size_t off = 54; off + 18 <= 126; off += 18) {
    if (edid[off] != 0 || edid[off + 1] != 0 || edid[off + 2] != 0 || edid[off + 3] != 0xFC) continue;
    std::string text;
    // Thirteen text bytes, off+5 to off+17; non-printable bytes become '?', and trim drops the
    // blank padding. Only the first 0xFC descriptor is used.
    for (size_t i = off + 5; i < off + 18; ++i) {
      uint8_t c = edid[i];
      if (c == 0x0A) break;
      text.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
    }
    return trim(text);
  }
  return {};
}

std::vector<MonitorInfo> monitors_from_display(const std::vector<platform::DisplayMonitor>& raw) {
  bool any_marked_primary = false;
  for (const auto& d : raw) any_marked_primary = any_marked_primary || d.primary;

  std::vector<MonitorInfo> out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    const auto& d = raw[i];
    MonitorInfo m;
    m.index = static_cast<uint32_t>(i);
    m.device = trim(d.name);
    // One built-in connector among a monitor's outputs makes the whole monitor internal.
    for (const auto& o : d.outputs) m.internal = m.internal || is_internal_connector(o);
    std::string product = edid_product_name(d.edid);
    if (!product.empty())
      m.name = product;
    else
      m.name = m.internal ? "Pantalla integrada" : "Monitor";
    m.x = d.x;
    m.y = d.y;
    m.width = d.width;
    m.height = d.height;
    // A desktop where nobody marked a primary monitor still has one: the monitor at the origin.
    m.primary = any_marked_primary ? d.primary : (d.x == 0 && d.y == 0);
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<MonitorInfo> enumerate_monitors() {
  return monitors_from_display(platform::list_display_monitors());
}

uint32_t choose_monitor(const std::vector<MonitorInfo>& list, const std::string& monitor_device,
                        uint32_t monitor) {
  // A device-name match wins over the stored index, so the same monitor is kept when the display
  // system reorders its list.
  if (!monitor_device.empty())
    for (const auto& m : list)
      if (m.device == monitor_device) return m.index;
  for (const auto& m : list)
    if (m.index == monitor) return monitor;
  for (const auto& m : list)
    if (m.primary) return m.index;
  // Also the answer for an empty list; capture_area then finds no index 0 and gives nothing.
  return 0;
}

std::optional<platform::ScreenArea> capture_area(const std::vector<MonitorInfo>& list, uint32_t index) {
  for (const auto& m : list) {
    if (m.index != index) continue;
    platform::ScreenArea a;
    a.x = m.x;
    a.y = m.y;
    // Clearing the low bit rounds down to even: 1367 becomes 1366.
    a.width = m.width & ~1;
    a.height = m.height & ~1;
    return a;
  }
  return std::nullopt;
}

std::string monitors_json(const std::vector<MonitorInfo>& list) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& m : list) {
    nlohmann::ordered_json o;
    o["index"] = m.index;
    o["device"] = m.device;
    o["name"] = m.name;
    o["width"] = m.width;
    o["height"] = m.height;
    o["primary"] = m.primary;
    o["internal"] = m.internal;
    arr.push_back(std::move(o));
  }
  // The replace handler substitutes invalid UTF-8 in device or product names instead of throwing.
  return arr.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace engine
