#pragma once
// The notification-area icon and its menu.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qn::desktop_backend {

struct MenuItem {
  std::uint32_t id = 0;  // 0: a greyed text line
  std::string text;
  bool separator = false;
  bool checked = false;
  bool greyed = false;
};

enum class TrayEvent {
  activated,  // the person opened the icon's menu (click or keyboard)
  refresh,    // posted: the status changed
  recreated,  // the notification area restarted: add the icon again
  destroy,    // posted: remove the icon and end
};

// The icon's window, used only on the tray thread apart from post().
class TrayHost {
 public:
  virtual ~TrayHost() = default;
  // Creates the hidden window; false when it cannot be made.
  virtual bool create() = 0;
  virtual void add_icon(std::string_view tooltip) = 0;
  virtual void update_icon(std::string_view tooltip) = 0;
  virtual void remove_icon() = 0;
  // Waits for the next event of the window; nullopt when the loop must end.
  virtual std::optional<TrayEvent> next_event() = 0;
  // Shows the menu at the cursor; the chosen id or 0.
  virtual std::uint32_t show_menu(const std::vector<MenuItem>& items) = 0;
  // From any thread: queues an event for the tray thread.
  virtual void post(TrayEvent e) = 0;
  // Destroys the window (tray thread only).
  virtual void destroy() = 0;
};

// The notification area of the session.
class NotificationArea {
 public:
  virtual ~NotificationArea() = default;
  // The notification-area icon's host.
  virtual std::shared_ptr<TrayHost> tray_host() = 0;
};

}  // namespace qn::desktop_backend
