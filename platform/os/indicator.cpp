/*
 * Shows a tray icon through libraries loaded at run time and collects the menu choices for the
 * caller to poll. desktop_session_missing goes first: it checks the environment, probes the
 * session bus, loads the libraries and initialises GTK, stopping at the first obstacle with a text
 * for the user. make_app_indicator relies on that work. From then on GTK signals append item ids
 * to a list, which take_chosen empties after running the pending events. MemoryIndicator keeps the
 * same state behind a mutex, with choose in place of a click.
 */
#include "platform/os/indicator.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstdlib>

#include <fmt/format.h>

#include "base/utf8.h"
#include "base/shared_library.h"

namespace korvel {
namespace {

// GTK and the indicator library are opened only where an icon can be shown: a headless
// server never maps them. GLib and GObject are linked (notifications use them too).
#define KORVEL_GTK_FUNCTIONS(X)                                                                      \
  X(gtk_init_check) X(gtk_menu_new) X(gtk_separator_menu_item_new) X(gtk_menu_item_new_with_label) \
  X(gtk_widget_set_sensitive) X(gtk_menu_shell_append) X(gtk_widget_show_all)
#define KORVEL_APPINDICATOR_FUNCTIONS(X)                                                    \
  X(app_indicator_new) X(app_indicator_set_icon_theme_path) X(app_indicator_set_menu) \
  X(app_indicator_set_title) X(app_indicator_set_status)

// Each function list is expanded twice, once into the slots and once into the symbols to look up,
// so the two stay in step. A GTK or indicator function called through lib_ has to be added to its
// list first.
struct TrayLibrary {
  KORVEL_GTK_FUNCTIONS(KORVEL_LIB_SLOT)
  KORVEL_APPINDICATOR_FUNCTIONS(KORVEL_LIB_SLOT)
  static Status load(TrayLibrary& t) {
    TRY(load_shared_library("GTK", {KORVEL_SONAME_GTK}, {KORVEL_GTK_FUNCTIONS(KORVEL_LIB_SYMBOL)}));
    return load_shared_library("ayatana-appindicator", {KORVEL_SONAME_APPINDICATOR},
                               {KORVEL_APPINDICATOR_FUNCTIONS(KORVEL_LIB_SYMBOL)});
  }
};

class AppIndicatorIcon final : public Indicator {
 public:
  AppIndicatorIcon(const TrayLibrary& lib, std::string_view id, const std::filesystem::path& icon_dir) : lib_(lib) {
    const std::string name(id);
    // The same string serves as the indicator's id and as its icon name, which is then looked up
    // in the theme path set next.
    indicator_ = lib_.app_indicator_new(name.c_str(), name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    lib_.app_indicator_set_icon_theme_path(indicator_, icon_dir.c_str());
  }

  void set_menu(const std::vector<IndicatorEntry>& entries) override {
    GtkWidget* menu = lib_.gtk_menu_new();
    for (const auto& e : entries) {
      GtkWidget* w = nullptr;
      switch (e.kind) {
        case IndicatorEntry::Kind::kSeparator:
          w = lib_.gtk_separator_menu_item_new();
          break;
        case IndicatorEntry::Kind::kLabel:
          w = lib_.gtk_menu_item_new_with_label(e.text.c_str());
          lib_.gtk_widget_set_sensitive(w, FALSE);
          break;
        case IndicatorEntry::Kind::kItem:
          w = lib_.gtk_menu_item_new_with_label(e.text.c_str());
          // The id is stored in the pointer value itself, so nothing is allocated or freed for it;
          // on_activate turns it back into a number.
          g_object_set_data(G_OBJECT(w), "korvel-id", GUINT_TO_POINTER(e.id));
          g_signal_connect(w, "activate", G_CALLBACK(&AppIndicatorIcon::on_activate), this);
          break;
      }
      lib_.gtk_menu_shell_append(reinterpret_cast<GtkMenuShell*>(menu), w);
    }
    // GTK widgets of this kind start hidden, so without this call the menu would have no visible
    // items.
    lib_.gtk_widget_show_all(menu);
    lib_.app_indicator_set_menu(indicator_, reinterpret_cast<GtkMenu*>(menu));
  }

  void set_title(std::string_view title) override {
    const std::string t(title);
    lib_.app_indicator_set_title(indicator_, t.c_str());
  }

  void set_active(bool active) override {
    lib_.app_indicator_set_status(indicator_, active ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
  }

  std::vector<uint32_t> take_chosen() override {
    // FALSE means do not wait: the loop runs what is pending and ends when nothing is left.
    // on_activate is called from inside it, which is why chosen_ is taken afterwards.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::vector<uint32_t> out;
    out.swap(chosen_);
    return out;
  }

 private:
  static void on_activate(GtkMenuItem* item, gpointer self) {
    static_cast<AppIndicatorIcon*>(self)->chosen_.push_back(
        GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(item), "korvel-id")));
  }

  const TrayLibrary& lib_;
  AppIndicator* indicator_ = nullptr;
  std::vector<uint32_t> chosen_;
};

}  // namespace

std::optional<std::string> desktop_session_missing() {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // A variable that is set but empty counts as missing; either display is enough to go on.
  if ((!display || !*display) && (!wayland || !*wayland)) {
    return std::string("нет графического сеанса (DISPLAY и WAYLAND_DISPLAY не заданы)");
  }
  // Without an address GLib would try to start a bus of its own; we only use one that runs.
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Without an explicit address, the usual socket "bus" in the runtime directory has to exist.
  if (!addr || !*addr) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    if (!runtime || !*runtime || !std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec)) {
      return std::string("сессионная шина D-Bus не найдена");
    }
  }
  // A connection of its own to the bus the environment names now: GLib's shared session
  // connection is made once per process and would answer for an address set since.
  GError* err = nullptr;
  // The two calls can share err, because the second runs only when the first returned an address
  // and so left err unset.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  GDBusConnection* bus = nullptr;
  if (address) {
    // The message bus flag makes GLib greet the bus while connecting, so a connection that comes
    // back shows a bus that answers and not just an open socket.
    const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    bus = g_dbus_connection_new_for_address_sync(address, flags, nullptr, nullptr, &err);
    g_free(address);
  }
  if (!bus) {
    // The message belongs to err, so its text is copied before err is freed.
    std::string why = err && err->message ? utf8_sanitize(err->message) : "неизвестная ошибка";
    if (err) g_error_free(err);
    return fmt::format("сессионная шина D-Bus не отвечает: {}", why);
  }
  // Only a probe: the unref below lets the connection go either way.
  (void)g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  auto lib = lazy_library<TrayLibrary>();
  if (!lib) return lib.error().long_text();
  // Unlike gtk_init, which ends the process when no display opens, this form reports the failure.
  if (!(*lib)->gtk_init_check(nullptr, nullptr)) {
    // When DISPLAY is unset or empty, the first check has already made sure that wayland is not
    // null, so formatting it is valid.
    return fmt::format("нет доступа к графическому сеансу {}", display && *display ? display : wayland);
  }
  return std::nullopt;
}

std::unique_ptr<Indicator> make_app_indicator(std::string_view id, const std::filesystem::path& icon_dir) {
  // The outer dereference takes the loaded result for granted, which holds once
  // desktop_session_missing has loaded the library.
  return std::make_unique<AppIndicatorIcon>(**lazy_library<TrayLibrary>(), id, icon_dir);
}

void MemoryIndicator::set_menu(const std::vector<IndicatorEntry>& entries) {
  std::lock_guard lock(mu_);
  menu_ = entries;
}

void MemoryIndicator::set_title(std::string_view title) {
  std::lock_guard lock(mu_);
  title_ = std::string(title);
}

void MemoryIndicator::set_active(bool active) {
  std::lock_guard lock(mu_);
  active_ = active;
}

std::vector<uint32_t> MemoryIndicator::take_chosen() {
  std::lock_guard lock(mu_);
  std::vector<uint32_t> out;
  // The swap empties the list as it hands it over: after choose(3) twice, one call gives 3, 3 and
  // the next gives nothing.
  out.swap(chosen_);
  return out;
}

// The id is not compared with the menu, so a test can also report one that no entry has.
void MemoryIndicator::choose(uint32_t id) {
  std::lock_guard lock(mu_);
  chosen_.push_back(id);
}

// Returns a copy made under the lock, which stays valid when another thread replaces the menu.
std::vector<IndicatorEntry> MemoryIndicator::menu() const {
  std::lock_guard lock(mu_);
  return menu_;
}

std::string MemoryIndicator::title() const {
  std::lock_guard lock(mu_);
  return title_;
}

bool MemoryIndicator::active() const {
  std::lock_guard lock(mu_);
  return active_;
}

}  // namespace korvel
