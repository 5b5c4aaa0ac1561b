#include "worker/elements.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qn::worker {

std::uint32_t ElementTable::store(StoredElement e) {
  if (map_.size() >= kCapacity) map_.clear();
  const std::uint32_t id = next_id_;
  next_id_ = next_id_ == UINT32_MAX ? 1 : next_id_ + 1;
  map_[id] = std::move(e);
  return id;
}

const StoredElement* ElementTable::get(std::uint32_t id) const {
  auto it = map_.find(id);
  return it == map_.end() ? nullptr : &it->second;
}

}  // namespace qn::worker

namespace qn::worker::elements {

using qn::desktop::Element;
using qn::desktop::Node;

ElementInfo element_record(const backend::ElementProps& p) {
  ElementInfo info;
  info.role = p.role && qn::desktop::is_role(*p.role) ? *p.role : std::string(qn::desktop::kUnknownRole);
  if (p.password != std::optional<bool>(true) && p.has_value && p.value && !p.value->empty()) {
    info.value = text::first_chars(*p.value, 500);
  }
  if (p.bounds) info.bounds = rect_of(*p.bounds);
  info.visible = info.bounds.width > 0 && info.bounds.height > 0 && p.offscreen == std::optional<bool>(false);
  if (p.toggle) {
    switch (*p.toggle) {
      case backend::ToggleState::off: info.checked = "false"; break;
      case backend::ToggleState::on: info.checked = "true"; break;
      case backend::ToggleState::mixed: info.checked = "mixed"; break;
    }
  }
  info.selected = p.selected;
  if (p.expand) {
    switch (*p.expand) {
      case backend::ExpandState::collapsed: info.expanded = false; break;
      case backend::ExpandState::expanded:
      case backend::ExpandState::partial: info.expanded = true; break;
      case backend::ExpandState::leaf: break;
    }
  }
  info.name = p.name ? text::trim(*p.name) : std::string();
  info.automation_id = p.automation_id.value_or("");
  info.class_name = p.class_name.value_or("");
  info.enabled = p.enabled.value_or(true);
  info.focused = p.focused.value_or(false);
  return info;
}

std::optional<std::string> child_name(const backend::NameTree& tree, int depth) {
  if (depth > 3) return std::nullopt;
  for (const auto& c : tree.children) {
    std::string n = c.name ? text::trim(*c.name) : std::string();
    if (!n.empty()) return n;
    if (auto deeper = child_name(c, depth + 1)) return deeper;
  }
  return std::nullopt;
}

ElementInfo named_record(backend::Element& e) {
  ElementInfo info = element_record(e.props());
  if (info.name.empty() && qn::desktop::role_has(info.role, qn::desktop::kNamedByChildren)) {
    if (auto tree = e.name_tree()) {
      if (auto n = child_name(*tree, 0)) info.name = std::move(*n);
    }
  }
  return info;
}

// ---------------------------------------------------------------------------
// Table

Result<Rect, Failure> element_rect(Worker& w, std::uint32_t id) {
  const StoredElement* s = w.table.get(id);
  if (s == nullptr) return Failure::error(std::string(kUnknownElement));
  if (s->ocr_rect) return *s->ocr_rect;
  auto b = s->element->current_bounds();
  if (!b) {
    if (b.error().is_gone()) return Failure::fail(std::string(kElementGone));
    return error_of(b.error());
  }
  return rect_of(*b);
}

Result<backend::WindowId, Failure> element_window(Worker& w, std::uint32_t id) {
  const StoredElement* s = w.table.get(id);
  if (s == nullptr) return Failure::error(std::string(kUnknownElement));
  return s->window;
}

Element store_ocr(Worker& w, std::string text_found, Rect rect, const backend::WindowFacts& window) {
  Element e;
  e.id = w.table.store(StoredElement{window.id, nullptr, rect});
  e.role = "text";
  e.name = std::move(text_found);
  e.visible = true;
  e.enabled = true;
  e.bounds = rect;
  e.window = window.title;
  return e;
}

// ---------------------------------------------------------------------------
// Search

namespace {

struct Candidate {
  ElementInfo info;
  backend::ElementPtr element;
  const backend::WindowFacts* window;
};

}  // namespace

Result<std::optional<Element>, Failure> find(Worker& w, const std::vector<backend::WindowFacts>& windows,
                                     const qn::desktop::Query& q) {
  backend::Condition cond;
  if (q.role) {
    std::string role = qn::desktop::normalize_role(*q.role);
    if (!qn::desktop::is_role(role)) {
      return Failure::error(fmt::format("unknown role {}; desktop roles: {}", *q.role, qn::desktop::roles_text()));
    }
    cond.role = std::move(role);
  }
  cond.automation_id = q.automation_id;
  cond.class_name = q.class_name;

  std::vector<Candidate> candidates;
  for (const auto& win : windows) {
    auto found = w.desk.accessibility.find_all(win.id, cond);
    if (!found) continue;
    const std::size_t n = std::min(found->size(), kSearchCap);
    for (std::size_t i = 0; i < n; ++i) {
      const backend::ElementPtr& e = (*found)[i];
      if (!e) continue;
      candidates.push_back(Candidate{named_record(*e), e, &win});
    }
  }

  if (q.name) {
    const std::string wanted = text::collapse_whitespace(*q.name);
    std::vector<Candidate> exact;
    for (auto& c : candidates) {
      if (text::collapse_whitespace(c.info.name) == wanted) exact.push_back(c);
    }
    if (exact.empty()) {
      const std::string low = text::lower(wanted);
      for (auto& c : candidates) {
        if (text::lower(text::collapse_whitespace(c.info.name)).find(low) != std::string::npos) exact.push_back(c);
      }
    }
    candidates = std::move(exact);
  }
  if (q.text) {
    const std::string wanted = text::lower(text::collapse_whitespace(*q.text));
    std::vector<Candidate> kept;
    for (auto& c : candidates) {
      const bool in_name = text::lower(text::collapse_whitespace(c.info.name)).find(wanted) != std::string::npos;
      const bool in_value =
          c.info.value && text::lower(text::collapse_whitespace(*c.info.value)).find(wanted) != std::string::npos;
      if (in_name || in_value) kept.push_back(c);
    }
    candidates = std::move(kept);
  }
  if (candidates.empty()) return std::optional<Element>();
  auto chosen = std::find_if(candidates.begin(), candidates.end(), [](const Candidate& c) { return c.info.visible; });
  if (chosen == candidates.end()) chosen = candidates.begin();

  Element e;
  e.id = w.table.store(StoredElement{chosen->window->id, chosen->element, std::nullopt});
  e.role = chosen->info.role;
  e.name = chosen->info.name;
  e.automation_id = chosen->info.automation_id;
  e.class_name = chosen->info.class_name;
  e.value = chosen->info.value;
  e.bounds = chosen->info.bounds;
  e.visible = chosen->info.visible;
  e.enabled = chosen->info.enabled;
  e.window = chosen->window->title;
  return std::optional<Element>(std::move(e));
}

// ---------------------------------------------------------------------------
// Snapshot

namespace {

std::vector<Node> snapshot_node(backend::Element& e, int& budget, int depth, const SnapshotLimits& limits) {
  if (depth > limits.depth || budget <= 0) return {};
  ElementInfo info = named_record(e);
  std::vector<Node> children;
  for (const auto& c : e.children()) {
    if (!c) continue;
    auto nodes = snapshot_node(*c, budget, depth + 1, limits);
    for (auto& n : nodes) children.push_back(std::move(n));
  }
  const bool container =
      info.role == qn::desktop::kUnknownRole || qn::desktop::role_has(info.role, qn::desktop::kFoldedWhenNameless);
  if (container && info.name.empty() && info.automation_id.empty() && depth != 0) return children;
  if (info.role == "text" && info.name.empty()) return {};
  budget = std::max(0, budget - 1);
  if (children.size() == 1 && children[0].role == "text" && children[0].name == info.name &&
      children[0].children.empty()) {
    children.clear();
  }
  Node n;
  n.role = info.role;
  if (!info.name.empty()) n.name = info.name;
  n.value = info.value;
  if (!info.automation_id.empty()) n.automation_id = info.automation_id;
  n.checked = info.checked;
  if (!info.enabled) n.disabled = true;
  n.expanded = info.expanded;
  if (info.focused) n.focused = true;
  if (info.selected == std::optional<bool>(true)) n.selected = true;
  n.children = std::move(children);
  return {std::move(n)};
}

}  // namespace

Node snapshot(Worker& w, const std::vector<backend::WindowFacts>& windows, std::string_view title, SnapshotLimits limits) {
  int budget = limits.budget;
  Node root;
  root.role = "application";
  root.name = std::string(title);
  for (const auto& win : windows) {
    auto tree = w.desk.accessibility.subtree(win.id);
    if (!tree || !*tree) continue;
    auto nodes = snapshot_node(**tree, budget, 0, limits);
    Node wn;
    if (!nodes.empty()) {
      wn = std::move(nodes.front());
    }
    wn.role = "window";
    if (!win.title.empty()) wn.name = win.title;
    root.children.push_back(std::move(wn));
  }
  return root;
}

}  // namespace qn::worker::elements
