// Monitor names and flags, the monitor choice, and the real XRandR list of a private Xvfb.
#include "engine/monitors.h"

#include <gtest/gtest.h>

#include "fixtures.h"

namespace engine {
namespace {

std::vector<uint8_t> edid_with_name(const std::string& text) {
  std::vector<uint8_t> e(128, 0);
  const uint8_t header[] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  std::copy(std::begin(header), std::end(header), e.begin());
  // Second descriptor (byte 72): display product name.
  size_t off = 72;
  e[off + 3] = 0xFC;
  for (size_t i = 0; i < 13; ++i) e[off + 5 + i] = i < text.size() ? static_cast<uint8_t>(text[i]) : 0x20;
  // A name of 13 or more characters fills the field, so there is no room for the 0x0A and it is
  // left out.
  if (text.size() < 13) e[off + 5 + text.size()] = 0x0A;
  return e;
}

// Every test monitor is 1920x1080, so the cases differ only in name, outputs, EDID, position and
// primary flag.
platform::DisplayMonitor raw(std::string name, std::vector<std::string> outputs, std::vector<uint8_t> edid,
                             int32_t x, int32_t y, bool primary = false) {
  platform::DisplayMonitor d;
  d.name = std::move(name);
  d.outputs = std::move(outputs);
  d.edid = std::move(edid);
  d.x = x;
  d.y = y;
  d.width = 1920;
  d.height = 1080;
  d.primary = primary;
  return d;
}

// Each case goes through monitors_from_display alone. A readable EDID product name wins, trimmed
// of outer spaces. Failing that, eDP, LVDS and DSI outputs are called "Pantalla integrada" and
// everything else "Monitor". The internal flag follows the output name even when the EDID supplies
// the name, as with "Panel 14".
TEST(MonitorNames, ProductNameElseBuiltInPanelElseMonitor) {
  struct Case {
    platform::DisplayMonitor d;
    std::string name;
    bool internal;
  };
  const std::vector<Case> cases = {
      {raw("eDP-1", {"eDP-1"}, {}, 0, 0), "Pantalla integrada", true},
      {raw("eDP-1", {"eDP-1"}, edid_with_name("Panel 14"), 0, 0), "Panel 14", true},
      {raw("LVDS1", {"LVDS1"}, {}, 0, 0), "Pantalla integrada", true},
      {raw("DSI-1", {"DSI-1"}, {}, 0, 0), "Pantalla integrada", true},
      {raw("HDMI-1", {"HDMI-1"}, edid_with_name("  DELL U2415 "), 0, 0), "DELL U2415", false},
      {raw("DP-2", {"DP-2"}, {}, 0, 0), "Monitor", false},
      {raw("RIGHT", {}, {}, 0, 0), "Monitor", false},  // a monitor with no output
      {raw("DP-1", {"DP-1"}, std::vector<uint8_t>(64, 0), 0, 0), "Monitor", false},  // truncated EDID
  };
  for (const auto& c : cases) {
    auto list = monitors_from_display({c.d});
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, c.name) << c.d.name;
    EXPECT_EQ(list[0].internal, c.internal) << c.d.name;
    // The device is always the platform's own monitor name, whatever display name was chosen.
    EXPECT_EQ(list[0].device, c.d.name);
  }
}

TEST(MonitorNames, PrimaryFromDisplayElseMonitorAtOrigin) {
  // Marked primary: only that one, even when another sits at the origin.
  auto marked = monitors_from_display({raw("A", {}, {}, 0, 0), raw("B", {}, {}, 1920, 0, true)});
  EXPECT_FALSE(marked[0].primary);
  EXPECT_TRUE(marked[1].primary);
  // The index is the position in the input list, and the geometry passes through unchanged.
  EXPECT_EQ(marked[1].index, 1u);
  EXPECT_EQ(marked[1].x, 1920);
  // Nobody marked: the monitor at the origin.
  auto unmarked = monitors_from_display({raw("A", {}, {}, 1920, 0), raw("B", {}, {}, 0, 0)});
  EXPECT_FALSE(unmarked[0].primary);
  EXPECT_TRUE(unmarked[1].primary);
}

// In `two`, B is index 1 and marked primary. The order of preference is an exactly matching
// device, then an index that exists, then the primary, then 0.
TEST(MonitorChoice, DeviceThenIndexThenPrimaryThenZero) {
  auto two = monitors_from_display({raw("A", {}, {}, 0, 0), raw("B", {}, {}, 1920, 0, true)});
  struct Case {
    std::string device;
    uint32_t monitor, want;
  };
  const std::vector<Case> cases = {
      {"B", 0, 1},     // the device wins over the index
      {"gone", 1, 1},  // device no longer connected: the index, when present
      {"", 0, 0},      //
      {"", 5, 1},      // index not present: the primary
      {"b", 5, 1},     // devices compare exactly (case included)
  };
  for (const auto& c : cases)
    EXPECT_EQ(choose_monitor(two, c.device, c.monitor), c.want) << c.device << c.monitor;
  // Neither monitor is primary and none sits at the origin (A is at x=10), so a missing index
  // falls back to 0.
  auto no_primary = monitors_from_display({raw("A", {}, {}, 10, 0), raw("B", {}, {}, 1920, 0)});
  EXPECT_EQ(choose_monitor(no_primary, "", 7), 0u);
  // An empty list still yields 0, so the result alone does not prove that such an entry exists.
  EXPECT_EQ(choose_monitor({}, "A", 3), 0u);
}

// The 1367x769 monitor is rounded down to 1366x768 while its position stays at x=1366. Index 2 is
// past the two-entry list, so no area comes back.
TEST(MonitorChoice, CaptureAreaIsEven) {
  auto d = raw("A", {}, {}, 1366, 0);
  d.width = 1367;
  d.height = 769;
  auto list = monitors_from_display({raw("Z", {}, {}, 0, 0), d});
  auto area = capture_area(list, 1);
  ASSERT_TRUE(area);
  EXPECT_EQ(area->x, 1366);
  EXPECT_EQ(area->width, 1366);
  EXPECT_EQ(area->height, 768);
  EXPECT_FALSE(capture_area(list, 2));
}

// The JSON is compact, with no spaces, and its keys always come in this order.
TEST(MonitorList, JsonKeysInOrder) {
  auto list = monitors_from_display({raw("eDP-1", {"eDP-1"}, {}, 0, 0, true)});
  EXPECT_EQ(monitors_json(list),
            R"([{"index":0,"device":"eDP-1","name":"Pantalla integrada","width":1920,"height":1080,)"
            R"("primary":true,"internal":true}])");
}

// The leading "*" on LEFT makes it primary. Both monitors lack an EDID, so both are named
// "Monitor". Neither output is internal.
TEST(XrandrMonitors, TwoMonitorsOfAPrivateXvfbWithTheirGeometry) {
  fixtures::Xvfb x(1280, 480);
  // A plain Xvfb has one monitor covering the screen.
  auto plain = enumerate_monitors();
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].width, 1280);
  EXPECT_TRUE(plain[0].primary);

  // Each monitor takes one half of the 1280x480 screen, LEFT at x=0 and RIGHT at x=640.
  ASSERT_TRUE(x.xrandr({"--setmonitor", "*LEFT", "640/169x480/127+0+0", "screen"}));
  ASSERT_TRUE(x.xrandr({"--setmonitor", "RIGHT", "640/169x480/127+640+0", "none"}));
  auto list = enumerate_monitors();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].index, 0u);
  EXPECT_EQ(list[0].device, "LEFT");
  EXPECT_EQ(list[0].name, "Monitor");
  EXPECT_TRUE(list[0].primary);
  EXPECT_EQ(list[1].index, 1u);
  EXPECT_EQ(list[1].device, "RIGHT");
  EXPECT_FALSE(list[1].primary);
  EXPECT_FALSE(list[1].internal);
  EXPECT_EQ(list[1].x, 640);
  EXPECT_EQ(list[1].y, 0);
  EXPECT_EQ(list[1].width, 640);
  EXPECT_EQ(list[1].height, 480);
}

// DISPLAY is removed so that no X server can be reached, then put back. One that was set but empty
// comes back unset.
TEST(XrandrMonitors, NoDisplayGivesAnEmptyList) {
  std::string old = getenv("DISPLAY") ? getenv("DISPLAY") : "";
  unsetenv("DISPLAY");
  EXPECT_TRUE(enumerate_monitors().empty());
  if (old.empty())
    unsetenv("DISPLAY");
  else
    setenv("DISPLAY", old.c_str(), 1);
}

}  // namespace
}  // namespace engine
