/*
 * Writes files through a POSIX descriptor. OutputFile::create truncates, refuses a final symbolic
 * link and forces the requested mode. PosixOutputFile's write, sync and close turn errno into
 * error text. write_private_file chains create, write and close. rename_durably renames a file,
 * then syncs the target's directory so the new name survives a crash.
 */
#include "platform/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "platform/paths.h"
#include "platform/unique_fd.h"

namespace platform {
namespace {

class PosixOutputFile final : public OutputFile {
 public:
  explicit PosixOutputFile(UniqueFd fd) : fd_(std::move(fd)) {}

  common::Status write(std::string_view bytes) override {
    // A write may take only part of the bytes: with 10 bytes and a return of 4, the loop retries
    // the remaining 6. EINTR retries without consuming anything.
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return common::err(os_error_text(errno));
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  common::Status sync() override {
    if (::fsync(fd_.get()) != 0) return common::err(os_error_text(errno));
    return {};
  }

  common::Status close() override {
    // close() may report a delayed write error (NFS, quota) that write() did not.
    if (::close(fd_.release()) != 0 && errno != EINTR) return common::err(os_error_text(errno));
    return {};
  }

 private:
  UniqueFd fd_;
};

}  // namespace

common::Result<std::unique_ptr<OutputFile>> OutputFile::create(const std::string& path, unsigned mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return common::err(os_error_text(errno));
  // An existing file keeps its old mode through O_CREAT, and a new one loses bits to the umask.
  if (::fchmod(fd.get(), mode) != 0) return common::err(os_error_text(errno));
  return std::unique_ptr<OutputFile>(std::make_unique<PosixOutputFile>(std::move(fd)));
}

common::Status write_private_file(const std::string& path, std::string_view bytes, unsigned mode) {
  auto file = OutputFile::create(path, mode);
  if (!file) return common::err(file.error());
  // A failed write returns before close, and the partly written file stays on disk.
  if (auto w = (*file)->write(bytes); !w) return w;
  return (*file)->close();
}

common::Status rename_durably(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return common::err(os_error_text(errno));
  auto folder = std::filesystem::path(to).parent_path();
  // A bare name such as "a.tmp" has no parent, so the current directory is synced.
  if (folder.empty()) folder = ".";
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return common::err(os_error_text(errno));
  // The rename becomes durable only once the directory holding the new entry is flushed.
  if (::fsync(dir.get()) != 0) return common::err(os_error_text(errno));
  return {};
}

}  // namespace platform
