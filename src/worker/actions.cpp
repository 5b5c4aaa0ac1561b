// Acting on a stored element: through the element's own actions where it has
// a suitable one, else with real input on its window brought to the front.
#include "worker/app.hpp"
#include "worker/elements.hpp"
#include "worker/input.hpp"

namespace qn::worker::elements {

namespace {

Result<std::string, Failure> physical_click(Worker& w, std::uint32_t id, std::uint32_t count) {
  auto point = click_point(w, id);
  if (!point) return point.error();
  auto window = element_window(w, id);
  if (!window) return window.error();
  if (auto f = app::focus_window(w, *window); !f) return f.error();
  if (auto c = input::click(w, point->first, point->second, count); !c) return c.error();
  return std::string("physical");
}

// Waits for the toggle state to differ from `before`. Only a state that can
// be read counts as a change: an unreadable state after the toggle proves
// nothing, so the wait goes on (and ends in a physical click).
bool toggle_confirmed(Worker& w, backend::Element& e, const Result<backend::ToggleState, backend::Fault>& before) {
  const auto deadline = w.clock().now() + w.timings.toggle_wait;
  for (;;) {
    auto now_state = e.toggle_state();
    if (now_state) {
      if (!before || *now_state != *before) return true;
    }
    if (w.clock().now() >= deadline) return false;
    w.clock().sleep(w.timings.toggle_step);
  }
}

}  // namespace

Result<std::pair<std::int32_t, std::int32_t>, Failure> click_point(Worker& w, std::uint32_t id) {
  const StoredElement* s = w.table.get(id);
  if (s == nullptr) return Failure::error(std::string(kUnknownElement));
  if (s->element) {
    auto off = s->element->current_offscreen();
    if (off && *off && s->element->has_pattern(backend::Pattern::scroll_into_view)) {
      (void)s->element->scroll_into_view();
    }
  }
  auto r = element_rect(w, id);
  if (!r) return r.error();
  if (r->width <= 0 || r->height <= 0) {
    return Failure::fail("the element has no area on screen (hidden or scrolled away)");
  }
  return std::pair<std::int32_t, std::int32_t>(r->x + r->width / 2, r->y + r->height / 2);
}

Result<std::string, Failure> click(Worker& w, std::uint32_t id, std::uint32_t count) {
  if (count >= 2) return physical_click(w, id, count);
  const StoredElement* s = w.table.get(id);
  if (s == nullptr) return Failure::error(std::string(kUnknownElement));
  if (!s->element) return physical_click(w, id, count);
  backend::ElementPtr e = s->element;

  auto role = e->current_role();
  const bool menu_item = role && *role && **role == "menuitem";
  auto off = e->current_offscreen();
  if (off && !*off) {
    auto r = element_rect(w, id);
    if (r && r->width > 0 && r->height > 0 && menu_item) return physical_click(w, id, count);
  }

  if (e->has_pattern(backend::Pattern::toggle)) {
    auto before = e->toggle_state();
    if (!e->toggle()) return physical_click(w, id, count);
    if (toggle_confirmed(w, *e, before)) return std::string("toggle");
    return physical_click(w, id, count);
  }
  if (e->has_pattern(backend::Pattern::invoke) && e->invoke()) return std::string("invoke");
  if (e->has_pattern(backend::Pattern::select) && e->select()) return std::string("select");
  if (!e->has_pattern(backend::Pattern::expand_collapse)) return physical_click(w, id, count);
  auto state = e->expand_state();
  const bool collapse = state && *state == backend::ExpandState::expanded;
  auto done = collapse ? e->collapse() : e->expand();
  if (done) return std::string("expand");
  return physical_click(w, id, count);
}

Result<std::string, Failure> fill(Worker& w, std::uint32_t id, std::string_view value) {
  const StoredElement* s = w.table.get(id);
  if (s == nullptr) return Failure::error(std::string(kUnknownElement));
  if (!s->element) return Failure::error("text found by OCR cannot be filled; select the field itself");
  backend::ElementPtr e = s->element;
  const backend::WindowId window = s->window;

  // A box that says it is read-only takes no text, neither through its value
  // nor through the keyboard: filling it would report text that is not there.
  auto read_only = e->has_pattern(backend::Pattern::value) ? e->read_only() : Result<bool, backend::Fault>(false);
  if (read_only && *read_only) return Failure::fail("the element is read-only");
  if (e->has_pattern(backend::Pattern::value) && read_only && !*read_only) {
    if (e->set_value(value)) return std::string("value");
  }
  auto focusable = e->keyboard_focusable();
  if (!focusable || !*focusable) return Failure::error("the element is not editable");
  if (auto f = app::focus_window(w, window); !f) return f.error();
  if (auto f = e->set_focus(); !f) {
    if (f.error().is_gone()) return Failure::fail(std::string(kElementGone));
    return error_of(f.error());
  }
  if (auto p = input::press(w, "Control+a"); !p) return p.error();
  if (!value.empty()) {
    if (auto t = input::type_text(w, value); !t) return t.error();
  } else {
    if (auto p = input::press(w, "Delete"); !p) return p.error();
  }
  return std::string("keyboard");
}

}  // namespace qn::worker::elements
