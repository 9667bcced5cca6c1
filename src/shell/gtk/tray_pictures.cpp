// The built-in tray pictures on disk: the indicator (and the tray host reading its
// IconThemePath) only takes pictures from files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <string>

#include "platform/paths.h"
#include "resources/embedded_files.h"
#include "shell/tray.h"

namespace shell {

namespace {

constexpr const char* kFolderName = "brivonclips-tray";

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// The file holds exactly these bytes, is ours and private.
bool already_written(const std::string& path, std::span<const unsigned char> bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  FdCloser closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 0777) != 0600 || static_cast<size_t>(st.st_size) != bytes.size())
    return false;
  std::string text(bytes.size(), '\0');
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::read(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return std::equal(bytes.begin(), bytes.end(), text.begin());
}

// Temporary file (created 0600, never an existing one), fsync, rename over the target.
common::Status write_atomically(const std::string& dir, const std::string& name,
                                std::span<const unsigned char> bytes) {
  std::string tmp = dir + "/." + name + ".XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return common::err(tmp + ": " + platform::os_error_text(errno));
  FdCloser closer{fd};
  auto fail = [&](int e) {
    ::unlink(tmp.c_str());
    return common::err(dir + "/" + name + ": " + platform::os_error_text(e));
  };
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(n < 0 ? errno : EIO);
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(errno);
  closer.fd = -1;
  if (::close(fd) != 0) return fail(errno);
  if (::rename(tmp.c_str(), (dir + "/" + name).c_str()) != 0) return fail(errno);
  return {};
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

  bool wrote = false;
  for (const resources::EmbeddedFile& picture : resources::tray_pictures()) {
    const std::string name(picture.name);
    if (already_written(dir + "/" + name, picture.bytes)) continue;
    if (auto written = write_atomically(dir, name, picture.bytes); !written)
      return common::err(written.error());
    wrote = true;
  }
  if (wrote) {
    // The renames themselves reach the disk.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  }
  return dir;
}

}  // namespace shell
