// The start-up's small rules: the "--minimized" argument.
#include <algorithm>

#include "app/startup.h"

namespace app {

bool started_minimized(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), "--minimized") != args.end();
}

}  // namespace app
