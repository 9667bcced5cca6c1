/*
 * Decodes each embedded PNG in kWindowIcons with a pixbuf loader and sets the decoded pictures as
 * GTK's default window icon list. Returns how many pictures decoded.
 */
#include "shell/gtk/window_icon.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

namespace shell::gtk {

int set_default_window_icon() {
  GList* list = nullptr;
  int count = 0;
  for (const IconBytes& icon : kWindowIcons) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) continue;
    // The loader is closed whatever the write gave: an unclosed loader warns when freed.
    const bool written = gdk_pixbuf_loader_write(loader, icon.data, icon.size, nullptr);
    const bool ok = gdk_pixbuf_loader_close(loader, nullptr) && written;
    GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (pixbuf) {
      // The list takes its own reference, so the pixbuf survives the loader's unref; those
      // references are dropped after the icon list is set.
      list = g_list_append(list, g_object_ref(pixbuf));
      ++count;
    }
    g_object_unref(loader);
  }
  if (list) gtk_window_set_default_icon_list(list);
  g_list_free_full(list, g_object_unref);
  return count;
}

}  // namespace shell::gtk
