#pragma once
// One connection to an X display, shared by the parts that speak X11 (the
// windows, the capture and the input): the display, its root window, the
// atoms of the window manager's hints and the property reads they all need.
// It brings Xlib's headers: only the X11 parts' sources include it.
#include <X11/Xlib.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/system/result.hpp>

namespace qn::desktop_backend {

struct X11Display {
  static boost::system::result<std::unique_ptr<X11Display>, std::string> open(const std::string& display_name);
  X11Display() = default;
  ~X11Display();
  X11Display(const X11Display&) = delete;
  X11Display& operator=(const X11Display&) = delete;

  Display* dpy = nullptr;
  Window root = 0;
  bool xtest = false;

  Atom net_client_list = 0, net_client_list_stacking = 0, net_active = 0, net_wm_pid = 0, net_wm_name = 0,
       utf8 = 0, net_wm_state = 0, net_wm_state_hidden = 0, wm_state = 0, net_supporting = 0, net_close = 0,
       wm_protocols = 0, wm_delete = 0, net_wm_type = 0, type_popup = 0, type_dropdown = 0, type_menu = 0,
       type_combo = 0;

  Atom atom(const char* n);
  void init_atoms();
  // A property as 32-bit items (longs on the client side).
  std::vector<unsigned long> prop32(Window w, Atom name, Atom type);
  std::optional<std::string> prop_text(Window w, Atom name, Atom type);
  // The window manager's check window, when one runs.
  bool has_wm();
  bool is_menu(Window w);
  // Root's children, bottom of the stacking order first.
  std::vector<Window> root_children();
  // The bytes of the desktop's settings (the _XSETTINGS_SETTINGS property of
  // the owner of this screen's _XSETTINGS_S<n> selection); empty when no
  // settings manager runs or its property is not there or too large.
  std::vector<unsigned char> xsettings();
};

// The X errors counted so far. Xlib's default error handler ends the
// process; a window that goes away between two calls is normal here, so
// errors are only counted.
int x11_error_count();

// Puts the counting handler back after another library in the process (GTK
// on the tray thread) set its own; errors on that library's connections
// still go to its handler.
void reclaim_x11_errors();

}  // namespace qn::desktop_backend
