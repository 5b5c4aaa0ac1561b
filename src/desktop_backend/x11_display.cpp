// The connection to an X display and the property reads of the X11 parts.
#include "desktop_backend/x11_display.hpp"

#include <X11/Xatom.h>
#include <X11/extensions/XTest.h>

#include <mutex>
#include <set>

#include <fmt/format.h>

namespace qn::desktop_backend {

namespace {

std::mutex g_error_mu;
int g_errors = 0;
std::set<Display*> g_displays;       // the connections opened here
XErrorHandler g_other = nullptr;     // the handler of another library's connections
int count_error(Display* d, XErrorEvent* e) {
  XErrorHandler other = nullptr;
  {
    std::lock_guard lock(g_error_mu);
    if (g_other == nullptr || g_displays.contains(d)) {
      ++g_errors;
      return 0;
    }
    other = g_other;
  }
  return other(d, e);
}

}  // namespace

void reclaim_x11_errors() {
  const XErrorHandler before = XSetErrorHandler(count_error);
  if (before != nullptr && before != count_error) {
    std::lock_guard lock(g_error_mu);
    g_other = before;
  }
}

int x11_error_count() {
  std::lock_guard lock(g_error_mu);
  return g_errors;
}

boost::system::result<std::unique_ptr<X11Display>, std::string> X11Display::open(const std::string& display_name) {
  XInitThreads();
  XSetErrorHandler(count_error);
  auto x = std::make_unique<X11Display>();
  x->dpy = XOpenDisplay(display_name.c_str());
  if (x->dpy == nullptr) return fmt::format("cannot open the X display {}", display_name);
  {
    std::lock_guard lock(g_error_mu);
    g_displays.insert(x->dpy);
  }
  x->root = DefaultRootWindow(x->dpy);
  int ev = 0, err = 0, major = 0, minor = 0;
  x->xtest = XTestQueryExtension(x->dpy, &ev, &err, &major, &minor) != 0;
  // Another client of the session may grab the server and hold it: the
  // server then serves that client alone, and every call of ours would wait
  // for the grab's end, far past the bounds of the worker's waits. XTest
  // lets a client be served through other clients' grabs.
  if (x->xtest) XTestGrabControl(x->dpy, True);
  x->init_atoms();
  return x;
}

X11Display::~X11Display() {
  if (dpy == nullptr) return;
  XCloseDisplay(dpy);
  std::lock_guard lock(g_error_mu);
  g_displays.erase(dpy);
}

Atom X11Display::atom(const char* n) { return XInternAtom(dpy, n, False); }

void X11Display::init_atoms() {
  net_client_list = atom("_NET_CLIENT_LIST");
  net_client_list_stacking = atom("_NET_CLIENT_LIST_STACKING");
  net_active = atom("_NET_ACTIVE_WINDOW");
  net_wm_pid = atom("_NET_WM_PID");
  net_wm_name = atom("_NET_WM_NAME");
  utf8 = atom("UTF8_STRING");
  net_wm_state = atom("_NET_WM_STATE");
  net_wm_state_hidden = atom("_NET_WM_STATE_HIDDEN");
  wm_state = atom("WM_STATE");
  net_supporting = atom("_NET_SUPPORTING_WM_CHECK");
  net_close = atom("_NET_CLOSE_WINDOW");
  wm_protocols = atom("WM_PROTOCOLS");
  wm_delete = atom("WM_DELETE_WINDOW");
  net_wm_type = atom("_NET_WM_WINDOW_TYPE");
  type_popup = atom("_NET_WM_WINDOW_TYPE_POPUP_MENU");
  type_dropdown = atom("_NET_WM_WINDOW_TYPE_DROPDOWN_MENU");
  type_menu = atom("_NET_WM_WINDOW_TYPE_MENU");
  type_combo = atom("_NET_WM_WINDOW_TYPE_COMBO");
}

std::vector<unsigned long> X11Display::prop32(Window w, Atom name, Atom type) {
  Atom actual = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  if (XGetWindowProperty(dpy, w, name, 0, 1 << 16, False, type, &actual, &format, &n, &after, &data) == Success &&
      data != nullptr) {
    if (format == 32) {
      const auto* v = reinterpret_cast<const unsigned long*>(data);
      out.assign(v, v + n);
    }
  }
  if (data != nullptr) XFree(data);
  return out;
}

std::optional<std::string> X11Display::prop_text(Window w, Atom name, Atom type) {
  Atom actual = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<std::string> out;
  if (XGetWindowProperty(dpy, w, name, 0, 1 << 16, False, type, &actual, &format, &n, &after, &data) == Success &&
      data != nullptr && format == 8) {
    out = std::string(reinterpret_cast<const char*>(data), n);
  }
  if (data != nullptr) XFree(data);
  return out;
}

bool X11Display::has_wm() {
  auto v = prop32(root, net_supporting, XA_WINDOW);
  if (v.empty() || v[0] == 0) return false;
  auto self = prop32(static_cast<Window>(v[0]), net_supporting, XA_WINDOW);
  return !self.empty() && self[0] == v[0];
}

bool X11Display::is_menu(Window w) {
  for (unsigned long t : prop32(w, net_wm_type, XA_ATOM)) {
    if (t == type_popup || t == type_dropdown || t == type_menu || t == type_combo) return true;
  }
  return false;
}

std::vector<Window> X11Display::root_children() {
  Window r = 0, parent = 0, *kids = nullptr;
  unsigned int n = 0;
  std::vector<Window> out;
  if (XQueryTree(dpy, root, &r, &parent, &kids, &n) != 0 && kids != nullptr) out.assign(kids, kids + n);
  if (kids != nullptr) XFree(kids);
  return out;
}

std::vector<unsigned char> X11Display::xsettings() {
  const std::string selection = fmt::format("_XSETTINGS_S{}", DefaultScreen(dpy));
  const Window owner = XGetSelectionOwner(dpy, atom(selection.c_str()));
  if (owner == None) return {};
  const Atom settings = atom("_XSETTINGS_SETTINGS");
  Atom actual = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned char> out;
  // The owner may go between the two calls: the read then fails (the error is counted) and gives nothing.
  // A property larger than the limit is not taken in part: a cut one would not parse anyway.
  constexpr long kMaxWords = 1L << 16;
  if (XGetWindowProperty(dpy, owner, settings, 0, kMaxWords, False, settings, &actual, &format, &n, &after, &data) ==
          Success &&
      data != nullptr && actual == settings && format == 8 && after == 0) {
    out.assign(data, data + n);
  }
  if (data != nullptr) XFree(data);
  return out;
}

}  // namespace qn::desktop_backend
