// XDG autostart entry: the freedesktop.org desktop-application autostart folder.
#include "platform/autostart.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/utf8.h"
#include "platform/atomic_file.h"
#include "platform/paths.h"

namespace platform {
namespace {

constexpr const char* kEntryName = "com.brivonbot.clips.desktop";

// HOME wins when it is set and non-empty; otherwise the password database entry of the real user
// id is read, with a 16 KiB scratch buffer. Both failing gives an empty string, which config_home
// turns into an error.
std::string home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* out = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &out) == 0 && out && out->pw_dir) {
    return out->pw_dir;
  }
  return {};
}

// XDG base directories must be absolute; a relative value is ignored.
common::Result<std::string> config_home() {
  if (const char* c = std::getenv("XDG_CONFIG_HOME"); c && c[0] == '/') return std::string(c);
  std::string home = home_dir();
  if (home.empty()) return common::err("no se encontró la carpeta del usuario");
  return home + "/.config";
}

// Creates each slash-ended prefix of `dir` in turn and then `dir` itself, each 0755, and lets
// EEXIST pass: for "/a/b" it tries "/a", then "/a/b". The closing stat returns ENOTDIR when the
// path exists but is not a folder. It returns 0 or an errno value, never a message.
int mkdirs(const std::string& dir) {
  std::string cur;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    cur = dir.substr(0, pos);
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return errno;
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

}  // namespace

common::Result<std::string> autostart_entry_path() {
  auto base = config_home();
  if (!base) return common::err(base.error());
  return *base + "/autostart/" + kEntryName;
}

// Worked example: a"b% first becomes "a\"b%" (the quotes added around it, the inner quote
// escaped), then "a\\"b%%" (the backslash doubled, the percent doubled). Newline, tab and CR are
// left alone by the first pass and escaped only by the second.
std::string desktop_exec_argument(const std::string& arg) {
  // First the Exec quoting (the whole argument in double quotes, with " ` $ \ escaped),
  // then the string-value escaping of the file, which doubles every backslash again.
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '%':
        out += "%%";
        break;
      default:
        out += c;
    }
  }
  return out;
}

common::Status enable_autostart(const std::string& program) {
  // Refuses a relative path, invalid UTF-8 and control bytes before any folder or file is touched.
  // Tab, newline and CR pass this check and are escaped later by desktop_exec_argument.
  if (program.empty() || program[0] != '/') {
    return common::err("la ruta del programa no es absoluta: " + program);
  }
  if (!common::is_valid_utf8(program)) return common::err("la ruta del programa no es UTF-8 válido");
  for (unsigned char c : program) {
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) {
      return common::err("la ruta del programa contiene caracteres de control");
    }
  }
  auto path = autostart_entry_path();
  if (!path) return common::err(path.error());
  // The path always holds "/autostart/", so rfind finds a slash; the folder is created along with
  // its missing parents.
  std::string dir = path->substr(0, path->rfind('/'));
  if (int e = mkdirs(dir); e != 0) return common::err(os_error_text(e));

  std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=BrivonClips\n"
      "Exec=" +
      desktop_exec_argument(program) + " " + kAutostartArgument +
      "\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  // Written whole or not at all: the session never reads a half-written entry.
  return write_file_atomic(*path, text, 0644);
}

common::Status enable_autostart() {
  auto exe = executable_path();
  if (!exe) return common::err(exe.error());
  return enable_autostart(*exe);
}

common::Status disable_autostart() {
  auto path = autostart_entry_path();
  if (!path) return common::err(path.error());
  // An entry that is already gone (ENOENT) counts as disabled, so calling this twice succeeds both
  // times.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) return common::err(os_error_text(errno));
  return {};
}

bool autostart_enabled() {
  auto path = autostart_entry_path();
  struct stat st {};
  // A failed path lookup, a missing entry or an entry that is not a regular file all read as
  // disabled. The entry's content is never checked.
  return path && ::stat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace platform
