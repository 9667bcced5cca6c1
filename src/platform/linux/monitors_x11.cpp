// XRandR monitors (RandR 1.5 XRRGetMonitors) and FFmpeg's x11grab input.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "platform/monitors.h"

namespace platform {
namespace {

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
struct MonitorsFree {
  void operator()(XRRMonitorInfo* m) const { XRRFreeMonitors(m); }
};
struct ResourcesFree {
  void operator()(XRRScreenResources* r) const { XRRFreeScreenResources(r); }
};
struct OutputInfoFree {
  void operator()(XRROutputInfo* o) const { XRRFreeOutputInfo(o); }
};
struct XFreeDeleter {
  void operator()(void* p) const { XFree(p); }
};

std::string atom_name(Display* dpy, Atom atom) {
  if (atom == None) return {};
  std::unique_ptr<char, XFreeDeleter> text(XGetAtomName(dpy, atom));
  return text ? std::string(text.get()) : std::string();
}

// Puts the output's EDID block into `edid` when it has one, else leaves `edid` as it was.
// (Filled in place: GCC 12's optimiser misreads a vector built from the X buffer and then
// moved, and warns of freeing a pointer that is not the vector's.)
void read_output_edid(Display* dpy, RROutput output, Atom edid_atom, std::vector<uint8_t>& edid) {
  if (edid_atom == None) return;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, remaining = 0;
  unsigned char* data = nullptr;
  if (XRRGetOutputProperty(dpy, output, edid_atom, 0, 256, False, False, AnyPropertyType, &type, &format,
                           &count, &remaining, &data) != Success)
    return;
  std::unique_ptr<unsigned char, XFreeDeleter> owned(data);
  if (format != 8 || !data || count == 0) return;
  edid.assign(data, data + count);
}

bool has_output(const XRRScreenResources& res, RROutput output) {
  for (int i = 0; i < res.noutput; ++i)
    if (res.outputs[i] == output) return true;
  return false;
}

}  // namespace

std::vector<DisplayMonitor> list_display_monitors() {
  static std::once_flag threads_once;
  std::call_once(threads_once, [] { XInitThreads(); });

  std::unique_ptr<Display, DisplayCloser> dpy(XOpenDisplay(nullptr));
  if (!dpy) return {};
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XRRQueryExtension(dpy.get(), &event_base, &error_base) ||
      !XRRQueryVersion(dpy.get(), &major, &minor) || major < 1 || (major == 1 && minor < 5))
    return {};

  Window root = DefaultRootWindow(dpy.get());
  int count = 0;
  std::unique_ptr<XRRMonitorInfo, MonitorsFree> monitors(XRRGetMonitors(dpy.get(), root, True, &count));
  if (!monitors || count <= 0) return {};
  std::unique_ptr<XRRScreenResources, ResourcesFree> resources(XRRGetScreenResourcesCurrent(dpy.get(), root));
  const Atom edid_atom = XInternAtom(dpy.get(), "EDID", True);

  std::vector<DisplayMonitor> out;
  for (int i = 0; i < count; ++i) {
    const XRRMonitorInfo& m = monitors.get()[i];
    DisplayMonitor d;
    d.name = atom_name(dpy.get(), m.name);
    d.x = m.x;
    d.y = m.y;
    d.width = m.width;
    d.height = m.height;
    d.primary = m.primary != 0;
    for (int o = 0; o < m.noutput; ++o) {
      // Only outputs the screen resources still list: an X error on a vanished output would
      // go to the process-wide error handler, which ends the program under GTK.
      if (!resources || !has_output(*resources, m.outputs[o])) continue;
      std::unique_ptr<XRROutputInfo, OutputInfoFree> info(
          XRRGetOutputInfo(dpy.get(), resources.get(), m.outputs[o]));
      if (info && info->name) d.outputs.emplace_back(info->name, info->nameLen);
      read_output_edid(dpy.get(), m.outputs[o], edid_atom, d.edid);
    }
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<std::string> screen_capture_input(const std::optional<ScreenArea>& area, uint32_t fps,
                                              std::optional<bool> draw_mouse) {
  const char* env = std::getenv("DISPLAY");
  std::string display = env ? env : "";
  std::vector<std::string> args = {"-f", "x11grab", "-framerate", std::to_string(fps)};
  if (area)
    args.insert(args.end(),
                {"-video_size", std::to_string(area->width) + "x" + std::to_string(area->height)});
  if (draw_mouse) args.insert(args.end(), {"-draw_mouse", *draw_mouse ? "1" : "0"});
  const int32_t x = area ? area->x : 0, y = area ? area->y : 0;
  args.insert(args.end(), {"-i", display + "+" + std::to_string(x) + "," + std::to_string(y)});
  return args;
}

}  // namespace platform
