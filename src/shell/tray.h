#pragma once
// The tray icon with its menu (StatusNotifierItem through Ayatana AppIndicator on Linux).
// Created and used on the main loop only; the menu's clicks are delivered there too.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"

namespace shell {

struct TrayItem {
  std::string id;  // empty: a separator
  std::string label;
  bool enabled = true;
};

struct TrayConfig {
  std::string id;        // the item's id on the desktop bus
  std::string icon_dir;  // folder holding the pictures as <name>.png; empty: tray_pictures_dir()
  std::string icon;      // picture name (file name without ".png")
  std::string tooltip;
  std::vector<TrayItem> items;
  // The entry that the host's secondary activation (a middle click on the icon) triggers; the
  // item has no primary activation of its own (a click opens the menu). Empty: none.
  std::string activate_item;
  std::function<void(const std::string& item_id)> on_item;  // main loop
};

class Tray {
 public:
  virtual ~Tray() = default;  // may run on any thread: the toolkit objects are released on the main loop
  // Main loop only. An unknown item id is ignored.
  virtual void set_label(const std::string& item_id, const std::string& label) = 0;
  virtual void set_enabled(const std::string& item_id, bool enabled) = 0;
  virtual void set_tooltip(const std::string& text) = 0;
  virtual void set_icon(const std::string& icon) = 0;
  // Whether the primary monitor is scaled beyond 150 % (the large pictures then look right).
  virtual bool high_resolution() const = 0;
};

// Main loop only. A desktop without a tray host is not a failure (the item waits for one);
// failing to create the item or its menu is.
common::Result<std::unique_ptr<Tray>> create_tray(TrayConfig config);

// The tray pictures built into the program, written as <name>.png into a private folder of
// the runtime folder (0700, files 0600), where the indicator can read them: the folder's path.
// Files already there with the right bytes are left alone; any other content is replaced
// atomically. Any thread.
common::Result<std::string> tray_pictures_dir();

}  // namespace shell
