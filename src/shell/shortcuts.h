#pragma once
// System-wide keyboard shortcuts (X11 key grabs on the root window on Linux).
// The facility keeps its own connection to the display and its own event thread, so it may be
// used from any thread; events reach the handler through the given dispatcher.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/result.h"

namespace shell {

enum ShortcutModifier : uint32_t {
  kModShift = 1u << 0,
  kModControl = 1u << 1,
  kModAlt = 1u << 2,
  kModSuper = 1u << 3,
};

struct Shortcut {
  uint32_t mods = 0;  // ShortcutModifier bits
  uint32_t key = 0;   // Linux input-event key code (KEY_C = 46), as the KeyboardEvent.code names it
  bool operator==(const Shortcut&) const = default;
};

class GlobalShortcuts {
 public:
  // pressed: true once per press (auto-repeat is not reported), false on release.
  using Handler = std::function<void(const Shortcut&, bool pressed)>;
  // Runs a callback on the thread where events should be handled (e.g. the main loop).
  using Dispatcher = std::function<void(std::function<void()>)>;

  virtual ~GlobalShortcuts() = default;
  // `text` only names the shortcut in error texts. Fails when another client holds the
  // combination or this facility registered it already.
  virtual common::Status register_shortcut(const Shortcut& shortcut, const std::string& text) = 0;
  virtual void unregister_all() = 0;
};

// Connects to the display ($DISPLAY). Fails with a text when there is none.
common::Result<std::unique_ptr<GlobalShortcuts>> make_global_shortcuts(GlobalShortcuts::Handler handler,
                                                                       GlobalShortcuts::Dispatcher dispatch);

}  // namespace shell
