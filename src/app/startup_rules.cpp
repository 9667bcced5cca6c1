// The start-up's small rules: the "--minimized" argument, a blank clips folder and the
// folder that stands for it.
#include <algorithm>
#include <filesystem>

#include "app/startup.h"
#include "platform/paths.h"

namespace app {
namespace {

// Decodes one UTF-8 code point at `i`; -1 for a malformed sequence.
long next_code_point(const std::string& s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    i++;
    return -1;
  }
  long cp = len == 1 ? b : b & (0x7F >> len);
  for (int k = 1; k < len; k++) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

bool is_unicode_space(long cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

std::string join(const std::string& dir, const char* name) {
  return (std::filesystem::path(dir) / name).string();
}

}  // namespace

bool started_minimized(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), "--minimized") != args.end();
}

bool is_blank_text(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    long cp = next_code_point(text, i);
    if (!is_unicode_space(cp)) return false;
  }
  return true;
}

std::string default_clips_dir(const std::string& local_data_dir) {
  auto videos = platform::videos_dir();
  std::string base = videos ? videos.value() : join(local_data_dir, "Videos");
  return join(base, "BrivonClips");
}

}  // namespace app
