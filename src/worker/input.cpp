#include "worker/input.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "core/lossy_utf8.hpp"
#include "worker/app.hpp"

namespace qn::worker::input {

using backend::InputEvent;
using backend::Key;
using backend::KeyCode;
using Kind = backend::InputEvent::Kind;

namespace {

Key key(KeyCode c, bool extended = false) { return Key{static_cast<std::uint16_t>(c), extended}; }

InputEvent ev(Kind k, Key key_ = {}, std::uint16_t unit = 0) {
  InputEvent e;
  e.kind = k;
  e.key = key_;
  e.unit = unit;
  return e;
}

// After a call that went through only in part: the releases of every key and
// button pressed in the part that went through and not released there.
std::vector<InputEvent> releases_after(const std::vector<InputEvent>& events, std::size_t sent) {
  std::vector<Key> keys;
  bool button = false;
  std::vector<std::uint16_t> units;
  for (std::size_t i = 0; i < sent && i < events.size(); ++i) {
    const auto& e = events[i];
    switch (e.kind) {
      case Kind::key_down:
        if (std::find(keys.begin(), keys.end(), e.key) == keys.end()) keys.push_back(e.key);
        break;
      case Kind::key_up: keys.erase(std::remove(keys.begin(), keys.end(), e.key), keys.end()); break;
      case Kind::mouse_down: button = true; break;
      case Kind::mouse_up: button = false; break;
      case Kind::char_down: units.push_back(e.unit); break;
      case Kind::char_up: units.erase(std::remove(units.begin(), units.end(), e.unit), units.end()); break;
    }
  }
  std::vector<InputEvent> out;
  for (auto it = units.rbegin(); it != units.rend(); ++it) out.push_back(ev(Kind::char_up, {}, *it));
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) out.push_back(ev(Kind::key_up, *it));
  if (button) out.push_back(ev(Kind::mouse_up));
  return out;
}

// The display held for one batch: its check and its events see the same
// screen. Released also when the batch fails.
class DisplayHold {
 public:
  explicit DisplayHold(backend::Input& input) : input_(input) { input_.hold_display(); }
  ~DisplayHold() { input_.release_display(); }
  DisplayHold(const DisplayHold&) = delete;
  DisplayHold& operator=(const DisplayHold&) = delete;

 private:
  backend::Input& input_;
};

// Whom input is for: the open app and its processes, looked at once per
// operation (before any hold, since it reads every process) and again when a
// window seems not to be the app's (a process the app started since).
struct Target {
  const AppEntry* entry = nullptr;
  std::set<std::uint32_t> own;

  bool owns(Worker& w, const backend::WindowFacts& f) {
    if (app::belongs_to_app(*entry, own, f)) return true;
    own = app::app_processes(w);
    return app::belongs_to_app(*entry, own, f);
  }
};

Result<Target, Failure> app_target(Worker& w, std::string_view what) {
  if (!w.app.app) return Failure::error(fmt::format("{}: no app is open", what));
  return Target{&*w.app.app, app::app_processes(w)};
}

// Typed keys go to the app: the keyboard focus is on one of its windows.
// Otherwise the failure names the window that took it.
Result<void, Failure> focus_on_app(Worker& w, Target& t) {
  const auto focus = w.desk.windows.keyboard_focus();
  if (!focus) return Failure::error("typing stopped: no window has the keyboard focus");
  const auto facts = w.desk.windows.window_facts(*focus);
  if (facts && t.owns(w, *facts)) return {};
  return Failure::error(fmt::format("typing stopped: the focus moved to {}",
                                    facts ? app::other_window_name(*facts) : app::other_window_name(w, *focus)));
}

// A press at the point goes to the app: the topmost window shown there
// (whatever kind of window it is) is one of its own.
Result<void, Failure> point_on_app(Worker& w, Target& t, std::int32_t x, std::int32_t y, std::string_view what) {
  for (backend::WindowId id : w.desk.windows.stacking()) {
    const auto f = w.desk.windows.window_facts(id);
    if (!f || f->minimized || !app::contains(f->rect, x, y)) continue;
    if (t.owns(w, *f)) return {};
    return Failure::error(fmt::format("{}: ({}, {}) is covered by {}", what, x, y, app::other_window_name(*f)));
  }
  return Failure::error(fmt::format("{}: ({}, {}) is on no window of the app", what, x, y));
}

// One batch of keys: sent only while the app holds the focus.
Result<void, Failure> send_keys(Worker& w, Target& t, const std::vector<InputEvent>& events) {
  DisplayHold hold(w.desk.input);
  if (auto f = focus_on_app(w, t); !f) return f;
  return send_inputs(w, events);
}

}  // namespace

Result<void, Failure> send_inputs(Worker& w, const std::vector<InputEvent>& events) {
  if (events.empty()) return {};
  const std::size_t sent = w.desk.input.send(events);
  if (sent >= events.size()) return {};
  const std::string why = w.desk.input.last_input_error();
  // Nothing stays pressed: release what went down in the part that went through.
  auto rel = releases_after(events, sent);
  if (!rel.empty()) (void)w.desk.input.send(rel);
  return Failure::error(fmt::format("input was blocked ({} of {} events sent): {}", sent, events.size(), why));
}

Result<void, Failure> click(Worker& w, std::int32_t x, std::int32_t y, std::uint32_t count) {
  constexpr std::string_view kWhat = "click refused";
  auto target = app_target(w, kWhat);
  if (!target) return target.error();
  if (auto m = w.desk.input.move_cursor(x, y); !m) return error_of(m.error());
  const auto pause = milliseconds(std::min<std::uint32_t>(w.desk.input.double_click_ms(), 500) / 4);
  const std::vector<InputEvent> one = {ev(Kind::mouse_down), ev(Kind::mouse_up)};
  for (std::uint32_t i = 0; i < std::max<std::uint32_t>(count, 1); ++i) {
    if (i > 0) w.clock().sleep(pause);
    DisplayHold hold(w.desk.input);
    if (auto p = point_on_app(w, *target, x, y, kWhat); !p) return p;
    if (auto s = send_inputs(w, one); !s) return s;
  }
  return {};
}

Result<void, Failure> drag(Worker& w, std::int32_t x1, std::int32_t y1, std::int32_t x2, std::int32_t y2) {
  constexpr std::string_view kWhat = "drag refused";
  auto target = app_target(w, kWhat);
  if (!target) return target.error();
  if (auto m = w.desk.input.move_cursor(x1, y1); !m) return error_of(m.error());
  {
    // Both ends are the app's: what is dragged is dropped on the window
    // under its end, whoever holds the button.
    DisplayHold hold(w.desk.input);
    if (auto p = point_on_app(w, *target, x1, y1, kWhat); !p) return p;
    if (auto p = point_on_app(w, *target, x2, y2, kWhat); !p) return p;
    if (auto s = send_inputs(w, {ev(Kind::mouse_down)}); !s) return s;
  }
  std::optional<Failure> failed;
  for (std::int32_t i = 1; i <= 20; ++i) {
    const std::int64_t x = x1 + static_cast<std::int64_t>(i) * (static_cast<std::int64_t>(x2) - x1) / 20;
    const std::int64_t y = y1 + static_cast<std::int64_t>(i) * (static_cast<std::int64_t>(y2) - y1) / 20;
    if (auto m = w.desk.input.move_cursor(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)); !m) {
      failed = error_of(m.error());
      break;
    }
    w.clock().sleep(w.timings.drag_step);
  }
  DisplayHold hold(w.desk.input);
  if (!failed) {
    if (auto p = point_on_app(w, *target, x2, y2, kWhat); !p) {
      // Another program's window came under the end: the button goes up
      // where the drag began, so nothing is dropped on that window.
      failed = p.error();
      (void)w.desk.input.move_cursor(x1, y1);
    }
  }
  auto up = send_inputs(w, {ev(Kind::mouse_up)});
  if (failed) return *failed;
  return up;
}

namespace {

std::optional<Key> modifier(std::string_view name) {
  const std::string n = text::lower_ascii(name);
  if (n == "alt") return key(KeyCode::alt);
  if (n == "ctrl" || n == "control") return key(KeyCode::control);
  if (n == "shift") return key(KeyCode::shift);
  if (n == "win" || n == "meta") return key(KeyCode::meta, true);
  return std::nullopt;
}

std::optional<Key> named_key(std::string_view name) {
  const std::string n = text::lower_ascii(name);
  if (n.size() >= 2 && n[0] == 'f' &&
      std::all_of(n.begin() + 1, n.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    unsigned v = 0;
    std::size_t i = 1;
    while (i < n.size() && n[i] == '0') ++i;
    if (n.size() - i <= 2) {
      for (; i < n.size(); ++i) v = v * 10 + static_cast<unsigned>(n[i] - '0');
      if (v >= 1 && v <= 24) return Key{static_cast<std::uint16_t>(0x70 + v - 1), false};
    }
  }
  static const std::pair<std::string_view, Key> kNamed[] = {
      {"space", key(KeyCode::space)},         {"enter", key(KeyCode::enter)},
      {"return", key(KeyCode::enter)},        {"tab", key(KeyCode::tab)},
      {"esc", key(KeyCode::escape)},          {"escape", key(KeyCode::escape)},
      {"backspace", key(KeyCode::backspace)}, {"del", key(KeyCode::del, true)},
      {"delete", key(KeyCode::del, true)},    {"insert", key(KeyCode::insert, true)},
      {"home", key(KeyCode::home, true)},     {"end", key(KeyCode::end, true)},
      {"pageup", key(KeyCode::page_up, true)}, {"pagedown", key(KeyCode::page_down, true)},
      {"up", key(KeyCode::up, true)},         {"arrowup", key(KeyCode::up, true)},
      {"down", key(KeyCode::down, true)},     {"arrowdown", key(KeyCode::down, true)},
      {"left", key(KeyCode::left, true)},     {"arrowleft", key(KeyCode::left, true)},
      {"right", key(KeyCode::right, true)},   {"arrowright", key(KeyCode::right, true)},
  };
  for (const auto& [k, v] : kNamed) {
    if (k == n) return v;
  }
  return std::nullopt;
}

// The single character of `s`, if it is exactly one.
std::optional<char32_t> single_char(std::string_view s) {
  std::optional<char32_t> only;
  int count = 0;
  qn::detail::for_each_char_lossy(s, [&](char32_t cp, std::string_view) {
    ++count;
    only = cp;
  });
  if (count != 1) return std::nullopt;
  return only;
}

}  // namespace

Result<Chord, Failure> parse_chord(Worker& w, std::string_view k) {
  std::vector<std::string> parts;
  if (k == "+") {
    parts.emplace_back("+");
  } else {
    std::size_t start = 0;
    for (;;) {
      const std::size_t plus = k.find('+', start);
      parts.push_back(text::trim(k.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start)));
      if (plus == std::string_view::npos) break;
      start = plus + 1;
    }
  }
  Chord chord;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto m = modifier(parts[i]);
    if (!m) return Failure::error(fmt::format("unknown modifier {} in {}", parts[i], k));
    chord.keys.push_back(*m);
  }
  const std::string& last = parts.back();
  const auto ch = single_char(last);
  if (chord.keys.empty() && ch && !(*ch <= 0x1F || (*ch >= 0x7F && *ch <= 0x9F))) {
    chord.text = last;
    return chord;
  }
  if (auto named = named_key(last)) {
    chord.keys.push_back(*named);
    return chord;
  }
  if (!ch || *ch > 0xFFFF) return Failure::error(fmt::format("unknown key {}", last));
  auto layout = w.desk.input.key_for_char(*ch);
  if (!layout) return Failure::error(fmt::format("unknown key {}", last));
  const Key shift = key(KeyCode::shift);
  if (layout->shift && std::find(chord.keys.begin(), chord.keys.end(), shift) == chord.keys.end()) {
    chord.keys.push_back(shift);
  }
  chord.keys.push_back(Key{layout->code, false});
  return chord;
}

Result<void, Failure> press(Worker& w, std::string_view k) {
  auto chord = parse_chord(w, k);
  if (!chord) return chord.error();
  if (chord->text) return type_text(w, *chord->text);
  auto target = app_target(w, "typing stopped");
  if (!target) return target.error();
  // Modifiers (with an added Shift) come before the key in the events; the
  // key itself is the last of `keys`.
  std::vector<InputEvent> events;
  for (const auto& kk : chord->keys) events.push_back(ev(Kind::key_down, kk));
  for (auto it = chord->keys.rbegin(); it != chord->keys.rend(); ++it) events.push_back(ev(Kind::key_up, *it));
  return send_keys(w, *target, events);
}

std::vector<InputEvent> text_events(std::string_view t) {
  std::vector<InputEvent> out;
  qn::detail::for_each_char_lossy(t, [&](char32_t cp, std::string_view) {
    if (cp == '\r') return;
    if (cp == '\n') {
      out.push_back(ev(Kind::key_down, key(KeyCode::enter)));
      out.push_back(ev(Kind::key_up, key(KeyCode::enter)));
      return;
    }
    if (cp >= 0x10000) {
      const char32_t v = cp - 0x10000;
      const auto hi = static_cast<std::uint16_t>(0xD800 + (v >> 10));
      const auto lo = static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF));
      out.push_back(ev(Kind::char_down, {}, hi));
      out.push_back(ev(Kind::char_up, {}, hi));
      out.push_back(ev(Kind::char_down, {}, lo));
      out.push_back(ev(Kind::char_up, {}, lo));
      return;
    }
    out.push_back(ev(Kind::char_down, {}, static_cast<std::uint16_t>(cp)));
    out.push_back(ev(Kind::char_up, {}, static_cast<std::uint16_t>(cp)));
  });
  return out;
}

Result<void, Failure> type_text(Worker& w, std::string_view t) {
  const auto events = text_events(t);
  if (events.empty()) return {};
  auto target = app_target(w, "typing stopped");
  if (!target) return target.error();
  // The focus is checked before each batch: a program that takes it while
  // the text is typed gets none of the rest.
  for (std::size_t i = 0; i < events.size(); i += kTypeBatch) {
    const std::vector<InputEvent> batch(events.begin() + static_cast<std::ptrdiff_t>(i),
                                        events.begin() + static_cast<std::ptrdiff_t>(std::min(events.size(), i + kTypeBatch)));
    if (auto s = send_keys(w, *target, batch); !s) return s;
    w.clock().sleep(w.timings.type_pause);
  }
  return {};
}

}  // namespace qn::worker::input
