#pragma once
// Files built into the program at build time: the notification sounds (sounds/*.wav) and the
// tray pictures (icons/tray/*.png). A build folder anywhere and an installed program have them
// alike, with nothing to find on disk.
#include <span>
#include <string_view>

namespace resources {

struct EmbeddedFile {
  std::string_view name;  // the file's own name: "Speech On.wav", "brivon-tray-dark-rec-32.png"
  std::span<const unsigned char> bytes;
};

std::span<const EmbeddedFile> sound_files();
std::span<const EmbeddedFile> tray_pictures();

// The file of that exact name, or null.
const EmbeddedFile* find_file(std::span<const EmbeddedFile> files, std::string_view name);

}  // namespace resources
