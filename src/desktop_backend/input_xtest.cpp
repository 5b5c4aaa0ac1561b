#include "desktop_backend/input_xtest.hpp"

#include "desktop_backend/x11_display.hpp"
#include "desktop_backend/xsettings.hpp"

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

namespace qn::desktop_backend {

using XKey = ::KeyCode;

namespace {

// Our key codes above this value are X key codes (for characters of the layout).
constexpr std::uint16_t kXKeyBase = 0xE000;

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

KeySym keysym_of_char(char32_t c) {
  if (c == '\t') return XK_Tab;
  if (c == '\b') return XK_BackSpace;
  if (c == '\r' || c == '\n') return XK_Return;
  if (c == 0x1B) return XK_Escape;
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return static_cast<KeySym>(c);
  if (c < 0x20 || (c >= 0x7F && c < 0xA0) || c > 0x10FFFF) return NoSymbol;
  return static_cast<KeySym>(0x01000000 | c);
}

}  // namespace

struct XTestInput::Impl {
  Display* dpy = nullptr;
  std::string input_error;

  // Keys held down by us: our key (or a character) -> the X key code pressed.
  std::map<std::uint32_t, XKey> held;
  bool button_down = false;
  bool shift_for_char = false;
  std::optional<std::uint16_t> pending_high;  // the first half of a surrogate pair
  // Key codes mapped for the moment, and the ones free for it.
  std::set<XKey> temp_mapped;
  std::vector<std::pair<XKey, KeySym>> temp_order;  // oldest first

  // The key code and level (0 plain, 1 with Shift) that give a key symbol on
  // the current layout.
  std::optional<std::pair<XKey, int>> find_key(KeySym ks) {
    int min = 0, max = 0;
    XDisplayKeycodes(dpy, &min, &max);
    int per = 0;
    KeySym* map = XGetKeyboardMapping(dpy, static_cast<XKey>(min), max - min + 1, &per);
    if (map == nullptr) return std::nullopt;
    std::optional<std::pair<XKey, int>> found;
    for (int level = 0; level < std::min(per, 2) && !found; ++level) {
      for (int kc = min; kc <= max; ++kc) {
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
      for (int i = 0; i < per; ++i) empty = empty && map[(kc - min) * per + i] == NoSymbol;
      if (empty) spare = static_cast<XKey>(kc);
    }
    XFree(map);
    if (!spare) {
      std::set<XKey> in_use;
      for (const auto& [k, kc] : held) in_use.insert(kc);
      for (auto it = temp_order.begin(); it != temp_order.end(); ++it) {
        if (in_use.count(it->first)) continue;
        spare = it->first;
        temp_mapped.erase(it->first);
        temp_order.erase(it);
        break;
      }
    }
    if (!spare) return std::nullopt;
    KeySym syms[2] = {ks, ks};
    XChangeKeyboardMapping(dpy, *spare, 2, syms, 1);
    XSync(dpy, False);
    temp_mapped.insert(*spare);
    temp_order.emplace_back(*spare, ks);
    return spare;
  }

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

  bool fake_key(XKey kc, bool down) { return XTestFakeKeyEvent(dpy, kc, down ? True : False, CurrentTime) != 0; }

  bool refused_key_event() {
    input_error = "the X server refused a key event";
    return false;
  }

  // The key code and level that give `ks`: the layout's, else a spare key
  // code mapped to it (level 0).
  std::optional<std::pair<XKey, int>> key_giving(KeySym ks) {
    if (auto found = find_key(ks)) return found;
    if (auto spare = map_spare(ks)) return std::pair<XKey, int>(*spare, 0);
    return std::nullopt;
  }

  bool send_button(bool down) {
    if (XTestFakeButtonEvent(dpy, 1, down ? True : False, CurrentTime) == 0) {
      input_error = "the X server refused a button event";
      return false;
    }
    button_down = down;
    return true;
  }

  // Our key `code` (a key code of the layout above kXKeyBase) pressed and
  // held until its key_up.
  bool send_key_down(std::uint16_t code) {
    XKey kc = 0;
    if (code > kXKeyBase) {
      kc = static_cast<XKey>(code - kXKeyBase);
    } else {
      const KeySym ks = keysym_of_code(code);
      if (ks == NoSymbol) {
        input_error = fmt::format("no key symbol for key code {:#x}", code);
        return false;
      }
      auto key = key_giving(ks);
      if (!key) {
        input_error = "no free key code to map a key to";
        return false;
      }
      kc = key->first;
    }
    if (!fake_key(kc, true)) return refused_key_event();
    held[code] = kc;
    return true;
  }

  // The release of a key held down; nothing for one that never went down.
  bool send_key_up(std::uint16_t code) {
    auto it = held.find(code);
    if (it == held.end()) return true;
    const XKey kc = it->second;
    held.erase(it);
    if (!fake_key(kc, false)) return refused_key_event();
    return true;
  }

  // The character a char event types, its UTF-16 surrogate pairs joined:
  // none for a high half (the low half types the character) or a low half
  // without one.
  std::optional<char32_t> character_of(const InputEvent& e) {
    const bool down = e.kind == InputEvent::Kind::char_down;
    if (e.unit >= 0xD800 && e.unit <= 0xDBFF) {
      if (down) pending_high = e.unit;
      return std::nullopt;
    }
    if (e.unit >= 0xDC00 && e.unit <= 0xDFFF) {
      if (!pending_high) return std::nullopt;
      const char32_t cp = 0x10000 + ((static_cast<char32_t>(*pending_high) - 0xD800) << 10) + (e.unit - 0xDC00);
      if (!down) pending_high.reset();
      return cp;
    }
    return e.unit;
  }

  static std::uint32_t char_slot(char32_t cp) { return 0x80000000u | static_cast<std::uint32_t>(cp); }

  // The key that types `cp` pressed, with Shift where the layout has it on
  // the second level; nothing for a control character.
  bool send_char_down(char32_t cp) {
    const KeySym ks = keysym_of_char(cp);
    if (ks == NoSymbol) return true;
    auto key = key_giving(ks);
    if (!key) {
      input_error = "no free key code to map a character to";
      return false;
    }
    if (key->second == 1) {
      auto sk = find_key(XK_Shift_L);
      if (!sk || !fake_key(sk->first, true)) return refused_key_event();
      shift_for_char = true;
    }
    if (!fake_key(key->first, true)) return refused_key_event();
    held[char_slot(cp)] = key->first;
    return true;
  }

  // The key that typed `cp` released, and the Shift pressed for it.
  bool send_char_up(char32_t cp) {
    auto it = held.find(char_slot(cp));
    if (it == held.end()) return true;
    const XKey kc = it->second;
    held.erase(it);
    bool ok = fake_key(kc, false);
    if (shift_for_char) {
      auto shift = find_key(XK_Shift_L);
      if (shift) ok = fake_key(shift->first, false) && ok;
      shift_for_char = false;
    }
    if (!ok) input_error = "the X server refused a key event";
    return ok;
  }

  // One event; false (with input_error set) when it could not be sent.
  bool send_one(const InputEvent& e) {
    using Kind = InputEvent::Kind;
    switch (e.kind) {
      case Kind::mouse_down: return send_button(true);
      case Kind::mouse_up: return send_button(false);
      case Kind::key_down: return send_key_down(e.key.code);
      case Kind::key_up: return send_key_up(e.key.code);
      case Kind::char_down:
      case Kind::char_up: {
        const std::optional<char32_t> cp = character_of(e);
        if (!cp) return true;
        return e.kind == Kind::char_down ? send_char_down(*cp) : send_char_up(*cp);
      }
    }
    return false;
  }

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

XTestInput::XTestInput(X11Display& x) : x_(x), impl_(std::make_unique<Impl>()) { impl_->dpy = x.dpy; }

XTestInput::~XTestInput() {
  if (x_.dpy == nullptr) return;
  if (holds_ > 0) {
    holds_ = 1;
    release_display();
  }
  if (x_.xtest) impl_->release_all();
}

Result<void, Fault> XTestInput::move_cursor(std::int32_t x, std::int32_t y) {
  if (!x_.xtest) return Fault::failed("the X server has no XTest extension for input");
  if (XTestFakeMotionEvent(x_.dpy, -1, x, y, CurrentTime) == 0) return Fault::failed("the X server refused to move the pointer");
  XSync(x_.dpy, False);
  return {};
}

std::size_t XTestInput::send(const std::vector<InputEvent>& events) {
  if (!x_.xtest) {
    impl_->input_error = "the X server has no XTest extension for input";
    return 0;
  }
  std::size_t sent = 0;
  for (const auto& e : events) {
    if (!impl_->send_one(e)) break;
    ++sent;
  }
  XSync(x_.dpy, False);
  // Key codes mapped for characters stay mapped: an app reads the keyboard
  // map again only when it handles the key, which may come after this call.
  // They are given back when the connection ends.
  return sent;
}

std::string XTestInput::last_input_error() { return impl_->input_error; }

// The server grabbed by this connection: the other clients' requests wait
// (the events of the input still reach them), so no program moves the focus
// or a window between the worker's check and its input.
void XTestInput::hold_display() {
  if (holds_++ > 0) return;
  XGrabServer(x_.dpy);
  XSync(x_.dpy, False);
}

void XTestInput::release_display() {
  if (holds_ == 0 || --holds_ > 0) return;
  XUngrabServer(x_.dpy);
  XSync(x_.dpy, False);
}

std::uint32_t XTestInput::double_click_ms() { return double_click_ms_of(x_.xsettings()); }

std::optional<LayoutKey> XTestInput::key_for_char(char32_t c) {
  const KeySym ks = keysym_of_char(c);
  if (ks == NoSymbol) return std::nullopt;
  auto found = impl_->find_key(ks);
  if (!found) return std::nullopt;
  return LayoutKey{static_cast<std::uint16_t>(kXKeyBase + found->first), found->second == 1};
}

}  // namespace qn::desktop_backend
