#pragma once
// The notification-area icon and its menu.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace qn::desktop_backend {

struct MenuItem {
  std::uint32_t id = 0;  // 0: a greyed text line
  std::string text;
  bool separator = false;
  bool checked = false;
  bool greyed = false;
  // A check item: shows `checked` as a check mark (off or on).
  bool checkable = false;
};

struct TrayEvent {
  enum class Kind : std::uint8_t {
    chosen,   // the person chose the menu item `item`
    refresh,  // posted: the status changed
    destroy,  // posted: remove the icon and end
  };
  Kind kind = Kind::refresh;
  std::uint32_t item = 0;

  static TrayEvent chosen(std::uint32_t id) { return TrayEvent{Kind::chosen, id}; }
  static TrayEvent refresh() { return TrayEvent{Kind::refresh, 0}; }
  static TrayEvent destroy() { return TrayEvent{Kind::destroy, 0}; }
  friend bool operator==(const TrayEvent&, const TrayEvent&) = default;
};

// The icon with its menu, which the desktop's notification area shows and
// opens itself: the menu is handed over up front and whenever it changes,
// and the items the person chooses come back as events. Used only on the
// tray thread apart from post().
class TrayHost {
 public:
  virtual ~TrayHost() = default;
  // Puts the icon up with its tooltip and menu; the reason when this desktop
  // shows no icon.
  virtual Result<void, std::string> create(std::string_view tooltip, const std::vector<MenuItem>& menu) = 0;
  // Shows a new tooltip and menu.
  virtual void update(std::string_view tooltip, const std::vector<MenuItem>& menu) = 0;
  // Waits for the next event; nullopt when the loop must end.
  virtual std::optional<TrayEvent> next_event() = 0;
  // From any thread: queues an event for the tray thread.
  virtual void post(TrayEvent e) = 0;
  // Takes the icon down and releases what create() made.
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
