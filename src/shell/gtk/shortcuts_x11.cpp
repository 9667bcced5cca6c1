// Global shortcuts on X11: passive key grabs on the root window through a private display
// connection with its own event thread, so registering works from any thread and never waits
// for the GTK main loop.
//
// Key codes: the shortcut's key is a Linux input-event code; X servers with the evdev/libinput
// keymap (and Xvfb) number keys as that code + 8.
#include "shell/shortcuts.h"

// Xlib defines Status as a macro.
namespace shell {
using ResultStatus = common::Status;
}

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/unique_fd.h"

namespace shell {

namespace {

constexpr unsigned kEvdevToX11 = 8;
constexpr unsigned kRelevantMods = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

// Xlib reports protocol errors to one process-wide handler. Ours notes errors on the displays
// of this facility and hands every other error to the handler that was there before (GDK's).
std::mutex g_error_lock;
std::map<Display*, int> g_last_error;  // under g_error_lock
XErrorHandler g_previous_handler = nullptr;
bool g_handler_installed = false;

int on_x_error(Display* d, XErrorEvent* e) {
  {
    std::lock_guard l(g_error_lock);
    auto it = g_last_error.find(d);
    if (it != g_last_error.end()) {
      if (it->second == 0) it->second = e->error_code;
      return 0;
    }
  }
  return g_previous_handler ? g_previous_handler(d, e) : 0;
}

unsigned to_x_mods(uint32_t mods) {
  unsigned m = 0;
  if (mods & kModShift) m |= ShiftMask;
  if (mods & kModControl) m |= ControlMask;
  if (mods & kModAlt) m |= Mod1Mask;
  if (mods & kModSuper) m |= Mod4Mask;
  return m;
}

struct DisplayClose {
  void operator()(Display* d) const { XCloseDisplay(d); }
};

class X11Shortcuts : public GlobalShortcuts {
 public:
  X11Shortcuts(Display* d, Handler handler, Dispatcher dispatch)
      : dpy_(d), handler_(std::move(handler)), dispatch_(std::move(dispatch)) {
    wake_fd_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    {
      std::lock_guard l(g_error_lock);
      g_last_error[dpy_.get()] = 0;
      if (!g_handler_installed) {
        g_previous_handler = XSetErrorHandler(on_x_error);
        g_handler_installed = true;
      }
    }
    Bool supported = False;
    XkbSetDetectableAutoRepeat(dpy_.get(), True, &supported);
    detectable_repeat_ = supported;
    num_lock_mask_ = find_num_lock_mask();
    XSync(dpy_.get(), False);
    thread_ = std::thread([this] { run(); });
  }

  ~X11Shortcuts() override {
    stop_ = true;
    uint64_t one = 1;
    (void)!write(wake_fd_.get(), &one, sizeof one);
    thread_.join();
    {
      std::lock_guard l(lock_);
      ungrab_all_locked();
      XSync(dpy_.get(), False);
    }
    {
      std::lock_guard l(g_error_lock);
      g_last_error.erase(dpy_.get());
    }
  }

  ResultStatus register_shortcut(const Shortcut& s, const std::string& text) override {
    std::lock_guard l(lock_);
    int min_kc = 0, max_kc = 0;
    XDisplayKeycodes(dpy_.get(), &min_kc, &max_kc);
    unsigned kc = s.key + kEvdevToX11;
    if (s.key == 0 || kc < static_cast<unsigned>(min_kc) || kc > static_cast<unsigned>(max_kc)) {
      return common::err("la tecla de " + text + " no existe en este teclado");
    }
    for (const auto& g : grabs_) {
      if (g.shortcut == s) return common::err(text + " ya está registrado");
    }
    unsigned mods = to_x_mods(s.mods);
    set_error(0);
    for (unsigned extra : lock_variants()) {
      XGrabKey(dpy_.get(), static_cast<int>(kc), mods | extra, DefaultRootWindow(dpy_.get()), False,
               GrabModeAsync, GrabModeAsync);
    }
    XSync(dpy_.get(), False);
    int error = take_error();
    if (error != 0) {
      // Some variants may have been granted before the refusal: give them back.
      for (unsigned extra : lock_variants()) {
        XUngrabKey(dpy_.get(), static_cast<int>(kc), mods | extra, DefaultRootWindow(dpy_.get()));
      }
      XSync(dpy_.get(), False);
      take_error();
      if (error == BadAccess) return common::err(text + " ya está en uso por otra aplicación");
      return common::err("no se pudo registrar " + text + " (error X " + std::to_string(error) + ")");
    }
    grabs_.push_back(Grab{s, kc, mods});
    return {};
  }

  void unregister_all() override {
    std::lock_guard l(lock_);
    ungrab_all_locked();
    XSync(dpy_.get(), False);
    take_error();
  }

 private:
  struct Grab {
    Shortcut shortcut;
    unsigned keycode;
    unsigned mods;
  };

  std::vector<unsigned> lock_variants() const {
    std::vector<unsigned> v{0, LockMask};
    if (num_lock_mask_ != 0) {
      v.push_back(num_lock_mask_);
      v.push_back(num_lock_mask_ | LockMask);
    }
    return v;
  }

  unsigned find_num_lock_mask() {
    unsigned mask = 0;
    KeyCode num_lock = XKeysymToKeycode(dpy_.get(), XK_Num_Lock);
    XModifierKeymap* map = XGetModifierMapping(dpy_.get());
    if (map != nullptr) {
      for (int m = 0; m < 8; ++m) {
        for (int k = 0; k < map->max_keypermod; ++k) {
          if (num_lock != 0 && map->modifiermap[m * map->max_keypermod + k] == num_lock) mask = 1u << m;
        }
      }
      XFreeModifiermap(map);
    }
    return mask != 0 ? mask : Mod2Mask;
  }

  void ungrab_all_locked() {
    for (const auto& g : grabs_) {
      for (unsigned extra : lock_variants()) {
        XUngrabKey(dpy_.get(), static_cast<int>(g.keycode), g.mods | extra, DefaultRootWindow(dpy_.get()));
      }
    }
    grabs_.clear();
    down_.clear();
  }

  void set_error(int v) {
    std::lock_guard l(g_error_lock);
    g_last_error[dpy_.get()] = v;
  }
  int take_error() {
    std::lock_guard l(g_error_lock);
    int v = g_last_error[dpy_.get()];
    g_last_error[dpy_.get()] = 0;
    return v;
  }

  void run() {
    int xfd = ConnectionNumber(dpy_.get());
    while (!stop_) {
      pollfd fds[2] = {{xfd, POLLIN, 0}, {wake_fd_.get(), POLLIN, 0}};
      int n = poll(fds, 2, -1);
      if (n < 0) continue;
      if (fds[1].revents & POLLIN) {
        uint64_t v;
        (void)!read(wake_fd_.get(), &v, sizeof v);
      }
      std::vector<std::pair<Shortcut, bool>> fired;
      {
        std::lock_guard l(lock_);
        while (XPending(dpy_.get()) > 0) {
          XEvent ev;
          XNextEvent(dpy_.get(), &ev);
          handle(ev, fired);
        }
      }
      for (auto& [s, pressed] : fired) {
        dispatch_([h = handler_, s = s, pressed = pressed] { h(s, pressed); });
      }
    }
  }

  // Under lock_. A key held down repeats its press: only the first one counts. A release
  // matches by key code alone, since the modifiers may already be up.
  void handle(XEvent& ev, std::vector<std::pair<Shortcut, bool>>& fired) {
    if (ev.type == KeyPress) {
      unsigned kc = ev.xkey.keycode;
      unsigned state = ev.xkey.state & kRelevantMods;
      auto it = std::find_if(grabs_.begin(), grabs_.end(),
                             [&](const Grab& g) { return g.keycode == kc && g.mods == state; });
      if (it == grabs_.end() || down_.count(kc) != 0) return;
      down_[kc] = it->shortcut;
      fired.emplace_back(it->shortcut, true);
    } else if (ev.type == KeyRelease) {
      unsigned kc = ev.xkey.keycode;
      if (!detectable_repeat_ && XEventsQueued(dpy_.get(), QueuedAfterReading) > 0) {
        // Without detectable auto-repeat the server fakes a release before each repeat.
        XEvent next;
        XPeekEvent(dpy_.get(), &next);
        if (next.type == KeyPress && next.xkey.keycode == kc && next.xkey.time == ev.xkey.time) {
          XNextEvent(dpy_.get(), &next);
          return;
        }
      }
      auto it = down_.find(kc);
      if (it == down_.end()) return;
      fired.emplace_back(it->second, false);
      down_.erase(it);
    }
  }

  std::unique_ptr<Display, DisplayClose> dpy_;
  Handler handler_;
  Dispatcher dispatch_;
  platform::UniqueFd wake_fd_;
  std::atomic<bool> stop_{false};
  bool detectable_repeat_ = false;
  unsigned num_lock_mask_ = Mod2Mask;

  std::mutex lock_;  // every use of dpy_ after construction
  std::vector<Grab> grabs_;
  std::map<unsigned, Shortcut> down_;  // keys held down, by key code
  std::thread thread_;
};

}  // namespace

common::Result<std::unique_ptr<GlobalShortcuts>> make_global_shortcuts(GlobalShortcuts::Handler handler,
                                                                       GlobalShortcuts::Dispatcher dispatch) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return common::err("no hay pantalla X11 para los atajos globales");
  return std::unique_ptr<GlobalShortcuts>(
      std::make_unique<X11Shortcuts>(d, std::move(handler), std::move(dispatch)));
}

}  // namespace shell
