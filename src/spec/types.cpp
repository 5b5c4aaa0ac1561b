/*
 * Maps kind texts to enum values and back, applies the object name rule and implements the
 * key-sorted table. Lookup and `set` share one binary search over a vector whose keys stay sorted
 * and unique; `append_sorted` skips that search and so relies on its caller for the order. Both
 * parsers compare against the `as_str` texts, so a text is spelled in one place. When a spec kind
 * does not parse, an edit-distance pass over the listed kinds may add a suggestion to the error.
 */
#include "spec/types.hpp"

#include <algorithm>
#include <cassert>
#include <optional>
#include <vector>
#include <fmt/format.h>

#include "core/quoted.hpp"

namespace qn::spec {

// Integers beyond 2^53 can lose their low digits: 9007199254740993 becomes 9007199254740992. With
// both integer cases ruled out, `std::get` finds the double and does not throw.
double SpecNumber::to_f64() const noexcept {
  if (const auto* u = std::get_if<std::uint64_t>(&value)) return static_cast<double>(*u);
  if (const auto* i = std::get_if<std::int64_t>(&value)) return static_cast<double>(*i);
  return std::get<double>(value);
}

namespace {
// Byte order of keys (std::string_view compares as unsigned bytes).
struct KeyLess {
  bool operator()(const SpecEntry& e, std::string_view k) const { return std::string_view(e.key) < k; }
};
}  // namespace

// Going through `set` lets the list come in any order; of two equal keys the later value wins.
SpecTable::SpecTable(std::initializer_list<std::pair<std::string_view, SpecValue>> init) {
  for (const auto& [k, v] : init) set(std::string(k), v);
}

const SpecValue* SpecTable::find(std::string_view key) const {
  // The search yields the first key not less than `key`, which may be a different one: looking for
  // "b" among "a" and "c" lands on "c". Hence the equality test that follows.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key, KeyLess{});
  if (it != entries_.end() && it->key == key) return &it->value;
  return nullptr;
}

SpecValue* SpecTable::find(std::string_view key) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key, KeyLess{});
  if (it != entries_.end() && it->key == key) return &it->value;
  return nullptr;
}

// The returned reference, like the pointers from `find`, points into the vector; a later insertion
// or append can invalidate it.
SpecValue& SpecTable::set(std::string key, SpecValue value) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), std::string_view(key), KeyLess{});
  if (it != entries_.end() && it->key == key) {
    it->value = std::move(value);
    return it->value;
  }
  // Inserting at the lower bound keeps the keys sorted, at the cost of shifting every later entry.
  it = entries_.insert(it, SpecEntry{std::move(key), std::move(value)});
  return it->value;
}

void SpecTable::append_sorted(std::string key, SpecValue value) {
  // The strict comparison rules out equal keys as well as smaller ones. A key out of order would
  // break the binary search in `find` and `set`.
  assert(entries_.empty() || std::string_view(entries_.back().key) < std::string_view(key));
  entries_.push_back(SpecEntry{std::move(key), std::move(value)});
}

std::string_view as_str(SpecKind kind) noexcept {
  switch (kind) {
    case SpecKind::Layer: return "Layer";
    case SpecKind::Bundle: return "Bundle";
    case SpecKind::Route: return "Route";
    case SpecKind::Secret: return "Secret";
    case SpecKind::Journey: return "Journey";
    case SpecKind::RolloutPolicy: return "RolloutPolicy";
    case SpecKind::ApprovalPolicy: return "ApprovalPolicy";
    case SpecKind::Settings: return "Settings";
    case SpecKind::Placement: return "Placement";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compilers can
  // warn when a new kind lacks a text.
  return "Layer";
}

std::string_view as_str(AgentKind kind) noexcept {
  switch (kind) {
    case AgentKind::Telegraf: return "telegraf";
    case AgentKind::ElasticAgent: return "elastic-agent";
    case AgentKind::QuarnelAgent: return "quarnel-agent";
    case AgentKind::Vector: return "vector";
  }
  return "telegraf";
}

namespace types {

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Edits (insert, delete, replace one byte) from `a` to `b`, ASCII case ignored.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  // After round i, row[j] is the distance between the first i bytes of `a` and the first j bytes
  // of `b`. The starting row is the cost of inserting j bytes into an empty text.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // Saved before row[j] is overwritten, because the next column needs it as its diagonal.
      const std::size_t above = row[j];
      const std::size_t replace = diagonal + (ascii_lower(a[i - 1]) == ascii_lower(b[j - 1]) ? 0 : 1);
      row[j] = std::min({above + 1, row[j - 1] + 1, replace});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The kind a mistyped kind text most likely meant: the one it differs from
// in ASCII case alone, else the closest within two edits.
std::optional<SpecKind> nearest_spec_kind(std::string_view text) {
  // Caps the quadratic work on long input. The longest kind text has 14 bytes, so nothing above 16
  // could be within two edits anyway.
  if (text.size() > 64) return std::nullopt;
  std::optional<SpecKind> best;
  // Starting at 3 admits distances 0 to 2, and the strict comparison below lets the kind listed
  // first win a tie.
  std::size_t best_distance = 3;
  for (SpecKind k : kSpecKindsAsListed) {
    const std::size_t d = edit_distance(text, as_str(k));
    if (d < best_distance) {
      best = k;
      best_distance = d;
    }
  }
  return best;
}

}  // namespace

Result<SpecKind> parse_spec_kind(std::string_view text) {
  for (SpecKind k : kAllSpecKinds)
    if (as_str(k) == text) return k;
  std::string message = fmt::format("unknown kind {}: a document's kind is one of ", quoted(text));
  for (std::size_t i = 0; i < std::size(kSpecKindsAsListed); ++i) {
    if (i > 0) message += ", ";
    message += as_str(kSpecKindsAsListed[i]);
  }
  // For "rout" the case of the r costs nothing and the missing e costs 1, so Route is suggested.
  if (const auto nearest = nearest_spec_kind(text)) message += fmt::format("; did you mean {}?", quoted(as_str(*nearest)));
  return make_error(std::move(message));
}

Result<AgentKind> parse_agent_kind(std::string_view text) {
  for (AgentKind k : kAllAgentKinds)
    if (as_str(k) == text) return k;
  return make_error(fmt::format("unknown AgentKind {}", quoted(text)));
}

bool is_valid_name(SpecKind kind, std::string_view name) noexcept {
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  // Secret names have no length limit here and, unlike other names, may begin or end with an
  // underscore.
  if (kind == SpecKind::Secret) {
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
  }
  // The empty check must come before `front` and `back`, which are undefined on an empty name.
  // Only the ends are restricted further: "a..b" passes, "-a" does not.
  if (name.empty() || name.size() > 253) return false;
  if (!lower_or_digit(name.front()) || !lower_or_digit(name.back())) return false;
  return std::all_of(name.begin(), name.end(),
                     [&](char c) { return lower_or_digit(c) || c == '-' || c == '.'; });
}

}  // namespace types
}  // namespace qn::spec
