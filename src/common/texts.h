#pragma once
// Every native text the program shows outside the page (tray, notifications, refusals), in
// Spanish and English. English when the language is exactly "en", Spanish otherwise.
#include <string>
#include <string_view>

namespace common {

inline bool is_english(std::string_view language) { return language == "en"; }

// The text for `id` in `language`; the empty text for an unknown id.
std::string native_text(std::string_view language, std::string_view id);

}  // namespace common
