#pragma once
// The notification-area icon: its thread, tooltip and menu, and the state it
// shares with the request thread (status text, paused and paired flags, the
// published icon and whether it came up).
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "worker/context.hpp"

namespace qn::worker::tray {

inline constexpr std::uint32_t kPauseItem = 1001;
inline constexpr std::uint32_t kStopSharingItem = 1002;
inline constexpr std::string_view kStopSharingLine = "quarnel-agent: stop sharing this desktop\n";

// "Quarnel journeys: {status}" plus " (paused)" while paused.
std::string tooltip_text(TrayShared& s);
// The tooltip as the icon shows it: cut after 127 UTF-16 code units.
std::string tooltip_cut(std::string_view text);
std::vector<backend::MenuItem> menu_items(TrayShared& s);

// Whether the icon is up; nullopt while the tray thread has not said.
std::optional<bool> icon_up(TrayShared& s);

// Replaces the status and, once the icon is up, asks the tray thread to show it.
void set_status(TrayShared& s, std::string text);

// The tray thread. The request thread never touches the icon itself: at the
// end it asks the tray thread to take it down and waits for that thread.
// Without an icon the thread writes one log line saying why and ends.
class Tray {
 public:
  Tray(std::shared_ptr<TrayShared> shared, std::shared_ptr<backend::TrayHost> host,
       std::function<void(std::string_view)> err_line);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;
  // Starts the thread and waits (up to `wait`) until it knows whether the
  // icon is up.
  void start(std::chrono::milliseconds wait = std::chrono::seconds(10));
  // Takes the icon out of the shared slot and has its own thread end it.
  void stop();

 private:
  void run();
  void show();
  void choose(std::uint32_t item);

  std::shared_ptr<TrayShared> shared_;
  std::shared_ptr<backend::TrayHost> host_;
  std::function<void(std::string_view)> err_line_;
  std::thread thread_;
};

}  // namespace qn::worker::tray
