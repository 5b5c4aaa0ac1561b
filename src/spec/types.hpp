#pragma once
// Shared types of spec documents: the value tree `SpecValue` a document is
// read into, the object kinds `SpecKind` and `AgentKind` with their texts, and
// the name rule of objects.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"

namespace qn::spec {

// ---------------------------------------------------------------------------
// Value tree

// A number of a spec document: an unsigned integer (0 and above), a signed
// integer (negative values) or a finite 64-bit float.
struct SpecNumber {
  std::variant<std::uint64_t, std::int64_t, double> value;

  static SpecNumber from_int(std::int64_t v) {
    return v < 0 ? SpecNumber{v} : SpecNumber{static_cast<std::uint64_t>(v)};
  }
  bool is_float() const noexcept { return std::holds_alternative<double>(value); }
  bool is_integer() const noexcept { return !is_float(); }
  const std::uint64_t* as_unsigned() const noexcept { return std::get_if<std::uint64_t>(&value); }
  const std::int64_t* as_signed() const noexcept { return std::get_if<std::int64_t>(&value); }
  // The number as a float (integers converted to the nearest float).
  double to_f64() const noexcept;
  friend bool operator==(const SpecNumber&, const SpecNumber&) = default;
};

class SpecValue;
struct SpecEntry;

// A table of a spec document: text keys to values, at most one entry per key,
// always kept and iterated in byte order of the keys.
class SpecTable {
 public:
  using iterator = std::vector<SpecEntry>::const_iterator;

  // The special members are defined below, once SpecEntry is complete.
  SpecTable() noexcept;
  SpecTable(const SpecTable&);
  SpecTable(SpecTable&&) noexcept;
  SpecTable& operator=(const SpecTable&);
  SpecTable& operator=(SpecTable&&) noexcept;
  ~SpecTable();
  SpecTable(std::initializer_list<std::pair<std::string_view, SpecValue>> init);

  iterator begin() const noexcept;
  iterator end() const noexcept;
  std::size_t size() const noexcept;
  bool empty() const noexcept;
  const SpecEntry& front() const;

  // The value under `key`, or null when absent.
  const SpecValue* find(std::string_view key) const;
  SpecValue* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Sets `key` to `value`, replacing an earlier value.
  SpecValue& set(std::string key, SpecValue value);
  // Appends an entry whose key sorts after every key held (no check beyond a
  // debug assertion); used when building from an already sorted source.
  void append_sorted(std::string key, SpecValue value);

  friend bool operator==(const SpecTable&, const SpecTable&);

 private:
  std::vector<SpecEntry> entries_;
};

using SpecArray = std::vector<SpecValue>;

// The value tree of a spec document.
class SpecValue {
 public:
  struct Null {
    friend bool operator==(Null, Null) = default;
  };
  using Variant = std::variant<Null, bool, SpecNumber, std::string, SpecArray, SpecTable>;

  SpecValue() = default;
  SpecValue(Null) {}
  SpecValue(bool b) : v_(b) {}
  SpecValue(SpecNumber n) : v_(n) {}
  SpecValue(std::string s) : v_(std::move(s)) {}
  SpecValue(std::string_view s) : v_(std::string(s)) {}
  SpecValue(const char* s) : v_(std::string(s)) {}
  SpecValue(SpecArray a) : v_(std::move(a)) {}
  SpecValue(SpecTable t) : v_(std::move(t)) {}
  static SpecValue unsigned_int(std::uint64_t v) { return SpecValue(SpecNumber{v}); }
  static SpecValue signed_int(std::int64_t v) { return SpecValue(SpecNumber::from_int(v)); }
  static SpecValue float_number(double v) { return SpecValue(SpecNumber{v}); }

  bool is_null() const noexcept { return std::holds_alternative<Null>(v_); }
  bool is_bool() const noexcept { return std::holds_alternative<bool>(v_); }
  bool is_number() const noexcept { return std::holds_alternative<SpecNumber>(v_); }
  bool is_string() const noexcept { return std::holds_alternative<std::string>(v_); }
  bool is_array() const noexcept { return std::holds_alternative<SpecArray>(v_); }
  bool is_table() const noexcept { return std::holds_alternative<SpecTable>(v_); }

  const bool* as_bool() const noexcept { return std::get_if<bool>(&v_); }
  const SpecNumber* as_number() const noexcept { return std::get_if<SpecNumber>(&v_); }
  const std::string* as_string() const noexcept { return std::get_if<std::string>(&v_); }
  const SpecArray* as_array() const noexcept { return std::get_if<SpecArray>(&v_); }
  const SpecTable* as_table() const noexcept { return std::get_if<SpecTable>(&v_); }
  SpecArray* as_array() noexcept { return std::get_if<SpecArray>(&v_); }
  SpecTable* as_table() noexcept { return std::get_if<SpecTable>(&v_); }

  const Variant& variant() const noexcept { return v_; }

  friend bool operator==(const SpecValue&, const SpecValue&) = default;

 private:
  Variant v_;
};

struct SpecEntry {
  std::string key;
  SpecValue value;
  friend bool operator==(const SpecEntry&, const SpecEntry&) = default;
};

inline SpecTable::SpecTable() noexcept = default;
inline SpecTable::SpecTable(const SpecTable&) = default;
inline SpecTable::SpecTable(SpecTable&&) noexcept = default;
inline SpecTable& SpecTable::operator=(const SpecTable&) = default;
inline SpecTable& SpecTable::operator=(SpecTable&&) noexcept = default;
inline SpecTable::~SpecTable() = default;
inline SpecTable::iterator SpecTable::begin() const noexcept { return entries_.begin(); }
inline SpecTable::iterator SpecTable::end() const noexcept { return entries_.end(); }
inline std::size_t SpecTable::size() const noexcept { return entries_.size(); }
inline bool SpecTable::empty() const noexcept { return entries_.empty(); }
inline const SpecEntry& SpecTable::front() const { return entries_.front(); }
inline bool operator==(const SpecTable& a, const SpecTable& b) { return a.entries_ == b.entries_; }

// ---------------------------------------------------------------------------
// Object kinds

// The kind of a spec document.
enum class SpecKind : std::uint8_t {
  Layer,
  Bundle,
  Route,
  Secret,
  Journey,
  RolloutPolicy,
  ApprovalPolicy,
  Settings,
  Placement,
};
inline constexpr SpecKind kAllSpecKinds[] = {
    SpecKind::Layer,         SpecKind::Bundle,         SpecKind::Route,
    SpecKind::Secret,        SpecKind::Journey,        SpecKind::RolloutPolicy,
    SpecKind::ApprovalPolicy, SpecKind::Settings,      SpecKind::Placement,
};
// The kinds in the order messages list them for a user: the journey's own
// kinds first, the managed agents' last.
inline constexpr SpecKind kSpecKindsAsListed[] = {
    SpecKind::Journey,   SpecKind::Secret,   SpecKind::RolloutPolicy, SpecKind::ApprovalPolicy, SpecKind::Placement,
    SpecKind::Settings,  SpecKind::Layer,    SpecKind::Bundle,        SpecKind::Route,
};

// The managed agent that a Layer, Bundle, Route or rollout policy configures.
enum class AgentKind : std::uint8_t {
  Telegraf,
  ElasticAgent,
  QuarnelAgent,  // the product's own agent
  Vector,
};
inline constexpr AgentKind kAllAgentKinds[] = {
    AgentKind::Telegraf, AgentKind::ElasticAgent, AgentKind::QuarnelAgent, AgentKind::Vector};

// The texts of the kinds: Layer, Bundle, ...; telegraf, elastic-agent, ...
std::string_view as_str(SpecKind kind) noexcept;
std::string_view as_str(AgentKind kind) noexcept;

namespace types {

// Exact, case-sensitive. An unknown kind text fails with "unknown kind
// \"…\": a document's kind is one of Journey, Secret, …" and, when one of
// them differs from it in case alone or by at most two edits, "; did you
// mean \"…\"?"; an unknown agent kind with "unknown AgentKind \"…\"".
Result<SpecKind> parse_spec_kind(std::string_view text);
Result<AgentKind> parse_agent_kind(std::string_view text);

// The object name rule: for a Secret one or more of A-Z, a-z, 0-9 and "_";
// for every other kind 1 to 253 bytes of a-z, 0-9, "-" and ".", beginning and
// ending with a letter or digit.
bool is_valid_name(SpecKind kind, std::string_view name) noexcept;

}  // namespace types
}  // namespace qn::spec
