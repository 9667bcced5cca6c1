#pragma once
// The application's short names for the native text table (src/common/texts.h), and the few
// texts of the clip-save flow that only the application shows.
#include <array>
#include <string>
#include <string_view>

#include "common/texts.h"

namespace app {

namespace ui_text_detail {

struct Row {
  std::string_view id;
  std::string_view es;
  std::string_view en;
};

// A failed upload, said in the saved clip's notification. The Spanish ones are also the page's
// clip-error texts, which stay Spanish whatever the language.
inline constexpr std::array kClipTexts = {
    Row{"upload_failed", "Guardado en el PC, pero no se pudo subir: {error}",
        "Saved on this computer, but couldn't upload it: {error}"},
    Row{"chat_upload_failed", "No se pudo subir el clip de {by}: {error}",
        "Couldn't upload the clip by {by}: {error}"},
};

}  // namespace ui_text_detail

inline std::string ui_text(std::string_view language, std::string_view key) {
  for (const auto& row : ui_text_detail::kClipTexts) {
    if (row.id == key) return std::string(common::is_english(language) ? row.en : row.es);
  }
  return common::native_text(language, key);
}
using common::is_english;

}  // namespace app
