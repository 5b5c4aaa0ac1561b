#pragma once
// The screen and its top-level windows.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop_backend/common.hpp"

namespace qn::desktop_backend {

// The facts of one visible top-level window.
struct WindowFacts {
  std::string title;
  std::string class_name;            // the window class; empty for a menu
  std::string process_path;          // image path of the owning process; empty when unreadable
  std::optional<std::string> app_id;  // the packaged-app identity of the window, when it has one
  WindowId id = 0;
  Box rect;
  std::uint32_t process_id = 0;
  bool minimized = false;
  bool menu = false;  // a pop-up menu (or a drop-down list) that places itself
};

class Windows {
 public:
  virtual ~Windows() = default;
  // The virtual screen: every monitor's area.
  virtual Box virtual_screen() = 0;
  // Windows, top of the z-order first; facts only of visible windows.
  virtual std::vector<WindowId> windows() = 0;
  // Every window shown on the screen, top of the stacking order first: those
  // of windows() and the pop-ups no window manager handles (menus, tooltips,
  // notifications, any window that places itself), wherever they stand.
  // Whatever lies over a point or a window is one of these.
  virtual std::vector<WindowId> stacking() = 0;
  virtual std::optional<WindowFacts> window_facts(WindowId w) = 0;
  virtual std::optional<WindowId> foreground() = 0;
  // The top-level window that typed keys go to now (the holder of the
  // keyboard focus, which a program may take without the window manager);
  // nothing when keys go to no window.
  virtual std::optional<WindowId> keyboard_focus() = 0;
  virtual void restore(WindowId w) = 0;
  // Raises the window and gives it the keyboard focus (what the system allows).
  virtual void activate(WindowId w) = 0;
  virtual void post_close(WindowId w) = 0;
};

}  // namespace qn::desktop_backend
