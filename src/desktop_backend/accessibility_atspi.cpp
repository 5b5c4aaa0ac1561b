// The accessibility tree of the session's apps through the accessibility bus
// (libatspi). Nothing is cached: every read asks the app, so what the worker
// sees is the app's state now. Search is a walk on our side (the worker then
// applies its filters and cap); actions map to the accessible's actions,
// states, selection, text and value interfaces.
#include <atspi/atspi.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/float_text.hpp"
#include "desktop_backend/accessibility_atspi.hpp"

namespace qn::desktop_backend {

namespace {

// Largest number of elements one walk of a window reads (the worker's own cap
// is lower; this only bounds a runaway tree), and its depth.
constexpr std::size_t kWalkCap = 5000;
constexpr int kWalkDepth = 60;

// The main context of the accessibility bus connection: its own, so that the
// process's default context belongs to the tray thread's GTK alone.
GMainContext* bus_context() {
  static GMainContext* const context = g_main_context_new();
  return context;
}

// Handles the messages the bus connection received (signals the library
// listens to), so they do not pile up between requests.
void pump() {
  for (int i = 0; i < 1000 && g_main_context_iteration(bus_context(), FALSE); ++i) {
  }
}

// A GObject reference owned here.
struct Ref {
  AtspiAccessible* p = nullptr;
  Ref() = default;
  explicit Ref(AtspiAccessible* adopt) : p(adopt) {}
  Ref(const Ref& o) : p(o.p) {
    if (p != nullptr) g_object_ref(p);
  }
  Ref& operator=(const Ref& o) {
    if (this != &o) {
      Ref copy(o);
      std::swap(p, copy.p);
    }
    return *this;
  }
  ~Ref() {
    if (p != nullptr) g_object_unref(p);
  }
  explicit operator bool() const { return p != nullptr; }
};

// A GError turned into a fault: an object that is gone (its app ended, the
// widget was destroyed) is `gone`.
Fault fault_of(GError* e, std::string_view what) {
  std::string text = fmt::format("{}: {}", what, e != nullptr && e->message != nullptr ? e->message : "failed");
  const bool gone = e != nullptr && e->message != nullptr &&
                    (std::strstr(e->message, "UnknownObject") != nullptr ||
                     std::strstr(e->message, "ServiceUnknown") != nullptr ||
                     std::strstr(e->message, "does not exist") != nullptr ||
                     std::strstr(e->message, "No such") != nullptr ||
                     std::strstr(e->message, "defunct") != nullptr);
  if (e != nullptr) g_error_free(e);
  return gone ? Fault::gone(std::move(text)) : Fault::failed(std::move(text));
}

std::string take_string(gchar* s) {
  std::string out = s != nullptr ? std::string(s) : std::string();
  g_free(s);
  return out;
}

struct States {
  AtspiStateSet* set = nullptr;
  explicit States(AtspiAccessible* a) : set(atspi_accessible_get_state_set(a)) {}
  ~States() {
    if (set != nullptr) g_object_unref(set);
  }
  States(const States&) = delete;
  States& operator=(const States&) = delete;
  bool has(AtspiStateType t) const { return set != nullptr && atspi_state_set_contains(set, t); }
  bool empty() const {
    if (set == nullptr) return true;
    GArray* a = atspi_state_set_get_states(set);
    const bool none = a == nullptr || a->len == 0;
    if (a != nullptr) g_array_free(a, TRUE);
    return none;
  }
};

std::vector<std::string> interfaces_of(AtspiAccessible* a) {
  std::vector<std::string> out;
  GArray* arr = atspi_accessible_get_interfaces(a);
  if (arr == nullptr) return out;
  for (guint i = 0; i < arr->len; ++i) {
    gchar* s = g_array_index(arr, gchar*, i);
    if (s != nullptr) out.emplace_back(s);
    g_free(s);
  }
  g_array_free(arr, TRUE);
  return out;
}

bool has_iface(const std::vector<std::string>& ifaces, std::string_view name) {
  return std::find(ifaces.begin(), ifaces.end(), name) != ifaces.end();
}

std::vector<std::string> action_names(AtspiAccessible* a) {
  std::vector<std::string> out;
  AtspiAction* act = atspi_accessible_get_action_iface(a);
  if (act == nullptr) return out;
  GError* e = nullptr;
  const gint n = atspi_action_get_n_actions(act, &e);
  if (e != nullptr) g_error_free(e);
  for (gint i = 0; i < n; ++i) {
    GError* e2 = nullptr;
    out.push_back(take_string(atspi_action_get_action_name(act, i, &e2)));
    if (e2 != nullptr) g_error_free(e2);
  }
  g_object_unref(act);
  return out;
}

// Runs the first action of `wanted` the element offers.
Result<void, Fault> do_named_action(AtspiAccessible* a, std::initializer_list<std::string_view> wanted) {
  const auto names = action_names(a);
  for (std::string_view w : wanted) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] != w) continue;
      AtspiAction* act = atspi_accessible_get_action_iface(a);
      if (act == nullptr) return Fault::failed("the element has no actions");
      GError* e = nullptr;
      const gboolean ok = atspi_action_do_action(act, static_cast<gint>(i), &e);
      g_object_unref(act);
      if (e != nullptr) return fault_of(e, "the action failed");
      if (!ok) return Fault::failed(fmt::format("the app refused the action {}", w));
      return {};
    }
  }
  return Fault::failed("the element offers no such action");
}

bool offers_action(AtspiAccessible* a, std::initializer_list<std::string_view> wanted) {
  for (const auto& n : action_names(a)) {
    for (std::string_view w : wanted) {
      if (n == w) return true;
    }
  }
  return false;
}

const std::initializer_list<std::string_view> kToggleActions = {"toggle", "click", "press", "activate"};
const std::initializer_list<std::string_view> kInvokeActions = {"click", "press", "activate", "jump", "invoke"};
const std::initializer_list<std::string_view> kExpandActions = {"expand or contract", "expand", "collapse", "press",
                                                               "activate"};

bool toggleable_role(AtspiRole r) {
  return r == ATSPI_ROLE_CHECK_BOX || r == ATSPI_ROLE_TOGGLE_BUTTON || r == ATSPI_ROLE_CHECK_MENU_ITEM;
}

std::string number_text(double v) {
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e15) return fmt::format("{}", static_cast<long long>(v));
  return qn::float_text(v);
}

std::optional<std::string> text_of(AtspiAccessible* a) {
  AtspiText* t = atspi_accessible_get_text_iface(a);
  if (t == nullptr) return std::nullopt;
  GError* e = nullptr;
  const gint n = atspi_text_get_character_count(t, &e);
  std::optional<std::string> out;
  if (e == nullptr) {
    gchar* s = atspi_text_get_text(t, 0, n, &e);
    if (e == nullptr) out = take_string(s);
    else g_free(s);
  }
  if (e != nullptr) g_error_free(e);
  g_object_unref(t);
  return out;
}

std::optional<double> value_of(AtspiAccessible* a) {
  AtspiValue* v = atspi_accessible_get_value_iface(a);
  if (v == nullptr) return std::nullopt;
  GError* e = nullptr;
  const double d = atspi_value_get_current_value(v, &e);
  g_object_unref(v);
  if (e != nullptr) {
    g_error_free(e);
    return std::nullopt;
  }
  return d;
}

std::optional<Box> extents_of(AtspiAccessible* a, GError** err) {
  AtspiComponent* c = atspi_accessible_get_component_iface(a);
  if (c == nullptr) return std::nullopt;
  AtspiRect* r = atspi_component_get_extents(c, ATSPI_COORD_TYPE_SCREEN, err);
  g_object_unref(c);
  if (r == nullptr) return std::nullopt;
  Box b{r->x, r->y, r->width, r->height};
  g_free(r);
  return b;
}

// The element, as one read of it gave it.
class AtspiElement : public Element {
 public:
  explicit AtspiElement(Ref ref) : ref_(std::move(ref)) {}

  // Reads every property the worker looks at.
  void read() {
    AtspiAccessible* a = ref_.p;
    GError* e = nullptr;
    const AtspiRole role = atspi_accessible_get_role(a, &e);
    if (e == nullptr) {
      role_ = role;
      const auto name = desktop_role_of(static_cast<int>(role));
      if (!name.empty()) props_.role = std::string(name);
    } else {
      g_error_free(e);
      e = nullptr;
    }
    gchar* name = atspi_accessible_get_name(a, &e);
    if (e == nullptr) props_.name = take_string(name);
    else { g_free(name); g_error_free(e); e = nullptr; }
    gchar* id = atspi_accessible_get_accessible_id(a, &e);
    if (e == nullptr) {
      std::string s = take_string(id);
      if (!s.empty()) props_.automation_id = std::move(s);
    } else { g_free(id); g_error_free(e); e = nullptr; }

    States st(a);
    if (!st.empty()) {
      props_.offscreen = !st.has(ATSPI_STATE_SHOWING) || !st.has(ATSPI_STATE_VISIBLE);
      props_.enabled = st.has(ATSPI_STATE_ENABLED) || st.has(ATSPI_STATE_SENSITIVE);
      props_.focused = st.has(ATSPI_STATE_FOCUSED);
      if (st.has(ATSPI_STATE_CHECKABLE) || toggleable_role(role_)) {
        props_.toggle = st.has(ATSPI_STATE_INDETERMINATE) ? ToggleState::mixed
                        : st.has(ATSPI_STATE_CHECKED) || st.has(ATSPI_STATE_PRESSED) ? ToggleState::on
                                                                                     : ToggleState::off;
      }
      if (st.has(ATSPI_STATE_SELECTABLE)) props_.selected = st.has(ATSPI_STATE_SELECTED);
      if (st.has(ATSPI_STATE_EXPANDABLE) || role_ == ATSPI_ROLE_COMBO_BOX) {
        props_.expand = st.has(ATSPI_STATE_EXPANDED) ? ExpandState::expanded : ExpandState::collapsed;
      }
      editable_ = st.has(ATSPI_STATE_EDITABLE) && !st.has(ATSPI_STATE_READ_ONLY);
    }
    ifaces_ = interfaces_of(a);
    props_.bounds = extents_of(a, &e);
    if (e != nullptr) { g_error_free(e); e = nullptr; props_.bounds.reset(); }
    props_.password = role_ == ATSPI_ROLE_PASSWORD_TEXT;
    if (has_iface(ifaces_, "EditableText")) {
      props_.has_value = true;
      if (!*props_.password) props_.value = text_of(a);
    } else if (has_iface(ifaces_, "Value")) {
      props_.has_value = true;
      if (auto v = value_of(a)) props_.value = number_text(*v);
    }
  }

  const ElementProps& props() const override { return props_; }
  const std::vector<ElementPtr>& children() const override { return children_; }
  std::vector<ElementPtr>& mutable_children() { return children_; }
  AtspiAccessible* raw() const { return ref_.p; }

  Result<NameTree, Fault> name_tree() override {
    pump();
    NameTree t;
    names_below(ref_.p, t, 0);
    return t;
  }

  Result<std::optional<std::string>, Fault> current_role() override {
    pump();
    GError* e = nullptr;
    const AtspiRole r = atspi_accessible_get_role(ref_.p, &e);
    if (e != nullptr) return fault_of(e, "reading the role");
    const auto name = desktop_role_of(static_cast<int>(r));
    if (name.empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::string(name));
  }

  Result<bool, Fault> current_offscreen() override {
    pump();
    States st(ref_.p);
    if (st.empty() || st.has(ATSPI_STATE_DEFUNCT)) return Fault::gone("the element is gone");
    return !st.has(ATSPI_STATE_SHOWING) || !st.has(ATSPI_STATE_VISIBLE);
  }

  Result<Box, Fault> current_bounds() override {
    pump();
    GError* e = nullptr;
    auto b = extents_of(ref_.p, &e);
    if (e != nullptr) return fault_of(e, "reading the bounds");
    if (!b) return Fault::failed("the element has no place on screen");
    return *b;
  }

  bool has_pattern(Pattern p) override {
    pump();
    switch (p) {
      case Pattern::toggle: return props_.toggle.has_value() && offers_action(ref_.p, kToggleActions);
      case Pattern::invoke: return !props_.toggle && offers_action(ref_.p, kInvokeActions);
      case Pattern::select: return props_.selected.has_value();
      case Pattern::expand_collapse: return props_.expand.has_value() && offers_action(ref_.p, kExpandActions);
      case Pattern::value: return props_.has_value;
      case Pattern::scroll_into_view: return has_iface(ifaces_, "Component");
    }
    return false;
  }

  Result<ToggleState, Fault> toggle_state() override {
    pump();
    States st(ref_.p);
    if (st.empty() || st.has(ATSPI_STATE_DEFUNCT)) return Fault::gone("the element is gone");
    if (st.has(ATSPI_STATE_INDETERMINATE)) return ToggleState::mixed;
    return st.has(ATSPI_STATE_CHECKED) || st.has(ATSPI_STATE_PRESSED) ? ToggleState::on : ToggleState::off;
  }

  Result<void, Fault> toggle() override {
    pump();
    return do_named_action(ref_.p, kToggleActions);
  }
  Result<void, Fault> invoke() override {
    pump();
    return do_named_action(ref_.p, kInvokeActions);
  }

  Result<void, Fault> select() override {
    pump();
    GError* e = nullptr;
    Ref parent(atspi_accessible_get_parent(ref_.p, &e));
    if (e != nullptr) return fault_of(e, "selecting");
    const gint index = atspi_accessible_get_index_in_parent(ref_.p, &e);
    if (e != nullptr) return fault_of(e, "selecting");
    if (parent) {
      AtspiSelection* sel = atspi_accessible_get_selection_iface(parent.p);
      if (sel != nullptr) {
        const gboolean ok = atspi_selection_select_child(sel, index, &e);
        g_object_unref(sel);
        if (e != nullptr) return fault_of(e, "selecting");
        if (ok) return {};
      }
    }
    // A radio button or a tab selects itself when clicked.
    return do_named_action(ref_.p, {"select", "click", "press", "activate"});
  }

  Result<ExpandState, Fault> expand_state() override {
    pump();
    States st(ref_.p);
    if (st.empty() || st.has(ATSPI_STATE_DEFUNCT)) return Fault::gone("the element is gone");
    if (st.has(ATSPI_STATE_EXPANDED)) return ExpandState::expanded;
    if (st.has(ATSPI_STATE_EXPANDABLE) || role_ == ATSPI_ROLE_COMBO_BOX) return ExpandState::collapsed;
    return ExpandState::leaf;
  }
  Result<void, Fault> expand() override {
    pump();
    return do_named_action(ref_.p, {"expand", "expand or contract", "press", "activate"});
  }
  Result<void, Fault> collapse() override {
    pump();
    return do_named_action(ref_.p, {"collapse", "expand or contract", "press", "activate"});
  }

  Result<bool, Fault> read_only() override {
    pump();
    if (has_iface(ifaces_, "EditableText")) {
      States st(ref_.p);
      return !(st.has(ATSPI_STATE_EDITABLE) && !st.has(ATSPI_STATE_READ_ONLY));
    }
    if (has_iface(ifaces_, "Value")) {
      States st(ref_.p);
      return st.has(ATSPI_STATE_READ_ONLY);
    }
    return true;
  }

  Result<void, Fault> set_value(std::string_view text) override {
    pump();
    const std::string t(text);
    GError* e = nullptr;
    if (has_iface(ifaces_, "EditableText")) {
      AtspiEditableText* et = atspi_accessible_get_editable_text_iface(ref_.p);
      if (et == nullptr) return Fault::failed("the element takes no text");
      const gboolean ok = atspi_editable_text_set_text_contents(et, t.c_str(), &e);
      g_object_unref(et);
      if (e != nullptr) return fault_of(e, "setting the text");
      if (!ok) return Fault::failed("the app refused the text");
      return {};
    }
    AtspiValue* v = atspi_accessible_get_value_iface(ref_.p);
    if (v == nullptr) return Fault::failed("the element takes no value");
    double d = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
    if (ec != std::errc() || end != t.data() + t.size()) {
      g_object_unref(v);
      return Fault::failed(fmt::format("{} is not a number", t));
    }
    const gboolean ok = atspi_value_set_current_value(v, d, &e);
    g_object_unref(v);
    if (e != nullptr) return fault_of(e, "setting the value");
    if (!ok) return Fault::failed("the app refused the value");
    return {};
  }

  Result<bool, Fault> keyboard_focusable() override {
    pump();
    States st(ref_.p);
    if (st.empty() || st.has(ATSPI_STATE_DEFUNCT)) return Fault::gone("the element is gone");
    return st.has(ATSPI_STATE_FOCUSABLE);
  }

  Result<void, Fault> set_focus() override {
    pump();
    AtspiComponent* c = atspi_accessible_get_component_iface(ref_.p);
    if (c == nullptr) return Fault::failed("the element cannot take the focus");
    GError* e = nullptr;
    const gboolean ok = atspi_component_grab_focus(c, &e);
    g_object_unref(c);
    if (e != nullptr) return fault_of(e, "focusing");
    if (!ok) return Fault::failed("the app refused the focus");
    return {};
  }

  Result<void, Fault> scroll_into_view() override {
    pump();
    AtspiComponent* c = atspi_accessible_get_component_iface(ref_.p);
    if (c == nullptr) return Fault::failed("the element cannot scroll");
    GError* e = nullptr;
    atspi_component_scroll_to(c, ATSPI_SCROLL_ANYWHERE, &e);
    g_object_unref(c);
    if (e != nullptr) return fault_of(e, "scrolling");
    return {};
  }

 private:
  static void names_below(AtspiAccessible* a, NameTree& t, int depth) {
    if (depth > 4) return;
    GError* e = nullptr;
    const gint n = atspi_accessible_get_child_count(a, &e);
    if (e != nullptr) {
      g_error_free(e);
      return;
    }
    for (gint i = 0; i < n && i < 200; ++i) {
      Ref c(atspi_accessible_get_child_at_index(a, i, &e));
      if (e != nullptr) {
        g_error_free(e);
        e = nullptr;
        continue;
      }
      if (!c) continue;
      NameTree child;
      gchar* name = atspi_accessible_get_name(c.p, &e);
      if (e == nullptr) child.name = take_string(name);
      else { g_free(name); g_error_free(e); e = nullptr; }
      names_below(c.p, child, depth + 1);
      t.children.push_back(std::move(child));
    }
  }

  Ref ref_;
  AtspiRole role_ = ATSPI_ROLE_INVALID;
  ElementProps props_;
  std::vector<std::string> ifaces_;
  bool editable_ = false;
  std::vector<ElementPtr> children_;
};

std::shared_ptr<AtspiElement> make_element(const Ref& r) {
  auto el = std::make_shared<AtspiElement>(r);
  el->read();
  return el;
}

// The children of an accessible.
std::vector<Ref> children_of(AtspiAccessible* a) {
  std::vector<Ref> out;
  GError* e = nullptr;
  const gint n = atspi_accessible_get_child_count(a, &e);
  if (e != nullptr) {
    g_error_free(e);
    return out;
  }
  for (gint i = 0; i < n; ++i) {
    Ref c(atspi_accessible_get_child_at_index(a, i, &e));
    if (e != nullptr) {
      g_error_free(e);
      e = nullptr;
      continue;
    }
    if (c) out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

struct AtspiAccessibility::Impl {
  // The app accessible of a process.
  std::optional<Ref> app_of(std::uint32_t pid) {
    Ref desktop(atspi_get_desktop(0));
    if (!desktop) return std::nullopt;
    for (auto& app : children_of(desktop.p)) {
      GError* e = nullptr;
      const guint p = atspi_accessible_get_process_id(app.p, &e);
      if (e != nullptr) {
        g_error_free(e);
        continue;
      }
      if (p == pid) return app;
    }
    return std::nullopt;
  }

  Result<Ref, Fault> window_of(const WindowFacts& w) {
    pump();
    if (w.process_id == 0) return Fault::failed("the window names no process");
    auto app = app_of(w.process_id);
    if (!app) return Fault::failed(fmt::format("process {} is not on the accessibility bus", w.process_id));
    std::optional<Ref> by_name, by_place;
    int named = 0;
    for (auto& top : children_of(app->p)) {
      GError* e = nullptr;
      std::string name = take_string(atspi_accessible_get_name(top.p, &e));
      if (e != nullptr) {
        g_error_free(e);
        continue;
      }
      auto box = extents_of(top.p, &e);
      if (e != nullptr) {
        g_error_free(e);
        e = nullptr;
      }
      const bool same_place = box && box->width == w.rect.width && box->height == w.rect.height;
      if (!w.title.empty() && name == w.title) {
        ++named;
        if (!by_name || same_place) by_name = top;
      }
      if (same_place && !by_place) by_place = top;
    }
    if (by_name) return *by_name;
    if (by_place) return *by_place;
    (void)named;
    return Fault::failed(fmt::format("the window {} is not on the accessibility bus yet", w.title));
  }

  // Every element of the subtree (the root included) whose role is one of
  // `roles` (all when empty), in document order.
  void walk(const Ref& at, const std::vector<int>& roles, std::vector<Ref>& out, std::size_t& seen, int depth) {
    if (seen >= kWalkCap || depth > kWalkDepth) return;
    ++seen;
    if (roles.empty()) {
      out.push_back(at);
    } else {
      GError* e = nullptr;
      const AtspiRole r = atspi_accessible_get_role(at.p, &e);
      if (e != nullptr) {
        g_error_free(e);
      } else if (std::find(roles.begin(), roles.end(), static_cast<int>(r)) != roles.end()) {
        out.push_back(at);
      }
    }
    for (auto& c : children_of(at.p)) walk(c, roles, out, seen, depth + 1);
  }

  std::shared_ptr<AtspiElement> tree(const Ref& at, std::size_t& seen, int depth) {
    auto el = make_element(at);
    ++seen;
    if (depth >= kWalkDepth) return el;
    for (auto& c : children_of(at.p)) {
      if (seen >= kWalkCap) break;
      el->mutable_children().push_back(tree(c, seen, depth + 1));
    }
    return el;
  }
};

namespace {
// The limit of one call to an app (the library's own for apps it has known
// for a while), in milliseconds.
constexpr int kCallLimitMs = 800;
}  // namespace

AtspiAccessibility::AtspiAccessibility(Windows& windows, std::unique_ptr<Impl> impl)
    : windows_(windows), impl_(std::move(impl)) {}
AtspiAccessibility::~AtspiAccessibility() = default;

boost::system::result<std::unique_ptr<AtspiAccessibility>, std::string> AtspiAccessibility::open(Windows& windows) {
  const int r = atspi_init();
  if (r != 0 && r != 1) return std::string("the accessibility bus cannot be reached");
  atspi_set_main_context(bus_context());
  // An app that does not answer (hung, or held still while another client
  // of the session has the X server grabbed) costs each call the library's
  // limit for a call and no more: without the longer grace it gives an app
  // it has met only lately (15 s), which would carry a bounded wait far past
  // its bound.
  atspi_set_timeout(kCallLimitMs, 0);
  Ref desktop(atspi_get_desktop(0));
  if (!desktop) return std::string("the accessibility bus has no desktop");
  GError* e = nullptr;
  (void)atspi_accessible_get_child_count(desktop.p, &e);
  if (e != nullptr) {
    std::string why = e->message != nullptr ? e->message : "no answer";
    g_error_free(e);
    return fmt::format("the accessibility bus does not answer: {}", why);
  }
  return std::unique_ptr<AtspiAccessibility>(new AtspiAccessibility(windows, std::make_unique<Impl>()));
}

Result<std::vector<ElementPtr>, Fault> AtspiAccessibility::find_all(WindowId id, const Condition& c) {
  auto w = windows_.window_facts(id);
  if (!w) return Fault::gone("the window is gone");
  auto win = impl_->window_of(*w);
  if (!win) return win.error();
  std::vector<int> roles;
  if (c.role) {
    roles = atspi_roles_of(*c.role);
    if (roles.empty()) return std::vector<ElementPtr>();
  }
  std::vector<Ref> found;
  std::size_t seen = 0;
  impl_->walk(*win, roles, found, seen, 0);
  std::vector<ElementPtr> out;
  for (auto& r : found) {
    auto el = make_element(r);
    if (c.automation_id && el->props().automation_id.value_or("") != *c.automation_id) continue;
    if (c.class_name && el->props().class_name.value_or("") != *c.class_name) continue;
    out.push_back(std::move(el));
  }
  return out;
}

Result<ElementPtr, Fault> AtspiAccessibility::subtree(WindowId id) {
  auto w = windows_.window_facts(id);
  if (!w) return Fault::gone("the window is gone");
  auto win = impl_->window_of(*w);
  if (!win) return win.error();
  std::size_t seen = 0;
  return ElementPtr(impl_->tree(*win, seen, 0));
}

Result<std::size_t, Fault> AtspiAccessibility::descendant_count(WindowId id) {
  auto w = windows_.window_facts(id);
  if (!w) return Fault::gone("the window is gone");
  auto win = impl_->window_of(*w);
  if (!win) return win.error();
  // Counting stops early: the worker only asks whether the window has content.
  std::vector<Ref> all;
  std::size_t seen = 0;
  std::vector<Ref> level = children_of(win->p);
  std::size_t count = 0;
  while (!level.empty() && count < 64) {
    std::vector<Ref> next;
    for (auto& r : level) {
      ++count;
      for (auto& c : children_of(r.p)) next.push_back(std::move(c));
    }
    level = std::move(next);
  }
  (void)all;
  (void)seen;
  return count;
}

}  // namespace qn::desktop_backend
