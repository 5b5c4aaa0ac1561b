#include "desktop_backend/tray_sni.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "desktop_backend/x11_display.hpp"  // Xlib's headers last: their macros reach no other header

namespace qn::desktop_backend {

namespace {

std::string error_text(GError* e) {
  std::string text = e != nullptr && e->message != nullptr ? e->message : "no answer";
  if (e != nullptr) g_error_free(e);
  return text;
}

// How long the session bus has to say whether the watcher is there. The
// bus answers at once, but on a heavily loaded machine the answer may take
// seconds to reach the worker; an icon given up on for that would be gone
// for the worker's whole life. The wait holds only the tray's own thread.
constexpr gint kBusAnswerLimitMs = 120 * 1000;

// Whether someone on the session bus owns the watcher's name; the reason
// when there is no icon to be had.
Result<void, std::string> watcher_answers() {
  GError* e = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
  if (bus == nullptr) return fmt::format("the session bus cannot be reached ({})", error_text(e));
  GVariant* owned = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", kStatusNotifierWatcher), G_VARIANT_TYPE("(b)"),
                                                G_DBUS_CALL_FLAGS_NONE, kBusAnswerLimitMs, nullptr, &e);
  g_object_unref(bus);
  if (owned == nullptr) return fmt::format("the session bus does not answer ({})", error_text(e));
  gboolean has = FALSE;
  g_variant_get(owned, "(b)", &has);
  g_variant_unref(owned);
  if (has == FALSE) {
    return fmt::format("nothing on the session bus shows tray icons ({} is not there)", kStatusNotifierWatcher);
  }
  return {};
}

// The variables of this process's environment as given while it lives
// (nullptr: not set), as they were once it goes: what the worker starts later
// inherits its own environment.
class EnvironmentFor {
 public:
  EnvironmentFor(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const auto& [name, value] : vars) {
      const char* before = std::getenv(name);
      saved_.emplace_back(name, before != nullptr ? std::optional<std::string>(before) : std::nullopt);
      if (value != nullptr) {
        ::setenv(name, value, 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  ~EnvironmentFor() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  EnvironmentFor(const EnvironmentFor&) = delete;
  EnvironmentFor& operator=(const EnvironmentFor&) = delete;

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// GTK's own reading of its settings' "gtk-modules".
GObjectGetPropertyFunc g_settings_get_property = nullptr;

// The settings' module list as the worker's GTK reads it: empty, whatever the
// display's settings manager (Gtk/Modules) or a settings.ini names.
void settings_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
  if (std::strcmp(g_param_spec_get_name(pspec), "gtk-modules") == 0) {
    g_value_set_string(value, nullptr);
    return;
  }
  g_settings_get_property(object, id, value, pspec);
}

// GTK once per process, without its bridge to the accessibility bus (the
// worker reads other apps' trees and must not offer its own menu as one) and
// without modules: GTK loads the libraries that GTK_MODULES and GTK3_MODULES
// name as it starts, and those of its settings' "gtk-modules" (set by the
// desktop's settings manager or its user's settings.ini) whenever a screen's
// settings are made or change. Whatever the desktop names would run in the
// worker, which types the journeys' secrets.
bool gtk_ready() {
  static bool ready = false;
  if (ready) return true;
  {
    const EnvironmentFor env({{"NO_AT_BRIDGE", "1"}, {"GTK_MODULES", nullptr}, {"GTK3_MODULES", nullptr}});
    // The settings read no module list; the class stays referenced for good.
    auto* settings = G_OBJECT_CLASS(g_type_class_ref(GTK_TYPE_SETTINGS));
    if (settings->get_property != settings_property) {
      g_settings_get_property = settings->get_property;
      settings->get_property = settings_property;
    }
    // The display is opened through GDK before GTK starts: GTK's loader of
    // modules, which would read the display's Gtk/Modules on its opening
    // without asking the settings, never sees it open.
    ready = gdk_init_check(nullptr, nullptr) != FALSE && gtk_init_check(nullptr, nullptr) != FALSE;
  }
  reclaim_x11_errors();
  return ready;
}

class SniTrayHost : public TrayHost {
 public:
  ~SniTrayHost() override = default;

  Result<void, std::string> create(std::string_view tooltip, const std::vector<MenuItem>& menu) override {
    if (auto w = watcher_answers(); !w) return w.error();
    if (!gtk_ready()) return std::string("GTK cannot open this desktop's display");
    indicator_ = app_indicator_new("quarnel-agent-desktop-worker", "application-x-executable",
                                   APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);
    fill(menu);
    app_indicator_set_title(indicator_, std::string(tooltip).c_str());
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return {};
  }

  void update(std::string_view tooltip, const std::vector<MenuItem>& menu) override {
    if (indicator_ == nullptr) return;
    app_indicator_set_title(indicator_, std::string(tooltip).c_str());
    if (same_shape(menu)) {
      // In place, so the ids the panel knows stay valid.
      updating_ = true;
      for (std::size_t i = 0; i < menu.size(); ++i) set(widgets_[i], menu[i]);
      updating_ = false;
    } else {
      fill(menu);
    }
  }

  std::optional<TrayEvent> next_event() override {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (!queue_.empty()) {
          const TrayEvent e = queue_.front();
          queue_.pop_front();
          return e;
        }
      }
      g_main_context_iteration(nullptr, TRUE);
    }
  }

  void post(TrayEvent e) override {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(e);
    }
    g_main_context_wakeup(nullptr);
  }

  void destroy() override {
    if (indicator_ != nullptr) {
      app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(indicator_);
      indicator_ = nullptr;
    }
    if (menu_ != nullptr) {
      gtk_widget_destroy(menu_);
      g_object_unref(menu_);
      menu_ = nullptr;
    }
    widgets_.clear();
    // What the indicator sent on its way out leaves before the thread ends.
    for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus != nullptr) {
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
  }

 private:
  struct Choice {
    SniTrayHost* host;
    std::uint32_t id;
  };

  static void activated(GtkMenuItem*, gpointer data) {
    auto* c = static_cast<Choice*>(data);
    if (c->host->updating_) return;
    std::lock_guard lock(c->host->mu_);
    c->host->queue_.push_back(TrayEvent::chosen(c->id));
  }

  bool same_shape(const std::vector<MenuItem>& menu) const {
    if (menu.size() != shape_.size()) return false;
    for (std::size_t i = 0; i < menu.size(); ++i) {
      const auto& a = menu[i];
      const auto& b = shape_[i];
      if (a.id != b.id || a.separator != b.separator || a.checkable != b.checkable) return false;
    }
    return true;
  }

  static void set(GtkWidget* w, const MenuItem& item) {
    if (item.separator) return;
    gtk_menu_item_set_label(GTK_MENU_ITEM(w), item.text.c_str());
    gtk_widget_set_sensitive(w, item.greyed ? FALSE : TRUE);
    if (item.checkable) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), item.checked ? TRUE : FALSE);
  }

  void fill(const std::vector<MenuItem>& menu) {
    for (GtkWidget* w : widgets_) gtk_widget_destroy(w);
    widgets_.clear();
    updating_ = true;
    for (const auto& item : menu) {
      GtkWidget* w = item.separator   ? gtk_separator_menu_item_new()
                     : item.checkable ? gtk_check_menu_item_new_with_label(item.text.c_str())
                                      : gtk_menu_item_new_with_label(item.text.c_str());
      set(w, item);
      if (!item.separator && item.id != 0) {
        g_signal_connect_data(w, "activate", G_CALLBACK(activated), new Choice{this, item.id},
                              [](gpointer data, GClosure*) { delete static_cast<Choice*>(data); },
                              static_cast<GConnectFlags>(0));
      }
      gtk_widget_show(w);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), w);
      widgets_.push_back(w);
    }
    updating_ = false;
    shape_ = menu;
  }

  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::vector<GtkWidget*> widgets_;
  std::vector<MenuItem> shape_;
  bool updating_ = false;  // set while the menu is written, so its own signals are not choices
  std::mutex mu_;
  std::deque<TrayEvent> queue_;
};

}  // namespace

std::shared_ptr<TrayHost> StatusNotifierArea::tray_host() { return std::make_shared<SniTrayHost>(); }

}  // namespace qn::desktop_backend
