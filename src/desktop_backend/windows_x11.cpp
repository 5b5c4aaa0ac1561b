/*
 * Answers what windows an X display has, how they stack and which one has the input, and sends the
 * requests that raise, restore or close them. Nothing is cached: each call asks the server again
 * through the shared X11Display. The main fork is has_wm(): under a window manager the clients
 * come from the root's EWMH properties, otherwise the root's children are the windows. Xlib and
 * those lists give the bottom window first, so the results are built by walking backwards. A
 * window may vanish between two calls, so a failed query skips it or ends in an empty answer.
 */
#include "desktop_backend/windows_x11.hpp"

#include "desktop_backend/x11_display.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <fmt/format.h>

#include <map>

namespace qn::desktop_backend {

namespace {

// Latin-1 bytes are the code points U+0000 to U+00FF, so one from 0x80 up takes two bytes in
// UTF-8: 0xE9 becomes 0xC3 0xA9. `s` must end in a zero byte.
std::string latin1_to_utf8(const char* s) {
  std::string out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p) {
    if (*p < 0x80) {
      out += static_cast<char>(*p);
    } else {
      out += static_cast<char>(0xC0 | (*p >> 6));
      out += static_cast<char>(0x80 | (*p & 0x3F));
    }
  }
  return out;
}

// The number is what the client itself wrote on its window; a missing property and a 0 both count
// as unknown.
std::optional<std::uint32_t> pid_of(X11Display& x, Window w) {
  auto v = x.prop32(w, x.net_wm_pid, XA_CARDINAL);
  if (v.empty() || v[0] == 0) return std::nullopt;
  return static_cast<std::uint32_t>(v[0]);
}

// Either sign is enough: IconicState as the first item of WM_STATE, or the hidden atom among the
// _NET_WM_STATE items. WM_STATE serves as its own property type, hence the atom passed twice.
bool iconic(X11Display& x, Window w) {
  auto v = x.prop32(w, x.wm_state, x.wm_state);
  if (!v.empty() && v[0] == IconicState) return true;
  for (unsigned long s : x.prop32(w, x.net_wm_state, XA_ATOM)) {
    if (s == x.net_wm_state_hidden) return true;
  }
  return false;
}

// The UTF-8 _NET_WM_NAME wins; WM_NAME is the fallback, read as Latin-1 unless its encoding says
// UTF8_STRING. A window with neither has an empty title.
std::string title(X11Display& x, Window w) {
  if (auto t = x.prop_text(w, x.net_wm_name, x.utf8)) return *t;
  XTextProperty tp{};
  std::string out;
  if (XGetWMName(x.dpy, w, &tp) != 0 && tp.value != nullptr) {
    out = tp.encoding == x.utf8 ? std::string(reinterpret_cast<const char*>(tp.value), tp.nitems)
                                : latin1_to_utf8(reinterpret_cast<const char*>(tp.value));
  }
  if (tp.value != nullptr) XFree(tp.value);
  return out;
}

// The child of the root that holds `w` (its frame under a window manager;
// `w` itself when it is one); 0 when the window is gone.
Window top_level_of(X11Display& x, Window w) {
  // Other clients can reparent windows between the queries, so the climb is bounded: after 64
  // levels it gives up with 0, as for a window that is gone.
  for (int guard = 0; guard < 64 && w != 0; ++guard) {
    Window r = 0, parent = 0, *kids = nullptr;
    unsigned int n = 0;
    if (XQueryTree(x.dpy, w, &r, &parent, &kids, &n) == 0) return 0;
    if (kids != nullptr) XFree(kids);
    if (parent == r || parent == 0) return w;
    w = parent;
  }
  return 0;
}

// Sent to the root with the substructure masks, as EWMH asks, so that the window manager receives
// it while `w` only names the window meant. Format 32 items are longs on the client side.
void client_message(X11Display& x, Window w, Atom type, long a0, long a1 = 0, long a2 = 0) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = type;
  e.xclient.format = 32;
  e.xclient.data.l[0] = a0;
  e.xclient.data.l[1] = a1;
  e.xclient.data.l[2] = a2;
  XSendEvent(x.dpy, x.root, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
}

void activate_window(X11Display& x, WindowId id, bool map_first) {
  const Window w = static_cast<Window>(id);
  if (map_first) XMapWindow(x.dpy, w);
  XRaiseWindow(x.dpy, w);
  if (x.has_wm()) {
    // The items after the source are the time of the request and the requestor's own active
    // window, 0 for none.
    client_message(x, w, x.net_active, 2 /* a pager: the person asked */, CurrentTime, 0);
  } else {
    XSync(x.dpy, False);
    XWindowAttributes a{};
    // Setting the focus to a window that is not viewable is a BadMatch error, so the state is read
    // after the map and raise requests have been handled.
    if (XGetWindowAttributes(x.dpy, w, &a) != 0 && a.map_state == IsViewable) {
      XSetInputFocus(x.dpy, w, RevertToParent, CurrentTime);
    }
  }
  XSync(x.dpy, False);
}

}  // namespace

Box X11Windows::virtual_screen() {
  const int s = DefaultScreen(x_.dpy);
  return Box{0, 0, DisplayWidth(x_.dpy, s), DisplayHeight(x_.dpy, s)};
}

std::vector<WindowId> X11Windows::windows() {
  std::vector<WindowId> top_first;
  std::vector<Window> menus;
  const bool wm = x_.has_wm();
  std::vector<Window> managed;
  if (wm) {
    // The stacking list runs bottom to top. The fallback is in mapping order, oldest first, so
    // with it the reversed result is newest first rather than a true stacking order.
    auto list = x_.prop32(x_.root, x_.net_client_list_stacking, XA_WINDOW);
    if (list.empty()) list = x_.prop32(x_.root, x_.net_client_list, XA_WINDOW);
    for (auto w : list) managed.push_back(static_cast<Window>(w));
  }
  for (Window w : x_.root_children()) {
    XWindowAttributes a{};
    if (XGetWindowAttributes(x_.dpy, w, &a) == 0) continue;
    // Override-redirect windows bypass the window manager and are in none of its lists; of these,
    // shown menus are taken and the rest (tooltips, for example) are left out.
    if (a.override_redirect) {
      if (a.map_state == IsViewable && x_.is_menu(w)) menus.push_back(w);
      continue;
    }
    if (!wm && a.c_class == InputOutput) managed.push_back(w);
  }
  // Menus go in before the managed windows, whatever the tree says.
  for (auto it = menus.rbegin(); it != menus.rend(); ++it) top_first.push_back(*it);
  for (auto it = managed.rbegin(); it != managed.rend(); ++it) top_first.push_back(*it);
  return top_first;
}

std::vector<WindowId> X11Windows::stacking() {
  // The root's children are the true stacking order; under a window manager
  // a managed window stands there as its frame, and is told by its client.
  std::map<Window, Window> client_of_frame;
  const bool wm = x_.has_wm();
  if (wm) {
    for (unsigned long c : x_.prop32(x_.root, x_.net_client_list, XA_WINDOW)) {
      const Window client = static_cast<Window>(c);
      // Keyed by the frame so that the walk below can look up a root child directly; a client that
      // has gone gives 0 and is left out.
      if (const Window top = top_level_of(x_, client); top != 0) client_of_frame[top] = client;
    }
  }
  std::vector<WindowId> top_first;
  const std::vector<Window> kids = x_.root_children();
  for (auto it = kids.rbegin(); it != kids.rend(); ++it) {
    XWindowAttributes a{};
    if (XGetWindowAttributes(x_.dpy, *it, &a) == 0) continue;
    // A window that is not shown, or only takes input, covers nothing.
    if (a.map_state != IsViewable || a.c_class == InputOnly) continue;
    if (a.override_redirect || !wm) {
      top_first.push_back(static_cast<WindowId>(*it));
      continue;
    }
    // A root child that holds no listed client is skipped, since there is no client to report for
    // it.
    if (auto c = client_of_frame.find(*it); c != client_of_frame.end()) top_first.push_back(static_cast<WindowId>(c->second));
  }
  return top_first;
}

std::optional<WindowFacts> X11Windows::window_facts(WindowId id) {
  const Window w = static_cast<Window>(id);
  XWindowAttributes a{};
  if (XGetWindowAttributes(x_.dpy, w, &a) == 0) return std::nullopt;
  const bool minimized = iconic(x_, w);
  // An unmapped window still has facts while it is minimized; one that is merely withdrawn is
  // treated as absent.
  if (a.map_state != IsViewable && !minimized) return std::nullopt;
  WindowFacts f;
  f.id = id;
  f.title = title(x_, w);
  f.menu = a.override_redirect && x_.is_menu(w);
  if (!f.menu) {
    XClassHint hint{};
    if (XGetClassHint(x_.dpy, w, &hint) != 0) {
      if (hint.res_class != nullptr) f.class_name = hint.res_class;
    }
    // Xlib allocates the two strings separately, and the caller frees each.
    if (hint.res_name != nullptr) XFree(hint.res_name);
    if (hint.res_class != nullptr) XFree(hint.res_class);
  }
  if (auto pid = pid_of(x_, w)) {
    f.process_id = *pid;
    char buf[4096];
    const std::string link = fmt::format("/proc/{}/exe", *pid);
    // readlink writes no terminating zero, so the path is taken by its length; on failure, such as
    // a process that has ended, it stays empty.
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    if (n > 0) f.process_path.assign(buf, static_cast<std::size_t>(n));
  }
  int x = 0, y = 0;
  Window child = 0;
  // The attributes give a position relative to the parent, which may be a frame, so the window's
  // own origin is translated to root coordinates.
  XTranslateCoordinates(x_.dpy, w, x_.root, 0, 0, &x, &y, &child);
  f.rect = Box{x, y, a.width, a.height};
  f.minimized = minimized;
  return f;
}

std::optional<WindowId> X11Windows::foreground() {
  // An open pop-up menu has the input (the app grabbed it).
  for (Window w : x_.root_children()) {
    XWindowAttributes a{};
    if (XGetWindowAttributes(x_.dpy, w, &a) != 0 && a.override_redirect && a.map_state == IsViewable && x_.is_menu(w)) {
      return static_cast<WindowId>(w);
    }
  }
  if (x_.has_wm()) {
    auto v = x_.prop32(x_.root, x_.net_active, XA_WINDOW);
    if (v.empty() || v[0] == 0) return std::nullopt;
    return static_cast<WindowId>(v[0]);
  }
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(x_.dpy, &focus, &revert);
  // None and PointerRoot are special values, not windows, and must not reach XQueryTree.
  if (focus == None || focus == PointerRoot || focus == x_.root) return std::nullopt;
  // Up to the child of the root.
  for (int guard = 0; guard < 64; ++guard) {
    Window r = 0, parent = 0, *kids = nullptr;
    unsigned int n = 0;
    if (XQueryTree(x_.dpy, focus, &r, &parent, &kids, &n) == 0) return std::nullopt;
    if (kids != nullptr) XFree(kids);
    if (parent == x_.root || parent == 0) return static_cast<WindowId>(focus);
    focus = parent;
  }
  return std::nullopt;
}

std::optional<WindowId> X11Windows::keyboard_focus() {
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(x_.dpy, &focus, &revert);
  if (focus == None) return std::nullopt;
  if (focus == PointerRoot || focus == x_.root) {
    // Keys go to the window under the pointer.
    Window r = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    if (XQueryPointer(x_.dpy, x_.root, &r, &child, &rx, &ry, &wx, &wy, &mask) == 0 || child == None) return std::nullopt;
    focus = child;
  }
  const Window top = top_level_of(x_, focus);
  if (top == 0) return std::nullopt;
  XWindowAttributes a{};
  // An override-redirect window has no client behind it, so it stands for itself even under a
  // window manager.
  if (!x_.has_wm() || (XGetWindowAttributes(x_.dpy, top, &a) != 0 && a.override_redirect)) {
    return static_cast<WindowId>(top);
  }
  // Under a window manager: the managed window (the one with WM_STATE) on
  // the way up from the focus, else the one the focused frame holds.
  for (Window w = focus; w != 0 && w != x_.root;) {
    if (!x_.prop32(w, x_.wm_state, x_.wm_state).empty()) return static_cast<WindowId>(w);
    if (w == top) break;
    Window r = 0, parent = 0, *kids = nullptr;
    unsigned int n = 0;
    if (XQueryTree(x_.dpy, w, &r, &parent, &kids, &n) == 0) break;
    if (kids != nullptr) XFree(kids);
    w = parent;
  }
  // Reached when the focus sits on the frame or beside the client: the client sharing the same
  // top-level window is the answer.
  for (unsigned long c : x_.prop32(x_.root, x_.net_client_list, XA_WINDOW)) {
    if (top_level_of(x_, static_cast<Window>(c)) == top) return static_cast<WindowId>(c);
  }
  return static_cast<WindowId>(top);
}

// Mapping is how a client asks for its minimized window back, so restore maps first and activate
// does not.
void X11Windows::restore(WindowId w) { activate_window(x_, w, true); }
void X11Windows::activate(WindowId w) { activate_window(x_, w, false); }

// A polite request, with no wait for the window to go. Clients that list WM_DELETE_WINDOW are
// asked directly, others through the window manager; with neither, nothing is sent.
void X11Windows::post_close(WindowId id) {
  const Window w = static_cast<Window>(id);
  Atom* protocols = nullptr;
  int n = 0;
  bool deletes = false;
  if (XGetWMProtocols(x_.dpy, w, &protocols, &n) != 0) {
    for (int i = 0; i < n; ++i) deletes = deletes || protocols[i] == x_.wm_delete;
  }
  if (protocols != nullptr) XFree(protocols);
  if (deletes) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = x_.wm_protocols;
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(x_.wm_delete);
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(x_.dpy, w, False, NoEventMask, &e);
  } else if (x_.has_wm()) {
    // Here the time comes first and the source second, the reverse of the activation message.
    client_message(x_, w, x_.net_close, CurrentTime, 2);
  }
  XSync(x_.dpy, False);
}

}  // namespace qn::desktop_backend
