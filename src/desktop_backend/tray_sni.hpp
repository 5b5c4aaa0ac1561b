#pragma once
// The icon as a StatusNotifierItem on the session bus, with its menu exported
// over com.canonical.dbusmenu (libayatana-appindicator). The desktop's panel
// shows it: KDE, XFCE, Cinnamon and MATE through their plug-ins, GNOME with
// its AppIndicator extension. GTK runs on the tray thread alone, which owns
// the process's default main context.
#include "desktop_backend/tray.hpp"

namespace qn::desktop_backend {

// The bus name of the panel's registry of items; nobody owns it on a desktop
// that shows no such icons.
inline constexpr const char* kStatusNotifierWatcher = "org.kde.StatusNotifierWatcher";

class StatusNotifierArea : public NotificationArea {
 public:
  std::shared_ptr<TrayHost> tray_host() override;
};

}  // namespace qn::desktop_backend
