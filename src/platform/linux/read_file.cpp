#include "platform/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/paths.h"
#include "platform/unique_fd.h"

namespace platform {
namespace {

constexpr const char* kLink = "es un enlace simbólico";
constexpr const char* kLinkToNothing = "es un enlace simbólico a algo que no existe";
constexpr const char* kLinkToOther = "es un enlace simbólico a algo que no es un archivo normal";
constexpr const char* kNotRegular = "no es un archivo normal";

}  // namespace

common::Result<std::optional<std::string>> read_file(const std::string& path, const ReadOptions& options) {
  // What stands there is looked at before it is opened: opening a device can do something of
  // its own (a tape rewinds, a watchdog starts), and a FIFO would wait for a writer.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return common::err(os_error_text(errno));
  }
  const bool link = S_ISLNK(st.st_mode);
  if (link) {
    if (!options.follow_links) return common::err(kLink);
    // A link to nothing is no missing file: whoever reads it as one would write in its place.
    if (::stat(path.c_str(), &st) != 0)
      return common::err(errno == ENOENT ? kLinkToNothing : os_error_text(errno));
  }
  if (!S_ISREG(st.st_mode)) return common::err(link ? kLinkToOther : kNotRegular);

  // O_NONBLOCK and O_NOCTTY still guard the open: the path may change after the look above.
  int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (!options.follow_links) flags |= O_NOFOLLOW;
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) {
    if (errno == ENOENT && link) return common::err(kLinkToNothing);
    if (errno == ENOENT) return std::optional<std::string>();
    if (errno == ELOOP && !options.follow_links) return common::err(kLink);
    return common::err(os_error_text(errno));
  }
  if (::fstat(fd.get(), &st) != 0) return common::err(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return common::err(link ? kLinkToOther : kNotRegular);
  const std::string too_big = "es demasiado grande (más de " + std::to_string(options.max_bytes) + " bytes)";
  if (static_cast<uint64_t>(st.st_size) > options.max_bytes) return common::err(too_big);
  // Failure is ignored: a file of another owner keeps its mode and is still read.
  if (options.make_private && (st.st_mode & 07777) != 0600) (void)::fchmod(fd.get(), 0600);

  // The file may grow while it is read: one byte past the limit is enough to know.
  std::string text(static_cast<size_t>(st.st_size) + 1, '\0');
  size_t got = 0;
  for (;;) {
    if (got == text.size()) {
      if (got > options.max_bytes) return common::err(too_big);
      text.resize(std::min(options.max_bytes + 1, got * 2 + 4096));
    }
    ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return common::err(os_error_text(errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > options.max_bytes) return common::err(too_big);
  text.resize(got);
  return std::optional<std::string>(std::move(text));
}

}  // namespace platform
