#pragma once
// Reading a small file whole. Whatever stands at the path is only read when it is a regular
// file within the size limit: a symlink to /dev/zero, a FIFO or a device planted there would
// otherwise fill memory or block the caller for ever.
#include <cstddef>
#include <optional>
#include <string>

#include "common/result.h"

namespace platform {

struct ReadOptions {
  // More bytes than this make the file unreadable (it is not read past the limit).
  size_t max_bytes = 1u << 20;
  // Our own files are never read through a symlink; a few files of the system or of the user
  // (/etc/os-release, user-dirs.dirs) are links by design.
  bool follow_links = false;
  // A file holding a secret: set to 0600 when found with another mode (best effort).
  bool make_private = false;
};

// The file's bytes; nothing when there is no file; otherwise the reason it cannot be read (a
// symlink, not a regular file, too big, or the system's "<message> (os error N)").
common::Result<std::optional<std::string>> read_file(const std::string& path,
                                                     const ReadOptions& options = {});

}  // namespace platform
