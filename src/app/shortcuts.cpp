#include "app/shortcuts.h"

namespace app {

common::Result<Hotkey> parse_hotkey(const std::string& text) { return common::err("sin implementar: " + text); }

common::Status apply_hotkeys(std::shared_ptr<App> app, const settings::Settings& s) {
  (void)app;
  (void)s;
  return {};
}

void on_global_shortcut(std::shared_ptr<App> app, const Hotkey& hotkey, bool pressed) {
  (void)app;
  (void)hotkey;
  (void)pressed;
}

void voice_start(std::shared_ptr<App> app) { (void)app; }

}  // namespace app
