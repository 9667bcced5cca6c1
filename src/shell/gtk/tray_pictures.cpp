// The built-in tray pictures on disk: the indicator (and the tray host reading its
// IconThemePath) only takes pictures from files.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <string>

#include "platform/atomic_file.h"
#include "platform/paths.h"
#include "platform/read_file.h"
#include "resources/embedded_files.h"
#include "shell/tray.h"

namespace shell {

namespace {

constexpr const char* kFolderName = "brivonclips-tray";

// The file holds exactly these bytes, is ours and private.
bool already_written(const std::string& path, std::span<const unsigned char> bytes) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 0777) != 0600)
    return false;
  platform::ReadOptions options;
  options.max_bytes = bytes.size();
  auto text = platform::read_file(path, options);
  // Compared as bytes: a char against an unsigned char never matches above 0x7f.
  return text && text.value() && text.value()->size() == bytes.size() &&
         std::memcmp(text.value()->data(), bytes.data(), bytes.size()) == 0;
}

}  // namespace

common::Result<std::string> tray_pictures_dir() {
  auto runtime = platform::runtime_dir();
  if (!runtime) return common::err(runtime.error());
  const std::string dir = runtime.value() + "/" + kFolderName;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return common::err(dir + ": " + platform::os_error_text(errno));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return common::err("la carpeta " + dir + " no es de este usuario");
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
    return common::err(dir + ": " + platform::os_error_text(errno));

  for (const resources::EmbeddedFile& picture : resources::tray_pictures()) {
    const std::string name(picture.name);
    if (already_written(dir + "/" + name, picture.bytes)) continue;
    const std::string_view text(reinterpret_cast<const char*>(picture.bytes.data()), picture.bytes.size());
    if (auto written = platform::write_file_atomic(dir + "/" + name, text, 0600); !written)
      return common::err(dir + "/" + name + ": " + written.error());
  }
  return dir;
}

}  // namespace shell
