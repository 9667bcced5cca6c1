#pragma once
// The small table of bilingual texts for the tray items, the paused tooltip and the save
// notifications. English when the language is exactly "en", Spanish otherwise.
#include <string>
#include <string_view>

namespace app {

// The text for `key` (save, pause, resume, folder, quit, paused, saved, failed); the empty text
// for any other key.
std::string ui_text(std::string_view language, std::string_view key);

inline bool is_english(std::string_view language) { return language == "en"; }

}  // namespace app
