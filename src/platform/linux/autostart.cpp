// XDG autostart entry: the freedesktop.org desktop-application autostart folder.
#include "platform/autostart.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/utf8.h"
#include "platform/paths.h"

namespace platform {
namespace {

constexpr const char* kEntryName = "com.brivonbot.clips.desktop";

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

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release_and_close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// Temporary file beside the target, fsync, rename, fsync of the folder: the session never
// reads a half-written entry and a crash leaves either the old entry or the new one.
common::Status write_atomically(const std::string& dir, const std::string& path, const std::string& text) {
  std::string tmpl = dir + "/.com.brivonbot.clips.desktop.XXXXXX";
  int raw = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (raw < 0) return common::err(os_error_text(errno));
  Fd fd(raw);
  auto fail = [&](int e) {
    ::unlink(tmpl.c_str());
    return common::err(os_error_text(e));
  };
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<size_t>(n);
  }
  if (::fchmod(fd.get(), 0644) != 0) return fail(errno);
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (fd.release_and_close() != 0) return fail(errno);
  if (::rename(tmpl.c_str(), path.c_str()) != 0) return fail(errno);
  if (int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
    ::fsync(d);
    ::close(d);
  }
  return {};
}

}  // namespace

common::Result<std::string> autostart_entry_path() {
  auto base = config_home();
  if (!base) return common::err(base.error());
  return *base + "/autostart/" + kEntryName;
}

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
  return write_atomically(dir, *path, text);
}

common::Status enable_autostart() {
  auto exe = executable_path();
  if (!exe) return common::err(exe.error());
  return enable_autostart(*exe);
}

common::Status disable_autostart() {
  auto path = autostart_entry_path();
  if (!path) return common::err(path.error());
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) return common::err(os_error_text(errno));
  return {};
}

bool autostart_enabled() {
  auto path = autostart_entry_path();
  struct stat st {};
  return path && ::stat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace platform
