/*
 * Builds a one-line system description from the PRETTY_NAME of os-release and the kernel release
 * reported by uname. os_version_text reads /etc/os-release, tries /usr/lib/os-release when that
 * yields nothing, and passes both texts to os_version_text_from, which parses any given text.
 */
#include "platform/os_info.h"

#include <sys/utsname.h>

#include <sstream>

#include "platform/read_file.h"

namespace platform {
namespace {

// os-release values are shell-style: optionally quoted, with backslash escapes in quotes.
std::string unquote(const std::string& raw) {
  if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') && raw.back() == raw.front()) {
    std::string out;
    for (size_t i = 1; i + 1 < raw.size(); ++i) {
      // Inside double quotes a backslash is dropped and the next character kept, so "a\"b" gives
      // a"b. A backslash just before the closing quote stays. Single quotes keep everything
      // literally.
      if (raw.front() == '"' && raw[i] == '\\' && i + 2 < raw.size()) ++i;
      out += raw[i];
    }
    return out;
  }
  return raw;
}

// /etc/os-release is a link by design.
std::string read_text(const char* path) {
  ReadOptions options;
  options.max_bytes = 64u << 10;
  options.follow_links = true;
  auto read = read_file(path, options);
  // A failed read and a file without content both give an empty string, which makes the caller try
  // the fallback location.
  return read && read.value() ? *read.value() : std::string();
}

}  // namespace

std::string os_version_text_from(const std::string& os_release, const std::string& kernel_release) {
  std::istringstream in(os_release);
  std::string line, pretty;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The 12 skipped characters are "PRETTY_NAME=". A later line replaces an earlier one. Without
    // the key the result is only " (6.1.0)" for kernel 6.1.0.
    if (line.rfind("PRETTY_NAME=", 0) == 0) pretty = unquote(line.substr(12));
  }
  return pretty + " (" + kernel_release + ")";
}

std::string os_version_text() {
  // /etc/os-release, else the fallback location the os-release format names.
  std::string release = read_text("/etc/os-release");
  if (release.empty()) release = read_text("/usr/lib/os-release");
  utsname u{};
  std::string kernel = ::uname(&u) == 0 ? u.release : "";
  return os_version_text_from(release, kernel);
}

}  // namespace platform
