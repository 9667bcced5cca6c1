// The desktop's colour-scheme preference: first the desktop portal (org.freedesktop.appearance
// color-scheme: 1 dark, 2 light, 0 no preference), else GNOME's GSettings key. Dark when neither
// answers.
#include "platform/desktop_theme.h"

#include <gio/gio.h>

#include <cstring>
#include <memory>
#include <optional>

namespace platform {

namespace {

struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};

std::optional<bool> portal_prefers_light() {
  // Without a session bus address GIO would try to autolaunch one: never from here.
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || *address == '\0') return std::nullopt;
  // A private connection per reading: the poll is rare, and a shared one would outlive a bus
  // that went away.
  GError* error = nullptr;
  std::unique_ptr<GDBusConnection, GObjectUnref> bus(g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error));
  if (!bus) {
    g_clear_error(&error);
    return std::nullopt;
  }
  g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
  std::unique_ptr<GVariant, VariantUnref> reply(
      g_dbus_connection_call_sync(bus.get(), "org.freedesktop.portal.Desktop",
                                  "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
                                  "Read", g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"),
                                  G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &error));
  g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
  if (!reply) {
    g_clear_error(&error);
    return std::nullopt;
  }
  GVariant* value = nullptr;
  g_variant_get(reply.get(), "(v)", &value);
  // Read() of the first portal version wraps the value in one more variant.
  while (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(value);
    g_variant_unref(value);
    value = inner;
  }
  if (value == nullptr) return std::nullopt;
  std::optional<bool> light;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
    uint32_t scheme = g_variant_get_uint32(value);
    if (scheme == 1) light = false;
    if (scheme == 2) light = true;
  }
  g_variant_unref(value);
  return light;
}

std::optional<bool> gsettings_prefers_light() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return std::nullopt;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE);
  if (schema == nullptr) return std::nullopt;
  bool has_key = g_settings_schema_has_key(schema, "color-scheme");
  g_settings_schema_unref(schema);
  if (!has_key) return std::nullopt;
  std::unique_ptr<GSettings, GObjectUnref> settings(g_settings_new("org.gnome.desktop.interface"));
  gchar* scheme = g_settings_get_string(settings.get(), "color-scheme");
  std::optional<bool> light;
  if (scheme != nullptr && std::strcmp(scheme, "prefer-light") == 0) light = true;
  if (scheme != nullptr && std::strcmp(scheme, "prefer-dark") == 0) light = false;
  g_free(scheme);
  return light;
}

}  // namespace

bool system_uses_light_theme() {
  if (auto light = portal_prefers_light()) return *light;
  if (auto light = gsettings_prefers_light()) return *light;
  return false;
}

}  // namespace platform
