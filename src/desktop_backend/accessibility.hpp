#pragma once
// The accessibility tree of a window: its elements with their properties and
// the actions they offer, found by a search or read as a whole.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_backend/common.hpp"

namespace qn::desktop_backend {

enum class ToggleState { off, on, mixed };
enum class ExpandState { collapsed, expanded, partial, leaf };

// The actions an element may offer.
enum class Pattern { toggle, invoke, select, expand_collapse, value, scroll_into_view };

// What a search or tree read fetched of one element in one go. An absent
// member could not be read (or the element lacks the pattern behind it).
struct ElementProps {
  std::optional<std::string> role;  // a desktop role name ("button", "edit", ...); absent: none of them
  std::optional<std::string> name;
  std::optional<std::string> automation_id;
  std::optional<std::string> class_name;
  std::optional<bool> offscreen;
  std::optional<bool> enabled;
  std::optional<bool> focused;
  std::optional<Box> bounds;
  std::optional<bool> password;
  bool has_value = false;            // offers a value
  std::optional<std::string> value;  // the value, when it could be read
  std::optional<ToggleState> toggle;
  std::optional<bool> selected;
  std::optional<ExpandState> expand;
};

// The names below an element (every descendant, not only controls), for an
// element that takes its name from its children.
struct NameTree {
  std::optional<std::string> name;  // absent: unreadable
  std::vector<NameTree> children;
};

// One element of an app's accessibility tree, as a search or a tree read gave
// it. props() and children() are what that read fetched; the other calls are
// live calls into the app.
class Element {
 public:
  virtual ~Element() = default;
  virtual const ElementProps& props() const = 0;
  // The control children the tree read fetched (empty after a search).
  virtual const std::vector<std::shared_ptr<Element>>& children() const = 0;
  // The names of every descendant, read now.
  virtual Result<NameTree, Fault> name_tree() = 0;

  virtual Result<std::optional<std::string>, Fault> current_role() = 0;
  virtual Result<bool, Fault> current_offscreen() = 0;
  virtual Result<Box, Fault> current_bounds() = 0;
  virtual bool has_pattern(Pattern p) = 0;
  virtual Result<ToggleState, Fault> toggle_state() = 0;
  virtual Result<void, Fault> toggle() = 0;
  virtual Result<void, Fault> invoke() = 0;
  virtual Result<void, Fault> select() = 0;
  virtual Result<ExpandState, Fault> expand_state() = 0;
  virtual Result<void, Fault> expand() = 0;
  virtual Result<void, Fault> collapse() = 0;
  virtual Result<bool, Fault> read_only() = 0;
  virtual Result<void, Fault> set_value(std::string_view text) = 0;
  virtual Result<bool, Fault> keyboard_focusable() = 0;
  virtual Result<void, Fault> set_focus() = 0;
  virtual Result<void, Fault> scroll_into_view() = 0;
};
using ElementPtr = std::shared_ptr<Element>;

// The part of a search the desktop matches itself: every control element of
// the window's subtree (the window's own element included) whose role,
// automation id and class name equal the given ones.
struct Condition {
  std::optional<std::string> role;
  std::optional<std::string> automation_id;
  std::optional<std::string> class_name;
};

class Accessibility {
 public:
  virtual ~Accessibility() = default;
  virtual Result<std::vector<ElementPtr>, Fault> find_all(WindowId w, const Condition& c) = 0;
  // The window's element with its whole control subtree read in one go.
  virtual Result<ElementPtr, Fault> subtree(WindowId w) = 0;
  // Number of control elements below the window (for readiness).
  virtual Result<std::size_t, Fault> descendant_count(WindowId w) = 0;
};

}  // namespace qn::desktop_backend
