#pragma once
// Replacing a file of ours all at once: readers, and the file after a crash or a full disk, see
// either the old content or the new one, never a part.
#include <string>
#include <string_view>

#include "common/result.h"

namespace platform {

// Writes `bytes` to a new file beside `path` (an unpredictable name, created exclusively,
// symlinks never followed) with exactly `mode` whatever the umask, flushes it to disk, renames
// it over `path` and flushes the folder. A symlink at `path` is replaced, not followed. On
// failure the old file is untouched, the temporary file is gone, and the error is the
// system's text, "<message> (os error N)". The folder must exist.
common::Status write_file_atomic(const std::string& path, std::string_view bytes, unsigned mode = 0600);

// As write_file_atomic, for a file the user may have linked into place (from a dotfiles
// folder): a symlink at `path` that leads to a regular file stays, and that file (found as the
// system finds it: a relative link from the link's folder, through every further link) is
// replaced in its own folder, with exactly `mode`. A symlink to anything else or to nothing is
// an error and nothing is written; no symlink at `path` is write_file_atomic.
common::Status write_file_atomic_through_link(const std::string& path, std::string_view bytes,
                                              unsigned mode = 0600);

}  // namespace platform
