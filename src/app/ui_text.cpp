/*
 * Looks up short interface texts in a fixed table of rows, each holding a key with its Spanish and
 * English wording.
 */
#include "app/ui_text.h"

#include <array>

namespace app {

namespace {

struct Row {
  std::string_view key;
  std::string_view es;
  std::string_view en;
};

constexpr std::array<Row, 8> kTexts = {{
    {"save", "Guardar clip", "Save clip"},
    {"pause", "Pausar grabación", "Pause recording"},
    {"resume", "Reanudar grabación", "Resume recording"},
    {"folder", "Abrir carpeta de clips", "Open clips folder"},
    {"quit", "Salir", "Quit"},
    {"paused", "BrivonClips · En pausa", "BrivonClips · Paused"},
    {"saved", "Clip guardado", "Clip saved"},
    {"failed", "No se pudo guardar el clip", "Couldn't save the clip"},
}};

}  // namespace

// The first row whose key matches wins. English is picked when is_english accepts the language;
// any other language gets Spanish. An unknown key gives an empty string.
std::string ui_text(std::string_view language, std::string_view key) {
  for (const auto& row : kTexts) {
    if (row.key == key) return std::string(is_english(language) ? row.en : row.es);
  }
  return {};
}

}  // namespace app
