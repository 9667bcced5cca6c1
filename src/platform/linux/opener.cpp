// GIO's default handlers: the desktop entry's Exec line is turned into an argument list and
// spawned directly, so a path or address never passes through a shell. Reveal goes to the
// freedesktop file-manager interface over the session bus.
#include "platform/opener.h"

#include <gio/gio.h>

#include <filesystem>
#include <memory>

namespace platform {
namespace {

template <class T>
struct GFree {
  void operator()(T* p) const { g_free(p); }
};
struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
using GString_ = std::unique_ptr<gchar, GFree<gchar>>;
using GFilePtr = std::unique_ptr<GFile, GObjectUnref>;

std::string uri_for_path(const std::string& path) {
  GFilePtr file(g_file_new_for_path(path.c_str()));
  GString_ uri(g_file_get_uri(file.get()));
  return uri ? uri.get() : std::string();
}

void launch_uri(const std::string& uri) {
  if (uri.empty()) return;
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) g_clear_error(&error);
}

// ShowItems answered: on failure (no file manager service) fall back to the folder.
void on_show_items(GObject* source, GAsyncResult* res, gpointer data) {
  std::unique_ptr<std::string> folder_uri(static_cast<std::string*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
  if (reply) {
    g_variant_unref(reply);
    return;
  }
  g_clear_error(&error);
  launch_uri(*folder_uri);
}

}  // namespace

void open_file(const std::string& path) { launch_uri(uri_for_path(path)); }

void open_folder(const std::string& path) { launch_uri(uri_for_path(path)); }

void open_address(const std::string& url) { launch_uri(url); }

void reveal_file(const std::string& path) {
  std::string file_uri = uri_for_path(path);
  std::string folder = std::filesystem::path(path).parent_path().string();
  std::string folder_uri = uri_for_path(folder.empty() ? "." : folder);
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    launch_uri(folder_uri);
    return;
  }
  const gchar* uris[] = {file_uri.c_str(), nullptr};
  // Asynchronous: the answer (and the fallback) comes on the main loop; nobody waits here.
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems",
                         g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                         nullptr, on_show_items, new std::string(folder_uri));
  g_object_unref(bus);
}

}  // namespace platform
