#pragma once
// The program's own icon, embedded at build time, as the default icon of its windows.
#include <cstddef>
#include <vector>

namespace shell::gtk {

struct IconBytes {
  const unsigned char* data;
  std::size_t size;
};
// The PNG pictures of the icon, smallest first.
extern const std::vector<IconBytes> kWindowIcons;

// Decodes the pictures and makes them the default icon of every window. A picture that does
// not decode is left out; with none left the windows keep the toolkit's default, silently.
// Returns how many pictures were set. Main thread only.
int set_default_window_icon();

}  // namespace shell::gtk
