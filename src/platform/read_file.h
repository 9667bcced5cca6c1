#pragma once
// Reading a small file whole. Whatever stands at the path is only read when it is a regular
// file within the size limit (or, when asked, a symlink to one): a symlink to /dev/zero, a FIFO
// or a device planted there would otherwise fill memory or block the caller for ever. Nothing
// but a regular file is ever opened.
#include <cstddef>
#include <optional>
#include <string>

#include "common/result.h"

namespace platform {

struct ReadOptions {
  // More bytes than this make the file unreadable (it is not read past the limit).
  size_t max_bytes = 1u << 20;
  // Files holding a secret are never read through a symlink. Files of the system or of the user
  // (/etc/os-release, user-dirs.dirs, settings linked in from a dotfiles folder) may be links:
  // followed, the link still leads to a regular file or to an error, and a link to nothing is
  // an error, never "no file".
  bool follow_links = false;
  // A file holding a secret: set to 0600 when found with another mode (best effort).
  bool make_private = false;
};

// The file's bytes; nothing when there is no file; otherwise the reason it cannot be read (a
// symlink, a symlink to nothing or to no regular file, not a regular file, too big, or the
// system's "<message> (os error N)").
common::Result<std::optional<std::string>> read_file(const std::string& path,
                                                     const ReadOptions& options = {});

}  // namespace platform
