#pragma once
// A session without a notification area that works everywhere (Linux): the
// icon's window cannot be made, so the worker runs without a tray.
#include "desktop_backend/tray.hpp"

namespace qn::desktop_backend {

class NoTray : public TrayHost {
 public:
  bool create() override { return false; }
  void add_icon(std::string_view) override {}
  void update_icon(std::string_view) override {}
  void remove_icon() override {}
  std::optional<TrayEvent> next_event() override { return std::nullopt; }
  std::uint32_t show_menu(const std::vector<MenuItem>&) override { return 0; }
  void post(TrayEvent) override {}
  void destroy() override {}
};

class NoNotificationArea : public NotificationArea {
 public:
  std::shared_ptr<TrayHost> tray_host() override { return std::make_shared<NoTray>(); }
};

}  // namespace qn::desktop_backend
