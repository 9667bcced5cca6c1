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

}  // namespace platform
