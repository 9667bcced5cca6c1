/*
 * Finds a built-in file by its exact name, scanning the given list in order.
 */
#include "resources/embedded_files.h"

namespace resources {

const EmbeddedFile* find_file(std::span<const EmbeddedFile> files, std::string_view name) {
  for (const EmbeddedFile& f : files)
    if (f.name == name) return &f;
  return nullptr;
}

}  // namespace resources
