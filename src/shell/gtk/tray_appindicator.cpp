#include "shell/tray.h"

namespace shell {

common::Result<std::unique_ptr<Tray>> create_tray(TrayConfig config) {
  (void)config;
  return common::err("bandeja sin implementar");
}

}  // namespace shell
