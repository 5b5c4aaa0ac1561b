#pragma once
// The accessibility side of the worker: what the worker reads of an element
// (its role one of the desktop roles), the element table's lookups, element
// search, the UI tree snapshot and the actions on a stored element.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/records.hpp"
#include "desktop/roles.hpp"
#include "worker/context.hpp"

namespace qn::worker::elements {

// What the worker reads of one element.
struct ElementInfo {
  std::string name;
  std::string automation_id;
  std::string class_name;
  std::optional<std::string> value;
  std::string role;
  Rect bounds;
  std::optional<std::string> checked;
  bool visible = false;
  bool enabled = true;
  bool focused = false;
  std::optional<bool> selected;
  std::optional<bool> expanded;
};

ElementInfo element_record(const backend::ElementProps& p);

// The first non-blank name among the descendants, depth first, to depth 3.
std::optional<std::string> child_name(const backend::NameTree& tree, int depth);
// The record of an element with its name taken from its children when needed.
ElementInfo named_record(backend::Element& e);

// Stored elements.
Result<Rect, Failure> element_rect(Worker& w, std::uint32_t id);
Result<backend::WindowId, Failure> element_window(Worker& w, std::uint32_t id);
qn::desktop::Element store_ocr(Worker& w, std::string text, Rect rect, const backend::WindowFacts& window);

// Search: the element of the target windows that the query names, stored;
// nullopt when none matches.
Result<std::optional<qn::desktop::Element>, Failure> find(Worker& w, const std::vector<backend::WindowFacts>& windows,
                                                  const qn::desktop::Query& q);
// Largest number of elements of one window that a search looks at.
inline constexpr std::size_t kSearchCap = 2000;

// The UI tree of the target windows under an "application" root.
struct SnapshotLimits {
  int budget = 3000;
  int depth = 60;
};
qn::desktop::Node snapshot(Worker& w, const std::vector<backend::WindowFacts>& windows, std::string_view title,
                           SnapshotLimits limits = {});

// Actions.
Result<std::string, Failure> click(Worker& w, std::uint32_t id, std::uint32_t count);
Result<std::string, Failure> fill(Worker& w, std::uint32_t id, std::string_view value);
Result<std::pair<std::int32_t, std::int32_t>, Failure> click_point(Worker& w, std::uint32_t id);

inline constexpr std::string_view kUnknownElement = "unknown element; find it again";
inline constexpr std::string_view kElementGone = "the element is no longer there";

}  // namespace qn::worker::elements
