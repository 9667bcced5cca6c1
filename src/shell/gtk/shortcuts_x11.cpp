#include "shell/shortcuts.h"

namespace shell {

common::Result<std::unique_ptr<GlobalShortcuts>> make_global_shortcuts(GlobalShortcuts::Handler handler,
                                                                       GlobalShortcuts::Dispatcher dispatch) {
  (void)handler;
  (void)dispatch;
  return common::err("atajos sin implementar");
}

}  // namespace shell
