#include "app/pause.h"

namespace app {

void toggle_pause(std::shared_ptr<App> app) { (void)app; }

}  // namespace app
