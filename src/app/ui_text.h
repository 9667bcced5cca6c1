#pragma once
// The application's short names for the native text table (src/common/texts.h).
#include <string>
#include <string_view>

#include "common/texts.h"

namespace app {

inline std::string ui_text(std::string_view language, std::string_view key) {
  return common::native_text(language, key);
}
using common::is_english;

}  // namespace app
