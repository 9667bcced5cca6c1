// The desktop's colour-scheme preference: first the desktop portal (org.freedesktop.appearance
// color-scheme: 1 dark, 2 light, 0 no preference), else GNOME's GSettings key. Dark when neither
// answers. The watch listens to both on a GLib main context of its own thread.
#include "platform/desktop_theme.h"

#include <gio/gio.h>

#include <cstring>
#include <memory>
#include <optional>
#include <thread>

namespace platform {

namespace {

struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kPortalSettings = "org.freedesktop.portal.Settings";
constexpr const char* kGnomeInterface = "org.gnome.desktop.interface";

using BusPtr = std::unique_ptr<GDBusConnection, GObjectUnref>;

// A private connection to the session bus, or null. Without a bus address GIO would try to
// autolaunch a bus: never from here. Private, because a shared one would outlive a bus that
// went away.
BusPtr open_session_bus() {
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || *address == '\0') return nullptr;
  GError* error = nullptr;
  BusPtr bus(g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error));
  g_clear_error(&error);
  if (bus) g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
  return bus;
}

std::optional<bool> portal_prefers_light() {
  BusPtr bus = open_session_bus();
  if (!bus) return std::nullopt;
  GError* error = nullptr;
  std::unique_ptr<GVariant, VariantUnref> reply(
      g_dbus_connection_call_sync(bus.get(), kPortalName, kPortalPath, kPortalSettings, "Read",
                                  g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"),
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

// GNOME's interface settings when this system knows the color-scheme key, else null.
std::unique_ptr<GSettings, GObjectUnref> gnome_interface_settings() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return nullptr;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, kGnomeInterface, TRUE);
  if (schema == nullptr) return nullptr;
  bool has_key = g_settings_schema_has_key(schema, "color-scheme");
  g_settings_schema_unref(schema);
  if (!has_key) return nullptr;
  return std::unique_ptr<GSettings, GObjectUnref>(g_settings_new(kGnomeInterface));
}

std::optional<bool> gsettings_prefers_light() {
  auto settings = gnome_interface_settings();
  if (!settings) return std::nullopt;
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

namespace {

class GioThemeWatch : public DesktopThemeWatch {
 public:
  explicit GioThemeWatch(std::function<void(bool)> changed)
      : changed_(std::move(changed)),
        context_(g_main_context_new()),
        loop_(g_main_loop_new(context_, FALSE)) {
    thread_ = std::thread([this] { run(); });
  }

  ~GioThemeWatch() override {
    // A source of the watch's own context: it ends the loop even when the loop has not begun
    // running yet (the thread may still be connecting to the bus).
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_, nullptr);
    g_source_attach(quit, context_);
    g_source_unref(quit);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

 private:
  void run() {
    g_main_context_push_thread_default(context_);

    // Signals are delivered to the thread-default context at subscription time: this one.
    BusPtr bus = open_session_bus();
    guint subscription = 0, name_watch = 0;
    if (bus) {
      subscription = g_dbus_connection_signal_subscribe(
          bus.get(), kPortalName, kPortalSettings, "SettingChanged", kPortalPath,
          "org.freedesktop.appearance", G_DBUS_SIGNAL_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
             gpointer self) { static_cast<GioThemeWatch*>(self)->recheck(); },
          this, nullptr);
      // A portal that starts (again) after us may answer differently.
      name_watch = g_bus_watch_name_on_connection(
          bus.get(), kPortalName, G_BUS_NAME_WATCHER_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
            static_cast<GioThemeWatch*>(self)->recheck();
          },
          [](GDBusConnection*, const gchar*, gpointer self) { static_cast<GioThemeWatch*>(self)->recheck(); },
          this, nullptr);
    }
    auto settings = gnome_interface_settings();
    if (settings) {
      g_signal_connect(settings.get(), "changed::color-scheme",
                       G_CALLBACK(+[](GSettings*, gchar*, gpointer self) {
                         static_cast<GioThemeWatch*>(self)->recheck();
                       }),
                       this);
      // GSettings only reports changes of keys that were read.
      g_free(g_settings_get_string(settings.get(), "color-scheme"));
    }

    // Read once everything listens: a switch from now on is heard.
    last_ = system_uses_light_theme();
    if (changed_) changed_(last_);
    g_main_loop_run(loop_);

    if (settings) g_signal_handlers_disconnect_by_data(settings.get(), this);
    settings.reset();
    if (name_watch != 0) g_bus_unwatch_name(name_watch);
    if (subscription != 0) g_dbus_connection_signal_unsubscribe(bus.get(), subscription);
    if (bus) g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
    bus.reset();
    // Whatever the bus still queued for this context is released here, on this thread.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
  }

  void recheck() {
    bool light = system_uses_light_theme();
    if (light == last_) return;
    last_ = light;
    if (changed_) changed_(light);
  }

  std::function<void(bool)> changed_;
  GMainContext* context_;
  GMainLoop* loop_;
  bool last_ = false;  // the watch thread's own
  std::thread thread_;
};

}  // namespace

std::unique_ptr<DesktopThemeWatch> watch_desktop_theme(std::function<void(bool light)> changed) {
  return std::make_unique<GioThemeWatch>(std::move(changed));
}

}  // namespace platform
