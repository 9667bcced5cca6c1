// The program's folders on Linux: XDG base directories and user dirs, /proc/self/exe.
#include "platform/paths.h"

#include <pwd.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "platform/read_file.h"

namespace platform {
namespace {

std::string env_value(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

common::Result<std::string> home_dir() {
  std::string home = env_value("HOME");
  if (!home.empty() && home[0] == '/') return home;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/')
    return std::string(found->pw_dir);
  return common::err("no se encontró la carpeta personal del usuario");
}

// An XDG variable counts only when it holds an absolute path (relative ones are invalid).
common::Result<std::string> xdg_dir(const char* var, const char* fallback_below_home) {
  std::string v = env_value(var);
  if (!v.empty() && v[0] == '/') return v;
  auto home = home_dir();
  if (!home) return home;
  return *home + "/" + fallback_below_home;
}

// XDG_VIDEOS_DIR from user-dirs.dirs: "$HOME/Videos" or an absolute path, in double quotes.
std::string user_dirs_videos(const std::string& config_dir, const std::string& home) {
  // The user's own file, which dotfile managers often link into place.
  ReadOptions options;
  options.max_bytes = 64u << 10;
  options.follow_links = true;
  auto text = read_file(config_dir + "/user-dirs.dirs", options);
  if (!text || !text.value()) return {};
  std::istringstream in(*text.value());
  std::string line, found;
  while (std::getline(in, line)) {
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    const std::string key = "XDG_VIDEOS_DIR=";
    if (line.compare(start, key.size(), key) != 0) continue;
    std::string value = line.substr(start + key.size());
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
      value.pop_back();
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
    value = value.substr(1, value.size() - 2);
    std::string path;
    for (size_t i = 0; i < value.size(); ++i) {
      if (value[i] == '\\' && i + 1 < value.size())
        path += value[++i];
      else
        path += value[i];
    }
    if (path.rfind("$HOME", 0) == 0)
      path = home + path.substr(5);
    else if (path.empty() || path[0] != '/')
      continue;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // A user dir equal to the home folder means "disabled".
    std::string home_trim = home;
    while (home_trim.size() > 1 && home_trim.back() == '/') home_trim.pop_back();
    if (path == home_trim) continue;
    found = path;
  }
  return found;
}

// A folder we may keep private files in: a real directory (no symlink), ours, mode 0700.
bool private_dir_ok(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 0077) == 0;
}

bool claim_private_dir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return private_dir_ok(path);
}

}  // namespace

common::Result<std::string> local_data_dir() {
  auto base = xdg_dir("XDG_DATA_HOME", ".local/share");
  if (!base) return base;
  return *base + "/" + kAppIdentifier;
}

common::Result<std::string> roaming_data_dir() {
  auto base = xdg_dir("XDG_CONFIG_HOME", ".config");
  if (!base) return base;
  return *base + "/" + kAppIdentifier;
}

common::Result<std::string> videos_dir() {
  auto home = home_dir();
  if (!home) return home;
  auto config = xdg_dir("XDG_CONFIG_HOME", ".config");
  if (config) {
    std::string v = user_dirs_videos(*config, *home);
    if (!v.empty()) return v;
  }
  return *home + "/Videos";
}

common::Result<std::string> runtime_dir() {
  // XDG_RUNTIME_DIR is trusted only when it really is a private folder of this user.
  std::string xdg = env_value("XDG_RUNTIME_DIR");
  if (!xdg.empty() && xdg[0] == '/' && private_dir_ok(xdg)) return xdg;

  // Without it (root without logind, containers): a per-user folder in the temporary
  // folder, used only when it is ours and private; a name squatted by another user is
  // never used, the local data folder takes its place.
  std::string tmp = env_value("TMPDIR");
  if (tmp.empty() || tmp[0] != '/') tmp = "/tmp";
  std::string mine = tmp + "/brivonclips-" + std::to_string(::getuid());
  if (claim_private_dir(mine)) return mine;

  auto local = local_data_dir();
  if (!local) return local;
  std::string parent = *local;
  size_t slash = parent.rfind('/');
  // Create <data>/com.brivonbot.clips first (0700 for the new folders only).
  std::string base = parent.substr(0, slash);
  for (size_t pos = 1; pos <= base.size(); ++pos) {
    if (pos == base.size() || base[pos] == '/') ::mkdir(base.substr(0, pos).c_str(), 0700);
  }
  ::mkdir(parent.c_str(), 0700);
  std::string run = parent + "/run";
  if (claim_private_dir(run)) return run;
  return common::err("no se pudo preparar una carpeta temporal privada: " +
                     os_error_text(errno ? errno : EACCES));
}

common::Status make_private_dir(const std::string& dir) {
  if (dir.empty()) return common::err(os_error_text(ENOENT));
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    if (::mkdir(dir.substr(0, pos).c_str(), 0700) != 0 && errno != EEXIST)
      return common::err(os_error_text(errno));
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return common::err(os_error_text(errno));
  // A symbolic link is the user's own arrangement: it is followed, never changed.
  if (S_ISLNK(st.st_mode) && ::stat(dir.c_str(), &st) != 0) return common::err(os_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return common::err(os_error_text(ENOTDIR));
  if (st.st_uid == ::getuid() && (st.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return common::err(os_error_text(errno));
  return {};
}

common::Result<std::string> executable_path() {
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return common::err(os_error_text(errno));
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

common::Result<std::string> resource_dir() {
  auto exe = executable_path();
  if (!exe) return exe;
  size_t slash = exe->rfind('/');
  if (slash == std::string::npos) return common::err(os_error_text(ENOENT));
  return slash == 0 ? std::string("/") : exe->substr(0, slash);
}

std::string os_error_text(int errnum) {
  char buf[256];
  // GNU strerror_r: returns the text, maybe not in buf.
  const char* text = ::strerror_r(errnum, buf, sizeof buf);
  return std::string(text ? text : "Unknown error") + " (os error " + std::to_string(errnum) + ")";
}

}  // namespace platform
