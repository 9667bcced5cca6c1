// Temporary file + fsync + rename + fsync of the folder.
#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "platform/paths.h"
#include "platform/unique_fd.h"

namespace platform {
namespace {

// A name nobody can guess beforehand, so nobody can plant a file or symlink there; the
// leading dot keeps it out of folder listings while it exists.
common::Result<std::string> temporary_name(const std::string& dir, const std::string& base) {
  uint8_t random[8];
  size_t got = 0;
  while (got < sizeof random) {
    ssize_t n = ::getrandom(random + got, sizeof random - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return common::err(os_error_text(errno));
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  // Room for the suffix within the usual 255-byte name limit.
  std::string name = dir + "/." + base.substr(0, 200) + ".";
  for (uint8_t b : random) {
    name += kHex[b >> 4];
    name += kHex[b & 15];
  }
  return name + ".tmp";
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// Makes the rename itself durable. A file system that cannot sync folders says EINVAL.
int sync_folder(const std::string& dir) {
  UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d) return errno;
  if (::fsync(d.get()) != 0 && errno != EINVAL) return errno;
  return 0;
}

}  // namespace

common::Status write_file_atomic(const std::string& path, std::string_view bytes, unsigned mode) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty()) return common::err(os_error_text(EISDIR));

  std::string tmp;
  UniqueFd fd;
  for (int attempt = 0; attempt < 8 && !fd; ++attempt) {
    auto name = temporary_name(dir, base);
    if (!name) return common::err(name.error());
    tmp = std::move(name.value());
    fd.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777));
    if (!fd && errno != EEXIST) return common::err(os_error_text(errno));
  }
  if (!fd) return common::err(os_error_text(EEXIST));

  auto fail = [&tmp](int e) {
    ::unlink(tmp.c_str());
    return common::err(os_error_text(e));
  };
  if (int e = write_all(fd.get(), bytes); e != 0) return fail(e);
  // The umask narrowed the mode given to open(): set it exactly.
  if (::fchmod(fd.get(), mode & 07777) != 0) return fail(errno);
  if (::fsync(fd.get()) != 0) return fail(errno);
  // Some file systems report a failed write only when the file is closed.
  if (::close(fd.release()) != 0) return fail(errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);
  if (int e = sync_folder(dir); e != 0) return common::err(os_error_text(e));
  return {};
}

common::Status write_file_atomic_through_link(const std::string& path, std::string_view bytes,
                                              unsigned mode) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return write_file_atomic(path, bytes, mode);
  // The temporary file must sit beside the target, not beside the link: a rename across file
  // systems fails, and one over the link would replace the link.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved)
    return common::err(errno == ENOENT ? "es un enlace simbólico a algo que no existe"
                                       : os_error_text(errno));
  const std::string target(resolved);
  std::free(resolved);
  if (::lstat(target.c_str(), &st) != 0) return common::err(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return common::err("es un enlace simbólico a algo que no es un archivo normal");
  return write_file_atomic(target, bytes, mode);
}

}  // namespace platform
