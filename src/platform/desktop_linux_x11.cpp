// Windows, pixels and input of an X display: the EWMH properties when a
// window manager keeps them (client list, active window, close and activate
// requests), the plain window tree otherwise; the screen's pixels with
// XGetImage; keys and buttons with XTest, characters without a key typed
// through a key mapped for the moment.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "platform/desktop_linux.hpp"

namespace qn::platform::desktop::linux_desktop {

using XKey = ::KeyCode;

namespace {

// Xlib's default error handler ends the process; a window that goes away
// between two calls is normal here, so errors are only counted.
std::mutex g_error_mu;
// Only grows, and is shared by all connections since Xlib has one error handler per process;
// callers compare the count before and after a request.
int g_errors = 0;
// Xlib ignores the returned value. The handler must not send requests to the display itself, so it
// does nothing but count.
int count_error(Display*, XErrorEvent*) {
  std::lock_guard lock(g_error_mu);
  ++g_errors;
  return 0;
}
int error_count() {
  std::lock_guard lock(g_error_mu);
  return g_errors;
}

// Our key codes above this value are X key codes (for characters of the layout).
constexpr std::uint16_t kXKeyBase = 0xE000;

// Letters map to the lower-case symbol because that is the one a layout lists without Shift, where
// find_key looks first. The ranges go by offset: 0x74 gives XK_F1 + 4, which is XK_F5. An unlisted
// code gives NoSymbol, which send_one reports as an error.
KeySym keysym_of_code(std::uint16_t code) {
  if (code >= 0x70 && code <= 0x87) return XK_F1 + (code - 0x70);
  if (code >= 0x30 && code <= 0x39) return XK_0 + (code - 0x30);
  if (code >= 0x41 && code <= 0x5A) return XK_a + (code - 0x41);
  switch (code) {
    case 0x08: return XK_BackSpace;
    case 0x09: return XK_Tab;
    case 0x0D: return XK_Return;
    case 0x10: return XK_Shift_L;
    case 0x11: return XK_Control_L;
    case 0x12: return XK_Alt_L;
    case 0x1B: return XK_Escape;
    case 0x20: return XK_space;
    case 0x21: return XK_Prior;
    case 0x22: return XK_Next;
    case 0x23: return XK_End;
    case 0x24: return XK_Home;
    case 0x25: return XK_Left;
    case 0x26: return XK_Up;
    case 0x27: return XK_Right;
    case 0x28: return XK_Down;
    case 0x2D: return XK_Insert;
    case 0x2E: return XK_Delete;
    case 0x5B: return XK_Super_L;
    default: return NoSymbol;
  }
}

// Printable Latin-1 characters have key symbols equal to their code; those beyond carry the code
// point under the 0x01000000 flag, so U+20AC becomes 0x010020AC. Control characters other than the
// four named here give NoSymbol, as do values above 0x10FFFF.
KeySym keysym_of_char(char32_t c) {
  if (c == '\t') return XK_Tab;
  if (c == '\b') return XK_BackSpace;
  if (c == '\r' || c == '\n') return XK_Return;
  if (c == 0x1B) return XK_Escape;
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return static_cast<KeySym>(c);
  if (c < 0x20 || (c >= 0x7F && c < 0xA0) || c > 0x10FFFF) return NoSymbol;
  return static_cast<KeySym>(0x01000000 | c);
}

// Each byte from 0x80 up becomes two: 0xE9 gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9. The text
// must be non-null and end in a zero byte.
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

}  // namespace

// Owns the connection and the state of the input sent over it. open() fills dpy, root, xtest and
// the atoms before any other method runs. Held keys and borrowed key codes must be given back
// while dpy is still open, so ~X11 does that before this destructor closes it.
struct X11::Impl {
  Display* dpy = nullptr;
  Window root = 0;
  bool xtest = false;
  std::string input_error;

  Atom net_client_list = 0, net_client_list_stacking = 0, net_active = 0, net_wm_pid = 0, net_wm_name = 0,
       utf8 = 0, net_wm_state = 0, net_wm_state_hidden = 0, wm_state = 0, net_supporting = 0, net_close = 0,
       wm_protocols = 0, wm_delete = 0, net_wm_type = 0, type_popup = 0, type_dropdown = 0, type_menu = 0,
       type_combo = 0;

  // Keys held down by us: our key (or a character) -> the X key code pressed.
  std::map<std::uint32_t, XKey> held;
  // Button 1 is the only button sent, so one flag is enough for release_all to know whether to
  // lift it.
  bool button_down = false;
  // Shift pressed for a character is not listed in held; this flag is what tells char_up and
  // release_all to lift it again.
  bool shift_for_char = false;
  std::optional<std::uint16_t> pending_high;  // the first half of a surrogate pair
  // Key codes mapped for the moment, and the ones free for it.
  std::set<XKey> temp_mapped;
  // Holds the same key codes as temp_mapped, with their symbols, so that a symbol mapped before is
  // found again; both must be changed together.
  std::vector<std::pair<XKey, KeySym>> temp_order;  // oldest first

  ~Impl() {
    if (dpy != nullptr) XCloseDisplay(dpy);
  }

  // False makes the server create a name it does not know yet, so an atom is valid even when no
  // window manager has used it.
  Atom atom(const char* n) { return XInternAtom(dpy, n, False); }

  void init_atoms() {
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

  // A property as 32-bit items (longs on the client side).
  std::vector<unsigned long> prop32(Window w, Atom name, Atom type) {
    Atom actual = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    // The length counts 32-bit units, so at most 65536 items are read. A window that is gone, a
    // missing property and one of another type all end as an empty list.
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

  // None means the property could not be read as bytes; a property that is present but empty gives
  // an empty string. The bytes are taken as they are, by length and not up to a zero byte.
  std::optional<std::string> prop_text(Window w, Atom name, Atom type) {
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

  // The window manager's check window, when one runs.
  bool has_wm() {
    auto v = prop32(root, net_supporting, XA_WINDOW);
    if (v.empty() || v[0] == 0) return false;
    // The named window must carry the same property pointing at itself. A value left on the root
    // by a window manager that has ended names a window that is gone or no longer says so, and
    // does not count.
    auto self = prop32(static_cast<Window>(v[0]), net_supporting, XA_WINDOW);
    return !self.empty() && self[0] == v[0];
  }

  // The type property is a list, so one menu type among several is enough.
  bool is_menu(Window w) {
    for (unsigned long t : prop32(w, net_wm_type, XA_ATOM)) {
      if (t == type_popup || t == type_dropdown || t == type_menu || t == type_combo) return true;
    }
    return false;
  }

  // Root's children, bottom of the stacking order first.
  std::vector<Window> root_children() {
    Window r = 0, parent = 0, *kids = nullptr;
    unsigned int n = 0;
    std::vector<Window> out;
    if (XQueryTree(dpy, root, &r, &parent, &kids, &n) != 0 && kids != nullptr) out.assign(kids, kids + n);
    if (kids != nullptr) XFree(kids);
    return out;
  }

  // With a window manager its client list decides what is a window; without one, the root's
  // children do. Both lists run bottom first and are turned round at the end. Unmapped windows may
  // be among the result; facts() gives none for those that are not minimized.
  std::vector<WindowId> windows() {
    std::vector<WindowId> top_first;
    std::vector<Window> menus;
    const bool wm = has_wm();
    std::vector<Window> managed;
    if (wm) {
      auto list = prop32(root, net_client_list_stacking, XA_WINDOW);
      // The plain client list is in order of first mapping, not stacking, so in this case the
      // newest window comes out first.
      if (list.empty()) list = prop32(root, net_client_list, XA_WINDOW);
      for (auto w : list) managed.push_back(static_cast<Window>(w));
    }
    for (Window w : root_children()) {
      XWindowAttributes a{};
      // A child may be destroyed between the tree query and this call; it is skipped.
      if (XGetWindowAttributes(dpy, w, &a) == 0) continue;
      // Override-redirect windows bypass the window manager and so are not in its client list. Of
      // these only visible menus are wanted; tooltips and the like are dropped.
      if (a.override_redirect) {
        if (a.map_state == IsViewable && is_menu(w)) menus.push_back(w);
        continue;
      }
      // InputOnly windows have no pixels and are left out.
      if (!wm && a.c_class == InputOutput) managed.push_back(w);
    }
    // Menus go ahead of all other windows. With menus A, B and managed windows C, D, each bottom
    // first, the result is B, A, D, C.
    for (auto it = menus.rbegin(); it != menus.rend(); ++it) top_first.push_back(*it);
    for (auto it = managed.rbegin(); it != managed.rend(); ++it) top_first.push_back(*it);
    return top_first;
  }

  // The client sets this property itself and may leave it out; 0 counts as missing.
  std::optional<std::uint32_t> pid_of(Window w) {
    auto v = prop32(w, net_wm_pid, XA_CARDINAL);
    if (v.empty() || v[0] == 0) return std::nullopt;
    return static_cast<std::uint32_t>(v[0]);
  }

  bool iconic(Window w) {
    // The type of the WM_STATE property is the WM_STATE atom itself, hence the same argument
    // twice. Its first item is the state.
    auto v = prop32(w, wm_state, wm_state);
    if (!v.empty() && v[0] == IconicState) return true;
    // A window manager may mark a minimized window only through the hidden state, so that is asked
    // as well.
    for (unsigned long s : prop32(w, net_wm_state, XA_ATOM)) {
      if (s == net_wm_state_hidden) return true;
    }
    return false;
  }

  // The UTF-8 name wins, even when it is empty; the older WM_NAME is read only when the first
  // cannot be. The result is UTF-8 either way.
  std::string title(Window w) {
    if (auto t = prop_text(w, net_wm_name, utf8)) return *t;
    XTextProperty tp{};
    std::string out;
    if (XGetWMName(dpy, w, &tp) != 0 && tp.value != nullptr) {
      out = tp.encoding == utf8 ? std::string(reinterpret_cast<const char*>(tp.value), tp.nitems)
                                : latin1_to_utf8(reinterpret_cast<const char*>(tp.value));
    }
    if (tp.value != nullptr) XFree(tp.value);
    return out;
  }

  // None when the window is gone, or neither visible nor minimized. The process id and path stay
  // unset where they cannot be found out, without failing the whole call.
  std::optional<WindowFacts> facts(WindowId id) {
    const Window w = static_cast<Window>(id);
    XWindowAttributes a{};
    if (XGetWindowAttributes(dpy, w, &a) == 0) return std::nullopt;
    const bool minimized = iconic(w);
    // Minimized windows are normally unmapped too, so the map state alone would hide them;
    // iconic() has to be asked first.
    if (a.map_state != IsViewable && !minimized) return std::nullopt;
    WindowFacts f;
    f.id = id;
    f.title = title(w);
    if (a.override_redirect && is_menu(w)) {
      // Menus get this one fixed class name in place of their own WM_CLASS.
      f.class_name = "#32768";
    } else {
      XClassHint hint{};
      if (XGetClassHint(dpy, w, &hint) != 0) {
        if (hint.res_class != nullptr) f.class_name = hint.res_class;
      }
      // XGetClassHint allocates the two strings separately, and each has to be freed by the
      // caller.
      if (hint.res_name != nullptr) XFree(hint.res_name);
      if (hint.res_class != nullptr) XFree(hint.res_class);
    }
    if (auto pid = pid_of(w)) {
      f.process_id = *pid;
      char buf[4096];
      const std::string link = fmt::format("/proc/{}/exe", *pid);
      // readlink writes no closing zero byte, so the path is cut by the returned length. It gives
      // -1 when the process has ended or its link may not be read, and the path is then left
      // empty.
      const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
      if (n > 0) f.process_path.assign(buf, static_cast<std::size_t>(n));
    }
    int x = 0, y = 0;
    Window child = 0;
    // a.x and a.y are relative to the parent, which is often the window manager's frame. With the
    // frame at 100,100 and the window at 4,28 inside it, the attributes say 4,28 but this gives
    // 104,128 on the screen.
    XTranslateCoordinates(dpy, w, root, 0, 0, &x, &y, &child);
    f.rect = Box{x, y, a.width, a.height};
    f.minimized = minimized;
    return f;
  }

  // Asks three sources in order: a visible menu, the window manager's active window, and, without
  // a window manager, the input focus.
  std::optional<WindowId> foreground() {
    // An open pop-up menu has the input (the app grabbed it).
    for (Window w : root_children()) {
      XWindowAttributes a{};
      if (XGetWindowAttributes(dpy, w, &a) != 0 && a.override_redirect && a.map_state == IsViewable && is_menu(w)) {
        return static_cast<WindowId>(w);
      }
    }
    if (has_wm()) {
      auto v = prop32(root, net_active, XA_WINDOW);
      if (v.empty() || v[0] == 0) return std::nullopt;
      return static_cast<WindowId>(v[0]);
    }
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(dpy, &focus, &revert);
    // The focus may be on nothing, follow the pointer or rest on the root; none of these names a
    // window.
    if (focus == None || focus == PointerRoot || focus == root) return std::nullopt;
    // Up to the child of the root.
    for (int guard = 0; guard < 64; ++guard) {
      Window r = 0, parent = 0, *kids = nullptr;
      unsigned int n = 0;
      if (XQueryTree(dpy, focus, &r, &parent, &kids, &n) == 0) return std::nullopt;
      if (kids != nullptr) XFree(kids);
      // The focus often sits on an inner window. Climbing to the root's child gives the same id
      // that windows() lists when no window manager runs. The bound on the loop ends the climb if
      // windows are moved about meanwhile.
      if (parent == root || parent == 0) return static_cast<WindowId>(focus);
      focus = parent;
    }
    return std::nullopt;
  }

  void client_message(Window w, Atom type, long a0, long a1 = 0, long a2 = 0) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = type;
    e.xclient.format = 32;
    e.xclient.data.l[0] = a0;
    e.xclient.data.l[1] = a1;
    e.xclient.data.l[2] = a2;
    // Requests to the window manager go to the root with these two masks, which is where it
    // listens; the window meant is named inside the event.
    XSendEvent(dpy, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  }

  // With a window manager the focus is requested from it, as it decides; without one it is set
  // here directly.
  void activate(WindowId id, bool map_first) {
    const Window w = static_cast<Window>(id);
    if (map_first) XMapWindow(dpy, w);
    XRaiseWindow(dpy, w);
    if (has_wm()) {
      client_message(w, net_active, 2 /* a pager: the person asked */, CurrentTime, 0);
    } else {
      XSync(dpy, False);
      XWindowAttributes a{};
      // Focusing a window that is not viewable is an X error, so the state is read only after the
      // server has handled the requests above.
      if (XGetWindowAttributes(dpy, w, &a) != 0 && a.map_state == IsViewable) {
        XSetInputFocus(dpy, w, RevertToParent, CurrentTime);
      }
    }
    XSync(dpy, False);
  }

  // Asks the window to close and does not wait for it; the app may show a question or stay open.
  // With neither the delete protocol nor a window manager, nothing is sent.
  void close(WindowId id) {
    const Window w = static_cast<Window>(id);
    Atom* protocols = nullptr;
    int n = 0;
    bool deletes = false;
    if (XGetWMProtocols(dpy, w, &protocols, &n) != 0) {
      for (int i = 0; i < n; ++i) deletes = deletes || protocols[i] == wm_delete;
    }
    if (protocols != nullptr) XFree(protocols);
    if (deletes) {
      XEvent e{};
      e.xclient.type = ClientMessage;
      e.xclient.window = w;
      e.xclient.message_type = wm_protocols;
      e.xclient.format = 32;
      e.xclient.data.l[0] = static_cast<long>(wm_delete);
      e.xclient.data.l[1] = CurrentTime;
      // An event with an empty mask goes to the client that created the window, which is how
      // WM_PROTOCOLS messages are delivered.
      XSendEvent(dpy, w, False, NoEventMask, &e);
    } else if (has_wm()) {
      client_message(w, net_close, CurrentTime, 2);
    }
    XSync(dpy, False);
  }

  // Reads the root window, so the picture shows whatever is on top in that area. The area is in
  // screen coordinates and must lie wholly on the screen: X answers one that reaches beyond with
  // an error, which ends here as a fault.
  DResult<Pixels> capture(Box area) {
    const int before = error_count();
    XImage* img = XGetImage(dpy, root, area.x, area.y, static_cast<unsigned>(area.width),
                            static_cast<unsigned>(area.height), AllPlanes, ZPixmap);
    if (img == nullptr || error_count() != before) {
      if (img != nullptr) XDestroyImage(img);
      return Fault::failed("the screen could not be read");
    }
    Pixels p;
    p.width = static_cast<std::uint32_t>(img->width);
    p.height = static_cast<std::uint32_t>(img->height);
    // Widening the first factor makes the whole product 64-bit where size_t is, instead of
    // wrapping at 32 bits.
    p.bgra.resize(static_cast<std::size_t>(p.width) * p.height * 4);
    // With these masks and the low byte first, a pixel lies in memory as blue, green, red and one
    // spare byte, which is already the order wanted, so whole rows can be copied.
    const bool direct = img->bits_per_pixel == 32 && img->byte_order == LSBFirst && img->red_mask == 0xFF0000 &&
                        img->green_mask == 0xFF00 && img->blue_mask == 0xFF;
    for (std::uint32_t y = 0; y < p.height; ++y) {
      std::uint8_t* dst = p.bgra.data() + static_cast<std::size_t>(y) * p.width * 4;
      if (direct) {
        // Rows in the image may be padded, so the source steps by bytes_per_line and the target by
        // width times 4.
        std::memcpy(dst, img->data + static_cast<std::size_t>(y) * static_cast<std::size_t>(img->bytes_per_line),
                    static_cast<std::size_t>(p.width) * 4);
        // The spare byte has no defined value; it becomes the alpha and is set to opaque.
        for (std::uint32_t x = 0; x < p.width; ++x) dst[x * 4 + 3] = 255;
        continue;
      }
      auto channel = [](unsigned long px, unsigned long mask) -> std::uint8_t {
        // Without this check an empty mask would keep the search for its lowest set bit from
        // ending.
        if (mask == 0) return 0;
        int shift = 0;
        while (((mask >> shift) & 1UL) == 0) ++shift;
        const unsigned long max = mask >> shift;
        // Scales the channel to 0..255 whatever its width: with mask 0xF800 the shift is 11 and
        // max is 31, so 31 gives 255 and 16 gives 131.
        return static_cast<std::uint8_t>(((px & mask) >> shift) * 255 / max);
      };
      for (std::uint32_t x = 0; x < p.width; ++x) {
        const unsigned long px = XGetPixel(img, static_cast<int>(x), static_cast<int>(y));
        dst[x * 4] = channel(px, img->blue_mask);
        dst[x * 4 + 1] = channel(px, img->green_mask);
        dst[x * 4 + 2] = channel(px, img->red_mask);
        dst[x * 4 + 3] = 255;
      }
    }
    XDestroyImage(img);
    return p;
  }

  // ---------------------------------------------------------------------------
  // Keys

  // The key code and level (0 plain, 1 with Shift) that give a key symbol on
  // the current layout.
  std::optional<std::pair<XKey, int>> find_key(KeySym ks) {
    int min = 0, max = 0;
    XDisplayKeycodes(dpy, &min, &max);
    int per = 0;
    // The map is asked of the server at each call, so layout changes and keys mapped by map_spare
    // are seen.
    KeySym* map = XGetKeyboardMapping(dpy, static_cast<XKey>(min), max - min + 1, &per);
    if (map == nullptr) return std::nullopt;
    std::optional<std::pair<XKey, int>> found;
    // The level is the outer loop so that a key giving the symbol without Shift is preferred over
    // one needing it. Higher levels are not searched, since only Shift is ever pressed along with
    // a key.
    for (int level = 0; level < std::min(per, 2) && !found; ++level) {
      for (int kc = min; kc <= max; ++kc) {
        // Each key code has `per` symbols in a row: with per = 4, the third key code at level 1 is
        // at index 2 * 4 + 1 = 9.
        if (map[(kc - min) * per + level] == ks) {
          found = std::pair<XKey, int>(static_cast<XKey>(kc), level);
          break;
        }
      }
    }
    XFree(map);
    return found;
  }

  // A key code with no symbols, mapped to `ks` until restore_mappings();
  // when none is free, the one mapped longest ago is mapped anew.
  std::optional<XKey> map_spare(KeySym ks) {
    // A symbol mapped earlier keeps its key code, so typing it again uses up no further one.
    if (auto it = std::find_if(temp_order.begin(), temp_order.end(), [&](const auto& m) { return m.second == ks; });
        it != temp_order.end()) {
      return it->first;
    }
    int min = 0, max = 0;
    XDisplayKeycodes(dpy, &min, &max);
    int per = 0;
    KeySym* map = XGetKeyboardMapping(dpy, static_cast<XKey>(min), max - min + 1, &per);
    if (map == nullptr) return std::nullopt;
    std::optional<XKey> spare;
    for (int kc = max; kc >= min && !spare; --kc) {
      if (temp_mapped.count(static_cast<XKey>(kc))) continue;
      bool empty = true;
      // A key code is free only when it has no symbol at any level, not just the two that find_key
      // reads.
      for (int i = 0; i < per; ++i) empty = empty && map[(kc - min) * per + i] == NoSymbol;
      if (empty) spare = static_cast<XKey>(kc);
    }
    XFree(map);
    if (!spare) {
      std::set<XKey> in_use;
      for (const auto& [k, kc] : held) in_use.insert(kc);
      for (auto it = temp_order.begin(); it != temp_order.end(); ++it) {
        // A key still held must keep its symbol until it is released, so its code is passed over.
        // When all borrowed codes are held, the result is none.
        if (in_use.count(it->first)) continue;
        spare = it->first;
        // Must come before the next line, which invalidates the iterator.
        temp_mapped.erase(it->first);
        temp_order.erase(it);
        break;
      }
    }
    if (!spare) return std::nullopt;
    // The same symbol at both levels makes the key give `ks` whether or not Shift is down.
    KeySym syms[2] = {ks, ks};
    XChangeKeyboardMapping(dpy, *spare, 2, syms, 1);
    // The server must have the new mapping before the key press that relies on it.
    XSync(dpy, False);
    temp_mapped.insert(*spare);
    temp_order.emplace_back(*spare, ks);
    return spare;
  }

  // Gives back the borrowed key codes except those still held, whose release is yet to come.
  // release_all empties held first, so there all are given back.
  void restore_mappings() {
    std::set<XKey> in_use;
    for (const auto& [k, kc] : held) in_use.insert(kc);
    for (auto it = temp_mapped.begin(); it != temp_mapped.end();) {
      if (in_use.count(*it)) {
        ++it;
        continue;
      }
      KeySym none[2] = {NoSymbol, NoSymbol};
      XChangeKeyboardMapping(dpy, *it, 2, none, 1);
      const XKey gone = *it;
      temp_order.erase(std::remove_if(temp_order.begin(), temp_order.end(), [&](const auto& m) { return m.first == gone; }),
                       temp_order.end());
      it = temp_mapped.erase(it);
    }
    XSync(dpy, False);
  }

  // The last argument of the XTest calls is a delay in milliseconds, not a time; CurrentTime is 0,
  // which means at once.
  bool fake_key(XKey kc, bool down) { return XTestFakeKeyEvent(dpy, kc, down ? True : False, CurrentTime) != 0; }

  // One event; false (with input_error set) when it could not be sent.
  bool send_one(const InputEvent& e) {
    using Kind = InputEvent::Kind;
    switch (e.kind) {
      case Kind::mouse_down:
      case Kind::mouse_up: {
        const bool down = e.kind == Kind::mouse_down;
        if (XTestFakeButtonEvent(dpy, 1, down ? True : False, CurrentTime) == 0) {
          input_error = "the X server refused a button event";
          return false;
        }
        button_down = down;
        return true;
      }
      case Kind::key_down:
      case Kind::key_up: {
        const std::uint32_t slot = e.key.code;
        if (e.kind == Kind::key_up) {
          auto it = held.find(slot);
          if (it == held.end()) return true;  // never went down
          // The release uses the key code recorded at the press, so it matches even if the layout
          // has changed since.
          const XKey kc = it->second;
          held.erase(it);
          if (!fake_key(kc, false)) {
            input_error = "the X server refused a key event";
            return false;
          }
          return true;
        }
        XKey kc = 0;
        if (e.key.code > kXKeyBase) {
          // Undoes the offset added by key_for_char: 0xE026 becomes X key code 0x26. The symbol
          // tables are not needed for such a code.
          kc = static_cast<XKey>(e.key.code - kXKeyBase);
        } else {
          const KeySym ks = keysym_of_code(e.key.code);
          if (ks == NoSymbol) {
            input_error = fmt::format("no key symbol for key code {:#x}", e.key.code);
            return false;
          }
          auto found = find_key(ks);
          if (found) {
            kc = found->first;
          } else if (auto spare = map_spare(ks)) {
            kc = *spare;
          } else {
            input_error = "no free key code to map a key to";
            return false;
          }
        }
        if (!fake_key(kc, true)) {
          input_error = "the X server refused a key event";
          return false;
        }
        // Recorded only once the press is sent, so held lists no key that never went down.
        held[slot] = kc;
        return true;
      }
      case Kind::char_down:
      case Kind::char_up: {
        char32_t cp = e.unit;
        if (e.unit >= 0xD800 && e.unit <= 0xDBFF) {
          // Only the press of the first half is remembered; its release changes nothing.
          if (e.kind == Kind::char_down) pending_high = e.unit;
          return true;  // the low half types the character
        }
        if (e.unit >= 0xDC00 && e.unit <= 0xDFFF) {
          if (!pending_high) return true;
          // Joins the two halves: 0xD83D and 0xDE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          cp = 0x10000 + ((static_cast<char32_t>(*pending_high) - 0xD800) << 10) + (e.unit - 0xDC00);
          // The first half is kept until the second is released, because press and release must
          // both work out the same character to find the same slot in held.
          if (e.kind == Kind::char_up) pending_high.reset();
        }
        // The top bit keeps characters apart from key codes in held: the character 'A' is
        // 0x80000041, the key 0x41 is just 0x41.
        const std::uint32_t slot = 0x80000000u | static_cast<std::uint32_t>(cp);
        if (e.kind == Kind::char_up) {
          auto it = held.find(slot);
          if (it == held.end()) return true;
          const XKey kc = it->second;
          held.erase(it);
          bool ok = fake_key(kc, false);
          if (shift_for_char) {
            auto shift = find_key(XK_Shift_L);
            // The call stands before `&& ok` so that Shift is lifted even when the release of the
            // key failed.
            if (shift) ok = fake_key(shift->first, false) && ok;
            shift_for_char = false;
          }
          if (!ok) input_error = "the X server refused a key event";
          return ok;
        }
        const KeySym ks = keysym_of_char(cp);
        if (ks == NoSymbol) return true;  // nothing to type (a control character)
        auto found = find_key(ks);
        XKey kc = 0;
        bool shift = false;
        if (found) {
          kc = found->first;
          shift = found->second == 1;
        } else if (auto spare = map_spare(ks)) {
          kc = *spare;
        } else {
          input_error = "no free key code to map a character to";
          return false;
        }
        // Shift has to go down before the key, or the app would read the plain symbol.
        if (shift) {
          auto sk = find_key(XK_Shift_L);
          if (!sk || !fake_key(sk->first, true)) {
            input_error = "the X server refused a key event";
            return false;
          }
          // Set before the key itself is pressed, so that release_all lifts Shift even if that
          // press fails.
          shift_for_char = true;
        }
        if (!fake_key(kc, true)) {
          input_error = "the X server refused a key event";
          return false;
        }
        held[slot] = kc;
        return true;
      }
    }
    return false;
  }

  // held is emptied before restore_mappings, which would otherwise keep the codes listed there.
  // Its final XSync also pushes out the releases sent here.
  void release_all() {
    for (const auto& [slot, kc] : held) fake_key(kc, false);
    held.clear();
    if (shift_for_char) {
      if (auto sk = find_key(XK_Shift_L)) fake_key(sk->first, false);
      shift_for_char = false;
    }
    if (button_down) XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
    button_down = false;
    restore_mappings();
  }
};

X11::X11(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

X11::~X11() {
  // The keyboard map belongs to the server and outlives the connection, so borrowed key codes must
  // be given back now. Without XTest nothing was pressed or mapped.
  if (impl_ && impl_->dpy != nullptr && impl_->xtest) impl_->release_all();
}

boost::system::result<std::unique_ptr<X11>, std::string> X11::open(const std::string& display_name) {
  // Must come before any other Xlib call made by the process for its locking to work.
  XInitThreads();
  // Set before connecting, so that no request of this connection meets the default handler.
  XSetErrorHandler(count_error);
  auto impl = std::make_unique<Impl>();
  impl->dpy = XOpenDisplay(display_name.c_str());
  if (impl->dpy == nullptr) return fmt::format("cannot open the X display {}", display_name);
  impl->root = DefaultRootWindow(impl->dpy);
  int ev = 0, err = 0, major = 0, minor = 0;
  // A server without XTest is still accepted: windows and pixels work, and only move_cursor and
  // send report the lack.
  impl->xtest = XTestQueryExtension(impl->dpy, &ev, &err, &major, &minor) != 0;
  impl->init_atoms();
  return std::unique_ptr<X11>(new X11(std::move(impl)));
}

Box X11::screen() {
  const int s = DefaultScreen(impl_->dpy);
  return Box{0, 0, DisplayWidth(impl_->dpy, s), DisplayHeight(impl_->dpy, s)};
}

std::vector<WindowId> X11::windows() { return impl_->windows(); }
std::optional<WindowFacts> X11::facts(WindowId w) { return impl_->facts(w); }
std::optional<WindowId> X11::foreground() { return impl_->foreground(); }
// Maps the window first, which brings back a minimized one; activate() below leaves an unmapped
// window unmapped.
void X11::restore(WindowId w) { impl_->activate(w, true); }
void X11::activate(WindowId w) { impl_->activate(w, false); }
void X11::close(WindowId w) { impl_->close(w); }
// False because capture() reads the screen and not the window, so anything covering the window
// shows in the picture.
bool X11::captures_window_content() { return false; }
DResult<Pixels> X11::capture(WindowId, Box area) { return impl_->capture(area); }

DResult<void> X11::move_cursor(std::int32_t x, std::int32_t y) {
  if (!impl_->xtest) return Fault::failed("the X server has no XTest extension for input");
  // Screen -1 means the one the pointer is on; x and y are absolute positions there.
  if (XTestFakeMotionEvent(impl_->dpy, -1, x, y, CurrentTime) == 0) return Fault::failed("the X server refused to move the pointer");
  XSync(impl_->dpy, False);
  return {};
}

// Returns how many events from the front were handled, stopping at the first failure. A result
// below events.size() means last_input_error() has the reason; events with nothing to type count
// as handled. Keys pressed before a failure stay down until released or release_all() runs.
std::size_t X11::send(const std::vector<InputEvent>& events) {
  if (!impl_->xtest) {
    impl_->input_error = "the X server has no XTest extension for input";
    return 0;
  }
  std::size_t sent = 0;
  for (const auto& e : events) {
    if (!impl_->send_one(e)) break;
    ++sent;
  }
  XSync(impl_->dpy, False);
  // Key codes mapped for characters stay mapped: an app reads the keyboard
  // map again only when it handles the key, which may come after this call.
  // They are given back when the connection ends.
  return sent;
}

// The text is not cleared by a later success, so it means something only after send() returned
// fewer events than given.
std::string X11::last_input_error() { return impl_->input_error; }

// Looks only at the present keyboard map and never borrows a key code; none means no key gives the
// character plainly or with Shift. A character found with Shift on key code 10 gives code 0xE00A
// and true, and the caller has to press Shift itself.
std::optional<LayoutKey> X11::key_for_char(char32_t c) {
  const KeySym ks = keysym_of_char(c);
  if (ks == NoSymbol) return std::nullopt;
  auto found = impl_->find_key(ks);
  if (!found) return std::nullopt;
  return LayoutKey{static_cast<std::uint16_t>(kXKeyBase + found->first), found->second == 1};
}

void X11::release_all() { impl_->release_all(); }

}  // namespace qn::platform::desktop::linux_desktop
