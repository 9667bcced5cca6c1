// The tray icon as a StatusNotifierItem (Ayatana AppIndicator) with a GTK menu exported over
// dbusmenu. Hosts have no left-click action for such items, so "show the window" lives in the
// menu. The item has no tooltip property of its own: hosts show its title instead, so the
// tooltip text goes there (and into the icon's accessible description).
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <map>
#include <utility>

#include "shell/tray.h"

namespace shell {

namespace {

class AppIndicatorTray : public Tray {
 public:
  AppIndicatorTray(AppIndicator* indicator, GtkWidget* menu, std::map<std::string, GtkWidget*> items,
                   std::string tooltip, std::string icon)
      : indicator_(indicator),
        menu_(menu),
        items_(std::move(items)),
        tooltip_(std::move(tooltip)),
        icon_(std::move(icon)) {}

  ~AppIndicatorTray() override {
    // The toolkit objects may only be touched on the main loop; the holder may be elsewhere.
    auto* pair = new std::pair<AppIndicator*, GtkWidget*>(indicator_, menu_);
    g_idle_add(
        [](gpointer data) -> gboolean {
          auto* p = static_cast<std::pair<AppIndicator*, GtkWidget*>*>(data);
          app_indicator_set_status(p->first, APP_INDICATOR_STATUS_PASSIVE);
          g_object_unref(p->first);
          gtk_widget_destroy(p->second);
          g_object_unref(p->second);
          delete p;
          return G_SOURCE_REMOVE;
        },
        pair);
  }

  void set_label(const std::string& item_id, const std::string& label) override {
    if (auto* w = item(item_id)) gtk_menu_item_set_label(GTK_MENU_ITEM(w), label.c_str());
  }
  void set_enabled(const std::string& item_id, bool enabled) override {
    if (auto* w = item(item_id)) gtk_widget_set_sensitive(w, enabled);
  }
  void set_tooltip(const std::string& text) override {
    if (text == tooltip_) return;
    tooltip_ = text;
    app_indicator_set_title(indicator_, tooltip_.c_str());
    app_indicator_set_icon_full(indicator_, icon_.c_str(), tooltip_.c_str());
  }
  void set_icon(const std::string& icon) override {
    if (icon == icon_) return;
    icon_ = icon;
    app_indicator_set_icon_full(indicator_, icon_.c_str(), tooltip_.c_str());
  }
  bool high_resolution() const override {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return false;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr) return false;
    return gdk_monitor_get_scale_factor(monitor) > 1.5;
  }

 private:
  GtkWidget* item(const std::string& id) const {
    auto it = items_.find(id);
    return it == items_.end() ? nullptr : it->second;
  }

  AppIndicator* indicator_;
  GtkWidget* menu_;
  std::map<std::string, GtkWidget*> items_;
  std::string tooltip_;
  std::string icon_;
};

struct ClickTarget {
  std::string id;
  std::function<void(const std::string&)> on_item;
};

// With no StatusNotifier host the indicator falls back to an XEmbed icon, and on each picture
// change (the first about a second after start) it searches the default icon theme's search
// path for its icon folder with a loop that runs past the end of the list when the folder is
// not there: a read beyond the array that crashed the AddressSanitizer build. With the folder
// already in the list the loop stops at it.
void add_to_icon_search_path(const std::string& dir) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (theme == nullptr) return;
  gchar** path = nullptr;
  gint n = 0;
  gtk_icon_theme_get_search_path(theme, &path, &n);
  bool present = false;
  for (gint i = 0; i < n && !present; ++i) present = dir == path[i];
  g_strfreev(path);
  if (!present) gtk_icon_theme_append_search_path(theme, dir.c_str());
}

}  // namespace

common::Result<std::unique_ptr<Tray>> create_tray(TrayConfig config) {
  if (gdk_display_get_default() == nullptr) return common::err("no hay pantalla para el icono de la bandeja");
  if (config.id.empty()) return common::err("el icono de la bandeja necesita un id");
  if (config.icon_dir.empty()) {
    auto built_in = tray_pictures_dir();
    if (!built_in) return common::err("icono de bandeja inválido: " + built_in.error());
    config.icon_dir = built_in.value();
  }

  GtkWidget* menu = gtk_menu_new();
  if (menu == nullptr) return common::err("no se pudo crear el menú de la bandeja");
  g_object_ref_sink(menu);
  std::map<std::string, GtkWidget*> items;
  for (const auto& spec : config.items) {
    GtkWidget* w =
        spec.id.empty() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(spec.label.c_str());
    if (w == nullptr) {
      gtk_widget_destroy(menu);
      g_object_unref(menu);
      return common::err("no se pudo crear la entrada \"" + spec.id + "\" de la bandeja");
    }
    if (!spec.id.empty()) {
      gtk_widget_set_sensitive(w, spec.enabled);
      auto* target = new ClickTarget{spec.id, config.on_item};
      g_signal_connect_data(
          w, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
            auto* t = static_cast<ClickTarget*>(data);
            if (t->on_item) t->on_item(t->id);
          }),
          target, [](gpointer data, GClosure*) { delete static_cast<ClickTarget*>(data); },
          static_cast<GConnectFlags>(0));
      items[spec.id] = w;
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
  }
  gtk_widget_show_all(menu);

  // The indicator gets the session bus asynchronously. With the shared connection already open
  // it is handed that one at once, instead of setting one up while the item is being built (on
  // a loaded machine that set-up occasionally left the item unregistered). No bus is no error:
  // the indicator then waits for one as before.
  GDBusConnection* session_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  AppIndicator* indicator =
      app_indicator_new(config.id.c_str(), config.icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (session_bus != nullptr) g_object_unref(session_bus);
  if (indicator == nullptr) {
    gtk_widget_destroy(menu);
    g_object_unref(menu);
    return common::err("no se pudo crear el icono de la bandeja");
  }
  add_to_icon_search_path(config.icon_dir);
  app_indicator_set_icon_theme_path(indicator, config.icon_dir.c_str());
  app_indicator_set_icon_full(indicator, config.icon.c_str(), config.tooltip.c_str());
  app_indicator_set_title(indicator, config.tooltip.c_str());
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  if (auto it = items.find(config.activate_item); it != items.end()) {
    app_indicator_set_secondary_activate_target(indicator, it->second);
  }
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return std::unique_ptr<Tray>(
      std::make_unique<AppIndicatorTray>(indicator, menu, std::move(items), config.tooltip, config.icon));
}

}  // namespace shell
