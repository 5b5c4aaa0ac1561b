#pragma once
// The windows of an X display: the EWMH properties when a window manager
// keeps them (client list, active window, close and activate requests), the
// plain window tree otherwise.
#include "desktop_backend/windows.hpp"

namespace qn::desktop_backend {

struct X11Display;

class X11Windows : public Windows {
 public:
  explicit X11Windows(X11Display& x) : x_(x) {}
  Box virtual_screen() override;
  // Managed windows (and pop-up menus), top of the stacking order first.
  std::vector<WindowId> windows() override;
  // The root's shown children, top first: override-redirect windows as they
  // are, a managed window as its client.
  std::vector<WindowId> stacking() override;
  std::optional<WindowFacts> window_facts(WindowId w) override;
  std::optional<WindowId> foreground() override;
  // The X input focus as a top-level window (under a window manager, the
  // client it belongs to); the window under the pointer while the focus
  // follows the pointer.
  std::optional<WindowId> keyboard_focus() override;
  void restore(WindowId w) override;
  void activate(WindowId w) override;
  void post_close(WindowId w) override;

 private:
  X11Display& x_;
};

}  // namespace qn::desktop_backend
