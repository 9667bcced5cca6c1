#pragma once
// A file of ours written in place (the voice command's WAV, a download's partial file): created
// or emptied, never reached through a symlink, with exactly the given mode whatever the umask.
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

namespace platform {

class OutputFile {
 public:
  // Errors are the system's text, "<message> (os error N)".
  static common::Result<std::unique_ptr<OutputFile>> create(const std::string& path, unsigned mode = 0600);
  virtual ~OutputFile() = default;                           // closes
  virtual common::Status write(std::string_view bytes) = 0;  // all of it
  virtual common::Status sync() = 0;                         // to the disk
  virtual common::Status close() = 0;
};

// create + write + close in one call.
common::Status write_private_file(const std::string& path, std::string_view bytes, unsigned mode = 0600);

// Renames `from` over `to` and flushes the folder, so the new name survives a power cut.
common::Status rename_durably(const std::string& from, const std::string& to);

}  // namespace platform
