// Readers of spec documents: the envelope, the hand-written bodies of Layer,
// Bundle and Route, the instances with their key paths, and the record
// readers of every other body.
#include "spec/objects.hpp"

#include <bitset>
#include <fmt/format.h>

#include "core/float_text.hpp"
#include "core/quoted.hpp"

namespace qn::spec {

// ---------------------------------------------------------------------------
// Paths and errors

std::string FieldPath::text() const {
  // An index is joined without a dot and a name after it with one, so the segments stages, 0 and
  // name give "stages[0].name", while a path that starts with an index gives "[0].name". The empty
  // path gives ".", which FieldError::text uses as the sign to leave the path out.
  if (segments.empty()) return ".";
  std::string out;
  bool first = true;
  for (const auto& s : segments) {
    switch (s.kind) {
      case Segment::Kind::Index:
        fmt::format_to(std::back_inserter(out), "[{}]", s.index);
        break;
      case Segment::Kind::Key:
      case Segment::Kind::Variant:
        if (!first) out.push_back('.');
        out += s.text;
        break;
      case Segment::Kind::Unreadable:
        if (!first) out.push_back('.');
        out.push_back('?');
        break;
    }
    first = false;
  }
  return out;
}

std::string FieldError::text() const {
  // A fault at the root has no path worth showing, so its message stands alone. Otherwise the path
  // goes in front, as in "viewport.width: invalid type: boolean `true`, expected u32".
  std::string p = path.text();
  if (p == ".") return message;
  return fmt::format("{}: {}", p, message);
}

// Boost.System finds this function by argument-dependent lookup and calls it when value() is asked
// of a result that holds a FieldError. Path and message become one text in the exception; the
// source location is not used.
void throw_exception_from_error(const FieldError& e, const boost::source_location&) {
  throw ErrorException(e.text());
}

// Tests width, height and then area, and returns the message of the first limit that is passed. A
// value equal to a limit is accepted, since the comparisons are strict.
std::optional<std::string> viewport_fault(Viewport viewport) {
  if (viewport.width > kMaxViewportSide)
    return fmt::format("viewport width {} is larger than {} pixels", viewport.width, kMaxViewportSide);
  if (viewport.height > kMaxViewportSide)
    return fmt::format("viewport height {} is larger than {} pixels", viewport.height, kMaxViewportSide);
  // One side is widened before the multiplication. In 32 bits 65536 x 65536 would wrap to 0 and
  // pass the test; in 64 bits the product of two 32-bit sides always fits.
  if (std::uint64_t{viewport.width} * viewport.height > kMaxViewportPixels)
    return fmt::format("viewport {}x{} has more than {} pixels", viewport.width, viewport.height, kMaxViewportPixels);
  return std::nullopt;
}

// The words written here must agree with the EnumDesc name tables below, which read them back. A
// word changed in one place only would make the written text unreadable to the reader.
std::string_view as_str(Assurance a) noexcept { return a == Assurance::High ? "high" : "low"; }
std::string_view as_str(Charset c) noexcept { return c == Charset::Printable ? "printable" : "any"; }
std::string_view as_str(Ensure e) noexcept { return e == Ensure::Absent ? "absent" : "present"; }
// read_instances compares against these same three words. The switch has no default, so a compiler
// can warn about an enumerator that is not handled; the return after it is reached only by a value
// outside the enumerators.
std::string_view as_str(MergeOp m) noexcept {
  switch (m) {
    case MergeOp::Append: return "append";
    case MergeOp::Replace: return "replace";
    case MergeOp::Remove: return "remove";
  }
  return "append";
}

// A missing plugin and one that is not a string both give nullopt. read_route checks only that
// output is a table, so a Route that was read may well have no plugin name.
std::optional<std::string> Route::output_plugin() const {
  if (const SpecValue* v = output.find("plugin"))
    if (const std::string* s = v->as_string()) return *s;
  return std::nullopt;
}

namespace objects {
namespace {

// ---------------------------------------------------------------------------
// The record reading rules

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
template <class Names>
std::string name_list(const Names& names) {
  // The names may come as an array or a vector, so they are first copied into one list of views,
  // whose size then picks the wording. The views point into the caller's strings and are used only
  // during this call.
  std::vector<std::string_view> v(std::begin(names), std::end(names));
  if (v.empty()) return "nothing";
  if (v.size() == 1) return fmt::format("`{}`", v[0]);
  if (v.size() == 2) return fmt::format("`{}` or `{}`", v[0], v[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    fmt::format_to(std::back_inserter(out), "`{}`", v[i]);
  }
  return out;
}

// The integer forms are tried first because std::get<double> throws when the number holds another
// type. An integer thus shows as "integer `5`" and a float as "floating point" with its text.
std::string number_found(const SpecNumber& n) {
  if (const auto* u = n.as_unsigned()) return fmt::format("integer `{}`", *u);
  if (const auto* i = n.as_signed()) return fmt::format("integer `{}`", *i);
  return fmt::format("floating point `{}`", float_text_point(std::get<double>(n.value)));
}

// The found-text of a value met where another kind was expected.
std::string found_text(const SpecValue& v) {
  // One overload for each kind of value. Scalars show their value, while an array or a table shows
  // only its kind, so its contents do not spill into the message.
  struct F {
    std::string operator()(const SpecValue::Null&) const { return "unit value"; }
    std::string operator()(bool b) const { return fmt::format("boolean `{}`", b); }
    std::string operator()(const SpecNumber& n) const { return number_found(n); }
    std::string operator()(const std::string& s) const { return "string " + quoted(s); }
    std::string operator()(const SpecArray&) const { return "sequence"; }
    std::string operator()(const SpecTable&) const { return "map"; }
  };
  return std::visit(F{}, v.variant());
}

std::string invalid_type(const SpecValue& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found_text(v), expected);
}

// State of one read: the current path and the first failure.
struct Reader {
  // Works as a stack. A reader pushes a segment before it descends and pops it only on success, so
  // at a failure the stack still names the place of the fault. A pop missing on a success path
  // would give later findings a wrong path.
  std::vector<FieldPath::Segment> path;
  // Set by fail() and by nothing else. As the readers stop at the first false, it holds the fault
  // that ended the read, and run_reader may use it without a test once a read has returned false.
  std::optional<FieldError> error;

  // Copies the path as it stands now, so a caller pushes the segment it wants named before it
  // calls this. The result is always false, which lets a reader write "return r.fail(...)".
  bool fail(std::string message) {
    error = FieldError{FieldPath{path}, std::move(message)};
    return false;
  }
  // The key is copied into the segment, so an error built from the path does not depend on the
  // value tree staying alive.
  void push_key(std::string_view key) {
    path.push_back(FieldPath::Segment{FieldPath::Segment::Kind::Key, std::string(key), 0});
  }
  void push_variant(std::string_view name) {
    path.push_back(FieldPath::Segment{FieldPath::Segment::Kind::Variant, std::string(name), 0});
  }
  void push_index(std::size_t i) { path.push_back(FieldPath::Segment{FieldPath::Segment::Kind::Index, {}, i}); }
  void pop() { path.pop_back(); }
};

// --- scalar kinds

bool read_value(Reader& r, const SpecValue& v, std::string& out) {
  // The overloads of read_value are picked by the exact type of out, which is a non-const
  // reference. A field whose type has no overload does not compile, where a conversion might
  // otherwise have changed its value.
  if (const auto* s = v.as_string()) {
    out = *s;
    return true;
  }
  return r.fail(invalid_type(v, "a string"));
}

bool read_value(Reader& r, const SpecValue& v, bool& out) {
  if (const auto* b = v.as_bool()) {
    out = *b;
    return true;
  }
  return r.fail(invalid_type(v, "a boolean"));
}

bool read_value(Reader& r, const SpecValue& v, std::uint32_t& out) {
  // There are two kinds of refusal. An integer outside the range, such as 4294967296 or -1, is an
  // invalid value; anything that is not an integer is an invalid type. A float is refused even
  // when it is whole, so 5.0 does not pass for 5.
  if (const auto* n = v.as_number()) {
    if (const auto* u = n->as_unsigned()) {
      if (*u <= 0xFFFFFFFFu) {
        out = static_cast<std::uint32_t>(*u);
        return true;
      }
      return r.fail(fmt::format("invalid value: {}, expected u32", number_found(*n)));
    }
    if (n->as_signed()) return r.fail(fmt::format("invalid value: {}, expected u32", number_found(*n)));
  }
  return r.fail(invalid_type(v, "u32"));
}

bool read_value(Reader& r, const SpecValue& v, double& out) {
  // An integer is accepted here as well and converted, so 1 can be written where 1.0 is meant. The
  // reverse does not hold for the u32 reader.
  if (const auto* n = v.as_number()) {
    out = n->to_f64();
    return true;
  }
  return r.fail(invalid_type(v, "f64"));
}

bool read_value(Reader& r, const SpecValue& v, LabelSelector& out) {
  // The selector reader has its own errors without a path. The path therefore ends at the field
  // that holds the selector, as in "stages[0].selector: selector must be a table", and does not
  // point inside it.
  auto s = selector::read_selector(v);
  if (!s) return r.fail(s.error().message);
  out = std::move(*s);
  return true;
}

// --- enumerations

template <class E>
struct EnumDesc;
// The position of a name is the number of its enumerator, because read_variant_name casts the
// index. The names must follow the declaration order of the enum, with numbering from 0; a swap
// would compile and read "low" as High.
template <>
struct EnumDesc<Assurance> {
  static constexpr std::string_view names[] = {"low", "high"};
};
template <>
struct EnumDesc<Charset> {
  static constexpr std::string_view names[] = {"any", "printable"};
};
template <>
struct EnumDesc<AgentKind> {
  static constexpr std::string_view names[] = {"telegraf", "elastic-agent", "quarnel-agent", "vector"};
};

// Compares by exact bytes, so "High" is not "high". The failure lists the accepted names from the
// same table, so the message follows the table when a name is added.
template <class E>
bool read_variant_name(Reader& r, std::string_view text, E& out) {
  const auto& names = EnumDesc<E>::names;
  for (std::size_t i = 0; i < std::size(names); ++i) {
    if (names[i] == text) {
      out = static_cast<E>(i);
      return true;
    }
  }
  return r.fail(fmt::format("unknown variant `{}`, expected {}", text, name_list(names)));
}

// Takes either the bare name or a table with that name as its only key and a null value. The name
// is read before it is pushed on the path, so an unknown name is reported at the field itself,
// while a value that is not null is reported under the name.
template <class E>
  requires requires { EnumDesc<E>::names; }
bool read_value(Reader& r, const SpecValue& v, E& out) {
  if (const auto* s = v.as_string()) return read_variant_name(r, *s, out);
  if (const auto* t = v.as_table()) {
    if (t->size() != 1) return r.fail("invalid value: map, expected map with a single key");
    const auto& entry = t->front();
    if (!read_variant_name(r, entry.key, out)) return false;
    r.push_variant(entry.key);
    if (!entry.value.is_null()) return r.fail(invalid_type(entry.value, "unit"));
    r.pop();
    return true;
  }
  return r.fail(invalid_type(v, "string or map"));
}

// --- containers

// A record description: its name and fields in field order (specialised below
// for every record, leaves first).
template <class R>
struct RecordDesc;

// Declared ahead of their bodies because containers and records nest in both directions: a vector
// of Stage calls the record reader, and the RolloutPolicy record in turn holds that vector.
template <class T>
bool read_value(Reader& r, const SpecValue& v, std::vector<T>& out);
template <class T>
bool read_value(Reader& r, const SpecValue& v, std::map<std::string, T>& out);
template <class T>
  requires requires { RecordDesc<T>::name; }
bool read_value(Reader& r, const SpecValue& v, T& out);

template <class T>
bool read_value(Reader& r, const SpecValue& v, std::vector<T>& out) {
  // Items are read in order and the first bad one ends the read with its index still on the path,
  // so a number as the second entry is reported at "[1]". A single value is not taken as a list of
  // one.
  const SpecArray* a = v.as_array();
  if (!a) return r.fail(invalid_type(v, "a sequence"));
  out.clear();
  out.reserve(a->size());
  for (std::size_t i = 0; i < a->size(); ++i) {
    r.push_index(i);
    T item{};
    if (!read_value(r, (*a)[i], item)) return false;
    r.pop();
    out.push_back(std::move(item));
  }
  return true;
}

template <class T>
bool read_value(Reader& r, const SpecValue& v, std::map<std::string, T>& out) {
  // Keys are taken as they stand, without a rule on their form; only the values are checked. The
  // end of the map is passed as a hint, which saves the search when the table's keys arrive in
  // order and stays correct when they do not.
  const SpecTable* t = v.as_table();
  if (!t) return r.fail(invalid_type(v, "a map"));
  out.clear();
  for (const auto& [key, value] : *t) {
    r.push_key(key);
    T item{};
    if (!read_value(r, value, item)) return false;
    r.pop();
    out.emplace_hint(out.end(), key, std::move(item));
  }
  return true;
}

// --- records

enum class Presence : std::uint8_t { Required, Optional, Defaulted };

template <class R>
struct Field {
  std::string_view key;
  // Only Required is tested when a field is missing. Optional and Defaulted fields both keep the
  // value the fresh record gave them; what differs is the member's type, since only a
  // std::optional member accepts null.
  Presence presence;
  // A lambda without captures, stored as a plain function pointer. This lets fields of different
  // types stand in one array, each with the reader for its own member.
  bool (*read)(Reader&, const SpecValue&, R&);
  void (*clear)(R&);  // optional fields: make the field none
};

template <class T>
bool read_optional(Reader& r, const SpecValue& v, std::optional<T>& out) {
  // Null means absent here, so it clears the field. Another value is first read into a separate
  // item, and out is assigned only once that has succeeded.
  if (v.is_null()) {
    out.reset();
    return true;
  }
  T item{};
  if (!read_value(r, v, item)) return false;
  out = std::move(item);
  return true;
}

// Ties a document key to a member. The overloads of read_field see the member's type and choose
// between the optional and the plain reader, so the presence given here does not change how a
// value is read. An Optional field is meant for a std::optional member; nothing in the macro
// compares the two.
#define QN_FIELD(R, key, presence, member)                                                           \
  Field<R> {                                                                                         \
    key, Presence::presence,                                                                         \
        [](Reader& r, const SpecValue& v, R& o) { return read_field(r, v, o.member); },              \
        [](R& o) { clear_field(o.member); }                                                          \
  }

// Partial ordering prefers this overload for a std::optional member and the plain one below for
// the rest. A plain member therefore refuses null with "invalid type: unit value", even when its
// field may be left out.
template <class T>
bool read_field(Reader& r, const SpecValue& v, std::optional<T>& out) {
  return read_optional(r, v, out);
}
template <class T>
bool read_field(Reader& r, const SpecValue& v, T& out) {
  return read_value(r, v, out);
}
template <class T>
void clear_field(std::optional<T>& out) {
  out.reset();
}
template <class T>
void clear_field(T&) {}

template <class R>
std::string length_text() {
  // Gives texts such as "struct Viewport with 2 elements" or "struct Desktop with 1 element". The
  // count includes the fields that may be left out.
  const auto& fields = RecordDesc<R>::fields;
  const std::size_t n = std::size(fields);
  return fmt::format("struct {} with {} {}", RecordDesc<R>::name, n, n == 1 ? "element" : "elements");
}

template <class R>
std::string key_list() {
  // Field order is kept, so the message lists the keys in the order of the description and not in
  // that of the document.
  std::vector<std::string_view> keys;
  for (const auto& f : RecordDesc<R>::fields) keys.push_back(f.key);
  return name_list(keys);
}

// Reads a record from a table by key or from an array by position. Viewport accepts { width =
// 1280, height = 720 } as well as [1280, 720]. Because of the second form the order of the fields
// in a description is part of what is accepted: swapping two entries would change the meaning of
// such an array.
template <class T>
  requires requires { RecordDesc<T>::name; }
bool read_value(Reader& r, const SpecValue& v, T& out) {
  const auto& fields = RecordDesc<T>::fields;
  constexpr std::size_t n = std::size(RecordDesc<T>::fields);
  // Starts from a fresh record, so fields that the document leaves out have the struct's own
  // defaults and nothing remains from an earlier value of out.
  out = T{};
  if (const SpecTable* t = v.as_table()) {
    std::bitset<n> set;
    for (const auto& [key, value] : *t) {
      std::size_t idx = n;
      for (std::size_t i = 0; i < n; ++i)
        if (fields[i].key == key) idx = i;
      // The unknown key is pushed before the failure, so the path points at it. For a misspelt key
      // in a Viewport the message ends in "expected `width` or `height`".
      if (idx == n) {
        r.push_key(key);
        return r.fail(fmt::format("unknown field `{}`, expected {}", key, key_list<T>()));
      }
      // Tested before the push, so the path names the record and not the field.
      if (set.test(idx)) return r.fail(fmt::format("duplicate field `{}`", key));
      r.push_key(key);
      if (!fields[idx].read(r, value, out)) return false;
      r.pop();
      set.set(idx);
    }
    // Runs after the keys that are present were read, so a bad value is reported ahead of a
    // missing field. Of several missing fields the first in description order is named.
    for (std::size_t i = 0; i < n; ++i)
      if (!set.test(i) && fields[i].presence == Presence::Required)
        return r.fail(fmt::format("missing field `{}`", fields[i].key));
    return true;
  }
  if (const SpecArray* a = v.as_array()) {
    std::size_t i = 0;
    for (; i < n && i < a->size(); ++i) {
      r.push_index(i);
      if (!fields[i].read(r, (*a)[i], out)) return false;
      r.pop();
    }
    // Elements run out from the right, so the first Required field without one decides. [1280] for
    // a Viewport stops at i = 1 and gives "invalid length 1, expected struct Viewport with 2
    // elements". If only Optional or Defaulted fields remain, the short array is accepted.
    for (std::size_t j = i; j < n; ++j)
      if (fields[j].presence == Presence::Required)
        return r.fail(fmt::format("invalid length {}, expected {}", j, length_text<T>()));
    // Surplus elements are refused only after the first n were read, so a bad element among those
    // is reported first.
    if (a->size() > n) return r.fail(fmt::format("invalid length {}, expected fewer elements in array", a->size()));
    return true;
  }
  return r.fail(invalid_type(v, fmt::format("struct {}", RecordDesc<T>::name)));
}

// --- the records, leaves first

#define QN_RECORD(T, text)                       \
  template <>                                    \
  struct RecordDesc<T> {                         \
    static constexpr std::string_view name = text; \
    static const Field<T> fields[];              \
  };                                             \
  const Field<T> RecordDesc<T>::fields[] =

// The constraint on the record reader asks for RecordDesc<T>::name, so each nested record is
// described above the ones that hold it. A new nested record belongs above its holder too.
QN_RECORD(Viewport, "Viewport"){
    QN_FIELD(Viewport, "width", Required, width),
    QN_FIELD(Viewport, "height", Required, height),
};
// With viewport last and allowHosts defaulted, a Browser given as an array may hold just the start
// address.
QN_RECORD(Browser, "Browser"){
    QN_FIELD(Browser, "startUrl", Required, start_url),
    QN_FIELD(Browser, "allowHosts", Defaulted, allow_hosts),
    QN_FIELD(Browser, "viewport", Optional, viewport),
};
QN_RECORD(Desktop, "Desktop"){
    QN_FIELD(Desktop, "app", Required, app),
};
QN_RECORD(SecretRef, "SecretRef"){
    QN_FIELD(SecretRef, "secretRef", Required, secret_ref),
};
// Both targets are optional here, so the reader accepts a journey with both or with neither.
// journey_target tells these cases apart from the usable one.
QN_RECORD(Journey, "Journey"){
    QN_FIELD(Journey, "interval", Required, interval),
    QN_FIELD(Journey, "timeout", Required, timeout),
    QN_FIELD(Journey, "selector", Required, selector),
    QN_FIELD(Journey, "browser", Optional, browser),
    QN_FIELD(Journey, "desktop", Optional, desktop),
    QN_FIELD(Journey, "secrets", Defaulted, secrets),
    QN_FIELD(Journey, "script", Required, script),
    QN_FIELD(Journey, "evidence", Defaulted, evidence),
};
// Both fields may be left out, so an empty constraints table is accepted and gives the default
// charset without a length limit. That is not the same as no constraints table, which leaves the
// optional in Secret empty.
QN_RECORD(SecretConstraints, "SecretConstraints"){
    QN_FIELD(SecretConstraints, "charset", Defaulted, charset),
    QN_FIELD(SecretConstraints, "maxLength", Optional, max_length),
};
QN_RECORD(Secret, "Secret"){
    QN_FIELD(Secret, "minAssurance", Defaulted, min_assurance),
    QN_FIELD(Secret, "grant", Required, grant),
    QN_FIELD(Secret, "constraints", Optional, constraints),
};
QN_RECORD(AppliesTo, "AppliesTo"){
    QN_FIELD(AppliesTo, "agentKinds", Required, agent_kinds),
};
QN_RECORD(Stage, "Stage"){
    QN_FIELD(Stage, "name", Required, name),
    QN_FIELD(Stage, "selector", Required, selector),
    QN_FIELD(Stage, "bakeTime", Optional, bake_time),
};
QN_RECORD(Guardrails, "Guardrails"){
    QN_FIELD(Guardrails, "minInSyncRatio", Optional, min_in_sync_ratio),
    QN_FIELD(Guardrails, "maxHealthRegression", Optional, max_health_regression),
    QN_FIELD(Guardrails, "maxNotReporting", Optional, max_not_reporting),
};
// A missing guardrails table reads the same as an empty one: the member is a plain record whose
// own fields are all optional.
QN_RECORD(RolloutPolicy, "RolloutPolicy"){
    QN_FIELD(RolloutPolicy, "appliesTo", Required, applies_to),
    QN_FIELD(RolloutPolicy, "stages", Required, stages),
    QN_FIELD(RolloutPolicy, "guardrails", Defaulted, guardrails),
};
QN_RECORD(ApprovalPolicy, "ApprovalPolicy"){
    QN_FIELD(ApprovalPolicy, "anyHost", Required, any_host),
};
QN_RECORD(Placement, "Placement"){
    QN_FIELD(Placement, "among", Required, among),
    QN_FIELD(Placement, "count", Required, count),
    QN_FIELD(Placement, "spread", Optional, spread),
    QN_FIELD(Placement, "label", Required, label),
    QN_FIELD(Placement, "grace", Optional, grace),
};
QN_RECORD(Heartbeat, "Heartbeat"){
    QN_FIELD(Heartbeat, "interval", Optional, interval),
    QN_FIELD(Heartbeat, "logLevel", Optional, log_level),
    QN_FIELD(Heartbeat, "logLimit", Optional, log_limit),
};
QN_RECORD(HeartbeatStatus, "HeartbeatStatus"){
    QN_FIELD(HeartbeatStatus, "fail", Optional, fail),
    QN_FIELD(HeartbeatStatus, "warn", Optional, warn),
};
// None of the settings records has a Required field, so an empty body is accepted for each of
// them.
QN_RECORD(TelegrafSettings, "TelegrafSettings"){
    QN_FIELD(TelegrafSettings, "renderLevel", Optional, render_level),
    QN_FIELD(TelegrafSettings, "watchInterval", Optional, watch_interval),
    QN_FIELD(TelegrafSettings, "heartbeat", Optional, heartbeat),
    QN_FIELD(TelegrafSettings, "status", Optional, status),
};
QN_RECORD(ElasticSettings, "ElasticSettings"){
    QN_FIELD(ElasticSettings, "renderLevel", Optional, render_level),
    QN_FIELD(ElasticSettings, "pollTimeout", Optional, poll_timeout),
};
QN_RECORD(VectorSettings, "VectorSettings"){
    QN_FIELD(VectorSettings, "renderLevel", Optional, render_level),
    QN_FIELD(VectorSettings, "pollInterval", Optional, poll_interval),
    QN_FIELD(VectorSettings, "heartbeat", Optional, heartbeat),
};
QN_RECORD(JourneySettings, "JourneySettings"){
    QN_FIELD(JourneySettings, "renderLevel", Optional, render_level),
    QN_FIELD(JourneySettings, "metricLabels", Defaulted, metric_labels),
    QN_FIELD(JourneySettings, "failedRunsKept", Optional, failed_runs_kept),
    QN_FIELD(JourneySettings, "passedRunsKept", Optional, passed_runs_kept),
};
QN_RECORD(RetentionSettings, "RetentionSettings"){
    QN_FIELD(RetentionSettings, "statusEvents", Optional, status_events),
    QN_FIELD(RetentionSettings, "agentLogs", Optional, agent_logs),
    QN_FIELD(RetentionSettings, "secretDeliveries", Optional, secret_deliveries),
    QN_FIELD(RetentionSettings, "artifactsUnreferenced", Optional, artifacts_unreferenced),
    QN_FIELD(RetentionSettings, "silentAgents", Optional, silent_agents),
};
QN_RECORD(AssistantSettings, "AssistantSettings"){
    QN_FIELD(AssistantSettings, "defaultModel", Optional, default_model),
    QN_FIELD(AssistantSettings, "promptAddendum", Optional, prompt_addendum),
};
// This record is read by read_metadata. Only presence and type are looked at here, so an empty
// name still passes this step.
QN_RECORD(Metadata, "Metadata"){
    QN_FIELD(Metadata, "name", Required, name),
    QN_FIELD(Metadata, "owner", Required, owner),
    QN_FIELD(Metadata, "description", Optional, description),
    QN_FIELD(Metadata, "labels", Defaulted, labels),
};

#undef QN_RECORD
#undef QN_FIELD

// Runs one read from the root. A false result comes from Reader::fail, which has set the error, so
// it is dereferenced without a test. On failure the partly filled record is dropped and the caller
// sees only the error.
template <class T>
boost::system::result<T, FieldError> run_reader(const SpecValue& value) {
  Reader r;
  T out{};
  if (!read_value(r, value, out)) return std::move(*r.error);
  return out;
}

}  // namespace

template <class T>
boost::system::result<T, FieldError> read_record(const SpecValue& value) {
  return run_reader<T>(value);
}

// The body of read_record is in this source file, so other translation units can link only the
// types listed here. A new record type that is read from outside needs a line of its own.
#define QN_INSTANTIATE(T) template boost::system::result<T, FieldError> read_record<T>(const SpecValue&);
QN_INSTANTIATE(Journey)
QN_INSTANTIATE(Browser)
QN_INSTANTIATE(Viewport)
QN_INSTANTIATE(Desktop)
QN_INSTANTIATE(SecretRef)
QN_INSTANTIATE(Secret)
QN_INSTANTIATE(SecretConstraints)
QN_INSTANTIATE(RolloutPolicy)
QN_INSTANTIATE(AppliesTo)
QN_INSTANTIATE(Stage)
QN_INSTANTIATE(Guardrails)
QN_INSTANTIATE(ApprovalPolicy)
QN_INSTANTIATE(Placement)
QN_INSTANTIATE(TelegrafSettings)
QN_INSTANTIATE(ElasticSettings)
QN_INSTANTIATE(VectorSettings)
QN_INSTANTIATE(JourneySettings)
QN_INSTANTIATE(RetentionSettings)
QN_INSTANTIATE(AssistantSettings)
QN_INSTANTIATE(Heartbeat)
QN_INSTANTIATE(HeartbeatStatus)
#undef QN_INSTANTIATE

Result<std::vector<std::string>> text_list_from_value(const SpecValue& value) {
  // Keeps the path in the error text, so ["a", 5] gives "[1]: invalid type: integer `5`, expected
  // a string". Callers put the name of their field in front of it.
  auto r = run_reader<std::vector<std::string>>(value);
  if (!r) return make_error(r.error().text());
  return std::move(*r);
}

// ---------------------------------------------------------------------------
// Envelope

Result<Metadata> read_metadata(const SpecValue& value) {
  auto r = run_reader<Metadata>(value);
  // Passes on the bare message without the field path. A missing name ends up as "metadata:
  // missing field `name`" after read_document has added its prefix.
  if (!r) return make_error(std::move(r.error().message));
  return std::move(*r);
}

// Checks run from the outside in: top-level keys, version, kind, metadata, body. The order is
// needed at the end, because read_spec takes the kind to choose a reader and the metadata name to
// choose the record of a Settings object. Only the first fault is returned.
Result<SpecDocument> read_document(const SpecValue& value) {
  const SpecTable* root = value.as_table();
  if (!root) return make_error("document must be a table");
  for (const auto& e : *root)
    if (e.key != "apiVersion" && e.key != "kind" && e.key != "metadata" && e.key != "spec")
      return make_error(fmt::format("unknown top-level key {}", quoted(e.key)));
  const SpecValue* api = root->find("apiVersion");
  // A value of the wrong type is reported like a missing one, here and for kind.
  if (!api || !api->is_string()) return make_error("missing apiVersion");
  if (*api->as_string() != "v1alpha1")
    return make_error(fmt::format("unsupported apiVersion {}, expected {}", quoted(*api->as_string()),
                                  quoted("v1alpha1")));
  const SpecValue* kind_value = root->find("kind");
  if (!kind_value || !kind_value->is_string()) return make_error("missing kind");
  auto kind = types::parse_spec_kind(*kind_value->as_string());
  if (!kind) return kind.error();
  const SpecValue* meta_value = root->find("metadata");
  if (!meta_value) return make_error("missing [metadata]");
  auto metadata = read_metadata(*meta_value);
  if (!metadata) return make_error(fmt::format("metadata: {}", metadata.error().message));
  // A document without a spec table is read as if it were empty, so the body reader decides. A
  // Settings object is then valid, while a Layer answers "spec: missing or non-integer
  // precedence". Being static, the empty table outlives the reference given to read_spec.
  static const SpecValue empty_table{SpecTable{}};
  const SpecValue* body = root->find("spec");
  auto spec = read_spec(*kind, metadata->name, body ? *body : empty_table);
  if (!spec) return make_error(fmt::format("spec: {}", spec.error().message));
  // The metadata is moved only here, after read_spec is done with the view of its name.
  return SpecDocument{std::move(*metadata), std::move(*spec), *kind};
}

// ---------------------------------------------------------------------------
// Key check, agent kinds and versions

Result<const SpecTable*> expect_keys(const SpecValue& value, std::initializer_list<std::string_view> allowed) {
  // Returns a pointer into the value given, without a copy, so that value must outlive the use of
  // the pointer. Callers write **checked: one step opens the result, the other follows the
  // pointer.
  const SpecTable* t = value.as_table();
  if (!t) return make_error("expected a table");
  for (const auto& e : *t) {
    bool ok = false;
    for (auto a : allowed) ok = ok || a == e.key;
    if (!ok) return make_error(fmt::format("unknown field {}", quoted(e.key)));
  }
  return t;
}

Result<AgentKind> read_agent_kind(const SpecTable& body) {
  // Used for Layer, Bundle and Route. quarnel-agent is a known kind, but it is refused here with
  // its own message; the agentKinds list of a rollout policy is read by the enum reader and does
  // accept it.
  const SpecValue* v = body.find("agentKind");
  if (!v || !v->is_string()) return make_error("missing agentKind");
  auto kind = types::parse_agent_kind(*v->as_string());
  if (!kind) return kind.error();
  if (*kind == AgentKind::QuarnelAgent)
    return make_error("agentKind quarnel-agent is configured by Journey objects");
  return *kind;
}

namespace {

// A small reader of version requirements: comparators separated by commas,
// each an optional operator and a version of one to three numbers (later ones
// may be wildcards), with an optional pre-release and build metadata.
class VersionReqParser {
 public:
  // The parser keeps a view, so the text must outlive it. read_agent_versions uses it within one
  // expression.
  explicit VersionReqParser(std::string_view text) : s_(text) {}

  // Reads comparators until the text ends and reports the first fault. ">=1.2, <2" gives two
  // comparators. After a comma another comparator is required, so "1.2," fails with "missing major
  // version number".
  Result<VersionReq> parse() {
    VersionReq req;
    skip_blanks();
    if (at_end()) return make_error("empty version requirement");
    bool lone_wildcard = false;
    std::size_t count = 0;
    for (;;) {
      skip_blanks();
      auto c = comparator();
      if (!c) return c.error();
      ++count;
      // A wildcard such as "*" is not stored, so an accepted lone wildcard is a requirement with
      // an empty comparator list.
      if (c->op == VersionComparator::Op::Wildcard) {
        lone_wildcard = true;
      } else {
        req.comparators.push_back(std::move(*c));
      }
      skip_blanks();
      if (at_end()) break;
      if (s_[pos_] != ',') return unexpected();
      ++pos_;
    }
    // Checked after the loop because the wildcard may stand in any position: both "*, >=1" and
    // ">=1, *" are refused, and so is "*, *".
    if (lone_wildcard && count > 1) return make_error("a wildcard requirement must be the only comparator");
    return req;
  }

 private:
  bool at_end() const { return pos_ >= s_.size(); }
  void skip_blanks() {
    while (!at_end() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
  }
  // Positions count bytes from 0 in the text as given, blanks included.
  Error unexpected() const {
    if (at_end()) return make_error("unexpected end of the requirement");
    return make_error(fmt::format("unexpected character {} at position {}", quoted(s_.substr(pos_, 1)), pos_));
  }
  static bool is_wild(char c) { return c == '*' || c == 'x' || c == 'X'; }

  Result<VersionComparator> comparator() {
    using Op = VersionComparator::Op;
    VersionComparator c;
    bool has_op = true;
    // The operators of two characters are tested before those of one. Otherwise ">=1" would be
    // taken as ">" and the "=" would be left where a number belongs. At the end of the text substr
    // gives a shorter piece, which matches neither.
    if (s_.substr(pos_, 2) == ">=") {
      c.op = Op::GreaterEq, pos_ += 2;
    } else if (s_.substr(pos_, 2) == "<=") {
      c.op = Op::LessEq, pos_ += 2;
    } else if (!at_end() && s_[pos_] == '=') {
      c.op = Op::Exact, ++pos_;
    } else if (!at_end() && s_[pos_] == '>') {
      c.op = Op::Greater, ++pos_;
    } else if (!at_end() && s_[pos_] == '<') {
      c.op = Op::Less, ++pos_;
    } else if (!at_end() && s_[pos_] == '~') {
      c.op = Op::Tilde, ++pos_;
    } else if (!at_end() && s_[pos_] == '^') {
      c.op = Op::Caret, ++pos_;
    } else {
      // With no operator written, c.op keeps the default of VersionComparator, and the flag lets a
      // wildcard major through below.
      has_op = false;
    }
    // Blanks may stand between operator and version, so ">= 1.2" is accepted. Within a version
    // they are not skipped.
    skip_blanks();
    // After a wildcard major the remaining parts can only be wildcards: "*.x" passes and "*.1"
    // fails. The loop takes two more parts at most, so a third dot is left for parse() to refuse.
    if (!at_end() && is_wild(s_[pos_])) {
      if (has_op) return make_error("a wildcard major version takes no operator");
      ++pos_;
      // "*", "*.*", "*.*.*"
      for (int i = 0; i < 2 && !at_end() && s_[pos_] == '.'; ++i) {
        ++pos_;
        if (at_end() || !is_wild(s_[pos_])) return make_error("a wildcard major version needs wildcard parts");
        ++pos_;
      }
      c.op = Op::Wildcard;
      return c;
    }
    auto major = number("major");
    if (!major) return major.error();
    c.major = *major;
    bool wildcard = false;
    // Reads minor and then patch. A missing part or a wildcard leaves its member unset, so "1.2"
    // and "1.2.*" give the same comparator, as do "1" and "1.x.x". "1.*.3" is refused, because a
    // number may not follow a wildcard.
    for (int part = 0; part < 2; ++part) {
      if (at_end() || s_[pos_] != '.') break;
      ++pos_;
      if (!at_end() && is_wild(s_[pos_])) {
        ++pos_;
        wildcard = true;
        continue;
      }
      if (wildcard) return make_error("a version part after a wildcard must be a wildcard");
      auto n = number(part == 0 ? "minor" : "patch");
      if (!n) return n.error();
      (part == 0 ? c.minor : c.patch) = *n;
    }
    if (!at_end() && s_[pos_] == '-') {
      // A set patch implies that all three numbers were written, so "1.2-rc" fails here and
      // "1.2.3-rc.1" goes on with "rc.1".
      if (wildcard || !c.patch) return make_error("a pre-release needs a full version");
      ++pos_;
      auto pre = identifiers("pre-release", true);
      if (!pre) return pre.error();
      c.pre = std::move(*pre);
    }
    if (!at_end() && s_[pos_] == '+') {
      if (wildcard || !c.patch) return make_error("build metadata needs a full version");
      ++pos_;
      // Build metadata is checked for its form and then dropped, so it does not show in the
      // comparator. It remains in the text that AgentVersions keeps.
      auto build = identifiers("build metadata", false);
      if (!build) return build.error();
    }
    return c;
  }

  // Reads decimal digits at the position; what is the word for the messages. It refuses an empty
  // number, one past 64 bits and a leading zero: "0" is accepted, "01" is not.
  Result<std::uint64_t> number(std::string_view what) {
    const std::size_t start = pos_;
    std::uint64_t value = 0;
    while (!at_end() && s_[pos_] >= '0' && s_[pos_] <= '9') {
      const unsigned d = static_cast<unsigned>(s_[pos_] - '0');
      // Tests before multiplying, so value never wraps. The largest value is 18446744073709551615:
      // with 1844674407370955161 read so far, the digit 5 still fits, while for 6 the bound falls
      // to 1844674407370955160 and the number is refused.
      if (value > (~std::uint64_t{0} - d) / 10) return make_error(fmt::format("{} version number is too large", what));
      value = value * 10 + d;
      ++pos_;
    }
    if (pos_ == start) {
      if (at_end()) return make_error(fmt::format("missing {} version number", what));
      return make_error(fmt::format("unexpected character {} where the {} version number belongs",
                                    quoted(s_.substr(pos_, 1)), what));
    }
    if (pos_ - start > 1 && s_[start] == '0')
      return make_error(fmt::format("{} version number has a leading zero", what));
    return value;
  }

  // Reads identifiers of letters, digits and hyphens joined by dots and returns them as one text.
  // numeric_rule is set for pre-releases only: "1.2.3-01" is refused, while "1.2.3+01" is
  // accepted.
  Result<std::string> identifiers(std::string_view what, bool numeric_rule) {
    const std::size_t start = pos_;
    for (;;) {
      const std::size_t id_start = pos_;
      bool all_digits = true;
      while (!at_end()) {
        const char ch = s_[pos_];
        const bool alnum = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
        if (!alnum && ch != '-') break;
        if (!(ch >= '0' && ch <= '9')) all_digits = false;
        ++pos_;
      }
      // Catches a missing identifier at the start, between two dots and after a last dot, as in
      // "rc..1" or "rc.".
      if (pos_ == id_start) return make_error(fmt::format("empty identifier in {}", what));
      if (numeric_rule && all_digits && pos_ - id_start > 1 && s_[id_start] == '0')
        return make_error(fmt::format("{} identifier has a leading zero", what));
      if (at_end() || s_[pos_] != '.') break;
      ++pos_;
    }
    // The string constructor that takes a view is explicit, so the result is built in place and
    // not by converting the view.
    return Result<std::string>(boost::system::in_place_value, s_.substr(start, pos_ - start));
  }

  std::string_view s_;
  // Never passes the end of the text: it moves on only after a character was seen there. The
  // substr calls rely on this, as they throw for a start beyond the end.
  std::size_t pos_ = 0;
};

}  // namespace

// Keeps the text beside the parsed form. The writer puts that text back, so spacing and operators
// survive as they were written.
Result<AgentVersions> read_agent_versions(std::string_view text) {
  auto req = VersionReqParser(text).parse();
  if (!req) return make_error(fmt::format("agentVersions {}: {}", quoted(text), req.error().message));
  return AgentVersions{std::string(text), std::move(*req)};
}

Result<std::vector<std::string>> read_name_list(const SpecTable& body, std::string_view key) {
  const SpecValue* v = body.find(key);
  // A missing key and an empty list give the same result. A bad entry is reported with key and
  // index, as in "bundles: [0]: invalid type: integer `5`, expected a string".
  if (!v) return std::vector<std::string>{};
  auto list = text_list_from_value(*v);
  if (!list) return make_error(fmt::format("{}: {}", key, list.error().message));
  return list;
}

// ---------------------------------------------------------------------------
// Instances and key paths

namespace {

// read_instances passes the same five names to expect_keys. A key added in only one of the two
// places would be refused there, or be taken by the hint for part of an instance name.
constexpr std::string_view kInstanceKeys[] = {"ensure", "options", "merge", "raw", "notes"};

bool is_instance_key(std::string_view k) {
  for (auto a : kInstanceKeys)
    if (a == k) return true;
  return false;
}

// The character form of messages: between single quotes, a single quote and
// a backslash escaped, control characters as in the quoted form.
std::string char_quoted(char32_t c, std::string_view bytes) {
  std::string out = "'";
  switch (c) {
    case U'\'': out += "\\'"; break;
    case U'\\': out += "\\\\"; break;
    case U'\t': out += "\\t"; break;
    case U'\r': out += "\\r"; break;
    case U'\n': out += "\\n"; break;
    case U'\0': out += "\\0"; break;
    default:
      if (is_escaped_in_quoted(c))
        fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(c));
      else
        out += bytes;
  }
  out += "'";
  return out;
}

// Decodes one character at `i` (ill-formed bytes as U+FFFD, one byte each).
char32_t next_char(std::string_view s, std::size_t& i, std::string_view& bytes) {
  // The caller makes sure that i is inside the text. The lead byte gives the length, or 0 for a
  // byte that cannot start a character. i always moves by at least one, so a loop over the text
  // ends. bytes points into s or at a literal, so it must not be used after s is gone.
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    bytes = "\xEF\xBF\xBD";
    ++i;
    return 0xFFFD;
  }
  // The lead byte gives its low bits and each later byte six more. C3 A9 has length 2: 03 shifted
  // left by six, joined with 29, gives E9, the letter é.
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    // A byte that does not continue the character ends the attempt. Only the lead byte is
    // consumed, so the byte that broke the sequence is decoded afresh and a dot or quote there
    // keeps its meaning.
    if ((b & 0xC0) != 0x80) {
      bytes = "\xEF\xBF\xBD";
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  bytes = s.substr(i, len);
  i += len;
  return cp;
}

}  // namespace

}  // namespace objects

// Splits a path at its dots, where a segment in double quotes may contain dots itself:
// outputs."a.b" gives the two segments outputs and a.b. The empty text, a leading or trailing dot
// and a double dot are refused as empty segments.
Result<KeyPath> KeyPath::parse(std::string_view text) {
  KeyPath out;
  std::string segment;
  bool quoted_segment = false;
  bool after_quote = false;  // a closing quote was just read
  std::size_t i = 0;
  // Closes the current segment at a dot and once more after the loop for the last one. An empty
  // segment is allowed only if it was quoted, so "" is a valid name while nothing between two dots
  // is not. The state is reset because the string was moved from.
  auto end_segment = [&]() -> Result<void> {
    if (segment.empty() && !quoted_segment) return make_error(fmt::format("empty segment in {}", quoted(text)));
    out.segments.push_back(std::move(segment));
    segment.clear();
    quoted_segment = false;
    after_quote = false;
    return {};
  };
  while (i < text.size()) {
    std::string_view bytes;
    // The start of this character is kept because next_char moves i past it, and the quote test
    // below looks at the byte before it.
    const std::size_t at = i;
    const char32_t c = objects::next_char(text, i, bytes);
    // After a closing quote only a dot or the end may follow, so "a"b is refused and not joined
    // into ab.
    if (after_quote) {
      if (c == U'.') {
        if (auto r = end_segment(); !r) return r.error();
        continue;
      }
      return make_error(fmt::format("unexpected {} after quoted segment in {}", objects::char_quoted(c, bytes),
                                    quoted(text)));
    }
    // A quote opens a quoted segment only at the very start of the segment. In a"b it is an
    // ordinary character, and a backslash outside quotes is ordinary as well.
    if (c == U'"' && segment.empty() && !quoted_segment && (at == 0 || text[at - 1] == '.' )) {
      // A quoted segment: read up to the closing quote.
      quoted_segment = true;
      bool closed = false;
      while (i < text.size()) {
        std::string_view b;
        const char32_t q = objects::next_char(text, i, b);
        // A backslash takes the next character as it is, whichever it is: \" adds a quote, and \n
        // adds the letter n, not a line break.
        if (q == U'\\') {
          if (i >= text.size()) return make_error("dangling escape");
          std::string_view lit;
          objects::next_char(text, i, lit);
          segment += lit;
        } else if (q == U'"') {
          closed = true;
          break;
        } else {
          segment += b;
        }
      }
      if (!closed) return make_error(fmt::format("unterminated quote in {}", quoted(text)));
      after_quote = true;
      continue;
    }
    if (c == U'.') {
      if (auto r = end_segment(); !r) return r.error();
      continue;
    }
    // Ill-formed input bytes arrive here as the spelling of U+FFFD, so the segments hold the
    // replacement and not the original bytes.
    segment += bytes;
  }
  if (auto r = end_segment(); !r) return r.error();
  return out;
}

// Writes a text that parse() reads back to the same segments. A segment is left bare only if it
// consists of ASCII letters, digits, "-" and "_"; others, the empty one included, are quoted. The
// segments outputs and a.b give outputs."a.b".
std::string KeyPath::to_text() const {
  std::string out;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i) out.push_back('.');
    const std::string& s = segments[i];
    bool bare = !s.empty();
    for (char c : s)
      bare = bare && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_');
    if (bare) {
      out += s;
      continue;
    }
    // Only the escapes that parse() reads back: a backslash before a double
    // quote or a backslash; every other character stands as it is.
    out.push_back('"');
    // Going byte by byte is enough here, since in UTF-8 the bytes of a longer character are never
    // a quote or a backslash.
    for (char c : s) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
  }
  return out;
}

namespace objects {

// Explains a common slip. An unquoted [spec.instances.inputs.cpu] is nested tables in TOML, so the
// key seen is "inputs" with the unknown field "cpu". If the key has no dot and its first entry is
// a table, the message adds the quoted form, here "inputs.cpu".
std::string instance_key_hint(const SpecValue& value, std::string_view key, std::string_view message) {
  const SpecTable* v = value.as_table();
  if (v && !v->empty() && key.find('.') == std::string_view::npos) {
    const SpecEntry& first = v->front();
    if (const SpecTable* t = first.value.as_table()) {
      std::string suggested = fmt::format("{}.{}", key, first.key);
      // One level deeper, the first key that is not an instance key is taken as a third part of
      // the name. [spec.instances.inputs.cpu.main] suggests "inputs.cpu.main", whereas an
      // "options" table there is left out of the name.
      for (const auto& e : *t) {
        if (!is_instance_key(e.key)) {
          suggested = fmt::format("{}.{}.{}", key, first.key, e.key);
          break;
        }
      }
      return fmt::format("instances.{}: {}; instance keys are one quoted key: [spec.instances.\"{}\"]", quoted(key),
                         message, suggested);
    }
  }
  return fmt::format("instances.{}: {}", quoted(key), message);
}

Result<Instances> read_instances(const SpecValue* value) {
  Instances out;
  // The caller passes the result of find() directly, so null means that the document has no
  // instances, which is accepted.
  if (!value) return out;
  const SpecTable* table = value->as_table();
  if (!table) return make_error("instances must be a table");
  for (const auto& [key, v] : *table) {
    auto checked = expect_keys(v, {"ensure", "options", "merge", "raw", "notes"});
    if (!checked) return make_error(instance_key_hint(v, key, checked.error().message));
    const SpecTable& t = **checked;
    const std::string qkey = quoted(key);
    Instance inst;
    // A missing ensure leaves the default of Instance in place. A value that is not a string takes
    // the same error as an unknown word, because s is then null and both tests fail.
    if (const SpecValue* e = t.find("ensure")) {
      const std::string* s = e->as_string();
      if (s && *s == "present") {
        inst.ensure = Ensure::Present;
      } else if (s && *s == "absent") {
        inst.ensure = Ensure::Absent;
      } else {
        return make_error(fmt::format("instances.{}.ensure must be \"present\" or \"absent\"", qkey));
      }
    }
    if (const SpecValue* o = t.find("options")) {
      const SpecTable* ot = o->as_table();
      if (!ot) return make_error(fmt::format("instances.{}.options must be a table", qkey));
      // The options table is copied without a look at its contents.
      inst.options = *ot;
    }
    if (const SpecValue* m = t.find("merge")) {
      const SpecTable* mt = m->as_table();
      if (!mt) return make_error(fmt::format("instances.{}.merge must be a table", qkey));
      for (const auto& [mkey, mval] : *mt) {
        const std::string* op = mval.as_string();
        MergeOp merge_op;
        // merge_op has no initial value; each branch sets it or returns, and a new branch must do
        // the same.
        if (op && *op == "append") {
          merge_op = MergeOp::Append;
        } else if (op && *op == "replace") {
          merge_op = MergeOp::Replace;
        } else if (op && *op == "remove") {
          merge_op = MergeOp::Remove;
        } else {
          return make_error(fmt::format("instances.{}.merge.{}: directive must be append, replace or remove", qkey,
                                        quoted(mkey)));
        }
        auto path = KeyPath::parse(mkey);
        if (!path) return make_error(fmt::format("instances.{}.merge: {}", qkey, path.error().message));
        // Paths are stored parsed, so two spellings such as a.b and "a".b meet in one entry and
        // the later one in the table wins.
        inst.merge.insert_or_assign(std::move(*path), merge_op);
      }
    }
    // Both fields are optional strings with the same rule, so one loop reads them and the name
    // picks the member. A third name in the list would go to notes unless the choice is extended.
    for (std::string_view field : {"raw", "notes"}) {
      if (const SpecValue* f = t.find(field)) {
        const std::string* s = f->as_string();
        if (!s) return make_error(fmt::format("instances.{}.{} must be a string", qkey, field));
        (field == "raw" ? inst.raw : inst.notes) = *s;
      }
    }
    out.emplace_hint(out.end(), key, std::move(inst));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Bodies

namespace {

Result<Layer> read_layer(const SpecValue& body) {
  auto checked = expect_keys(
      body, {"precedence", "agentKind", "agentVersions", "bundles", "routes", "selector", "tags", "instances"});
  if (!checked) return checked.error();
  const SpecTable& t = **checked;
  Layer layer;
  const SpecValue* prec = t.find("precedence");
  const SpecNumber* n = prec ? prec->as_number() : nullptr;
  // precedence is signed 64-bit, so an unsigned value is accepted only up to INT64_MAX, above
  // which the cast would change it. Negative integers come through the signed branch. Floats and
  // strings share the error with a missing value.
  if (n && n->as_unsigned() && *n->as_unsigned() <= static_cast<std::uint64_t>(INT64_MAX)) {
    layer.precedence = static_cast<std::int64_t>(*n->as_unsigned());
  } else if (n && n->as_signed()) {
    layer.precedence = *n->as_signed();
  } else {
    return make_error("missing or non-integer precedence");
  }
  auto kind = read_agent_kind(t);
  if (!kind) return kind.error();
  layer.agent_kind = *kind;
  if (const SpecValue* av = t.find("agentVersions")) {
    const std::string* s = av->as_string();
    if (!s) return make_error("agentVersions must be a string");
    auto versions = read_agent_versions(*s);
    if (!versions) return versions.error();
    layer.agent_versions = std::move(*versions);
  }
  const SpecValue* sel = t.find("selector");
  // Required even though an empty selector is valid. A layer that covers every host has to say so
  // with selector = {}, and a forgotten line is not read that way.
  if (!sel) return make_error("missing selector (use selector = {} for every host)");
  auto selector = selector::read_selector(*sel);
  if (!selector) return make_error(fmt::format("selector: {}", selector.error().message));
  layer.selector = std::move(*selector);
  if (const SpecValue* tags = t.find("tags")) {
    const SpecTable* tt = tags->as_table();
    if (!tt) return make_error("tags must be a table");
    for (const auto& [k, v] : *tt) {
      const std::string* s = v.as_string();
      if (!s) return make_error(fmt::format("tags.{} must be a string", k));
      layer.tags.emplace_hint(layer.tags.end(), k, *s);
    }
  }
  // Bundles and routes may be left out and are then empty lists. Names are kept in written order
  // and not looked up here.
  auto bundles = read_name_list(t, "bundles");
  if (!bundles) return bundles.error();
  layer.bundles = std::move(*bundles);
  auto routes = read_name_list(t, "routes");
  if (!routes) return routes.error();
  layer.routes = std::move(*routes);
  auto instances = read_instances(t.find("instances"));
  if (!instances) return instances.error();
  layer.instances = std::move(*instances);
  return layer;
}

// Takes the agent kind and the instances through the same helpers as a Layer, so both bodies share
// their rules and messages. Missing instances give an empty Bundle without an error.
Result<Bundle> read_bundle(const SpecValue& body) {
  auto checked = expect_keys(body, {"agentKind", "instances"});
  if (!checked) return checked.error();
  const SpecTable& t = **checked;
  Bundle bundle;
  auto kind = read_agent_kind(t);
  if (!kind) return kind.error();
  bundle.agent_kind = *kind;
  auto instances = read_instances(t.find("instances"));
  if (!instances) return instances.error();
  bundle.instances = std::move(*instances);
  return bundle;
}

Result<Route> read_route(const SpecValue& body) {
  auto checked = expect_keys(body, {"agentKind", "usableBy", "output"});
  if (!checked) return checked.error();
  const SpecTable& t = **checked;
  Route route;
  auto kind = read_agent_kind(t);
  if (!kind) return kind.error();
  route.agent_kind = *kind;
  // A missing usableBy and one without teams both leave the list empty, so the Route does not tell
  // them apart. The writer leaves usableBy out in both cases.
  if (const SpecValue* usable = t.find("usableBy")) {
    auto ut = expect_keys(*usable, {"teams"});
    if (!ut) return ut.error();
    if (const SpecValue* teams = (*ut)->find("teams")) {
      auto list = text_list_from_value(*teams);
      if (!list) return make_error(fmt::format("usableBy.teams: {}", list.error().message));
      route.teams = std::move(*list);
    }
  }
  const SpecValue* output = t.find("output");
  // Only the shape of output is checked; its contents are copied as they stand.
  if (!output || !output->is_table()) return make_error("route needs an [spec.output] table");
  route.output = *output->as_table();
  return route;
}

// For kinds whose body is one described record. The record type picks the alternative of
// Spec::body.
template <class T>
Result<Spec> record_spec(const SpecValue& body) {
  auto r = from_value<T>(body);
  if (!r) return r.error();
  return Spec{std::move(*r)};
}

// Wraps the record in Settings first, because the settings records share one alternative of
// Spec::body. The writer unwraps them in the same two steps.
template <class T>
Result<Spec> settings_spec(const SpecValue& body) {
  auto r = from_value<T>(body);
  if (!r) return r.error();
  return Spec{Settings{std::move(*r)}};
}

}  // namespace

// The kind chooses the reader, and name matters only for Settings, where it chooses the record
// type. Renaming such an object therefore changes which fields it accepts.
Result<Spec> read_spec(SpecKind kind, std::string_view name, const SpecValue& body) {
  switch (kind) {
    case SpecKind::Layer: {
      auto r = read_layer(body);
      if (!r) return r.error();
      return Spec{std::move(*r)};
    }
    case SpecKind::Bundle: {
      auto r = read_bundle(body);
      if (!r) return r.error();
      return Spec{std::move(*r)};
    }
    case SpecKind::Route: {
      auto r = read_route(body);
      if (!r) return r.error();
      return Spec{std::move(*r)};
    }
    case SpecKind::Secret: return record_spec<Secret>(body);
    case SpecKind::Journey: return record_spec<Journey>(body);
    case SpecKind::RolloutPolicy: return record_spec<RolloutPolicy>(body);
    case SpecKind::ApprovalPolicy: return record_spec<ApprovalPolicy>(body);
    case SpecKind::Placement: return record_spec<Placement>(body);
    case SpecKind::Settings:
      if (name == "telegraf") return settings_spec<TelegrafSettings>(body);
      if (name == "elastic-agent") return settings_spec<ElasticSettings>(body);
      if (name == "vector") return settings_spec<VectorSettings>(body);
      if (name == "journeys") return settings_spec<JourneySettings>(body);
      if (name == "retention") return settings_spec<RetentionSettings>(body);
      if (name == "assistant") return settings_spec<AssistantSettings>(body);
      // The names are listed by hand, so a new branch above needs its name added here.
      return make_error(fmt::format(
          "unknown Settings object {}; expected one of telegraf, elastic-agent, vector, journeys, retention, assistant",
          quoted(name)));
  }
  return make_error("expected a table");
}

// ---------------------------------------------------------------------------
// Value tree

namespace {

SpecValue text_array(const std::vector<std::string>& list) {
  SpecArray a;
  a.reserve(list.size());
  for (const auto& s : list) a.emplace_back(s);
  return SpecValue(std::move(a));
}

SpecValue text_table(const std::map<std::string, std::string>& map) {
  SpecTable t;
  // std::map yields its keys in ascending byte order, which is the order append_sorted relies on.
  // A source without that order would have to use set().
  for (const auto& [k, v] : map) t.append_sorted(k, SpecValue(v));
  return SpecValue(std::move(t));
}

// An absent optional writes no key at all, so reading the result back leaves the field absent
// again. The overloads cover text, u32 and double.
void set_if(SpecTable& t, std::string_view key, const std::optional<std::string>& v) {
  if (v) t.set(std::string(key), SpecValue(*v));
}
void set_if(SpecTable& t, std::string_view key, const std::optional<std::uint32_t>& v) {
  if (v) t.set(std::string(key), SpecValue::unsigned_int(*v));
}
void set_if(SpecTable& t, std::string_view key, const std::optional<double>& v) {
  if (v) t.set(std::string(key), SpecValue::float_number(*v));
}

SpecValue heartbeat_value(const Heartbeat& h) {
  SpecTable t;
  set_if(t, "interval", h.interval);
  set_if(t, "logLevel", h.log_level);
  set_if(t, "logLimit", h.log_limit);
  return SpecValue(std::move(t));
}

// One overload for each body type, used through std::visit, so a body type without an overload
// does not compile. Empty lists and absent optionals are mostly left out, while several defaulted
// fields are written even if the document omitted them.
struct BodyWriter {
  SpecValue operator()(const Layer& l) const {
    SpecTable t;
    t.set("precedence", SpecValue::signed_int(l.precedence));
    t.set("agentKind", SpecValue(as_str(l.agent_kind)));
    // The original text is written, not the parsed comparators, which no longer hold build
    // metadata or spacing.
    if (l.agent_versions) t.set("agentVersions", SpecValue(l.agent_versions->text));
    if (!l.bundles.empty()) t.set("bundles", text_array(l.bundles));
    if (!l.routes.empty()) t.set("routes", text_array(l.routes));
    // Written even when empty, because read_layer refuses a Layer without a selector.
    t.set("selector", selector::selector_to_value(l.selector));
    if (!l.tags.empty()) t.set("tags", text_table(l.tags));
    if (!l.instances.empty()) t.set("instances", instance_to_value(l.instances));
    return SpecValue(std::move(t));
  }
  SpecValue operator()(const Bundle& b) const {
    SpecTable t;
    t.set("agentKind", SpecValue(as_str(b.agent_kind)));
    if (!b.instances.empty()) t.set("instances", instance_to_value(b.instances));
    return SpecValue(std::move(t));
  }
  SpecValue operator()(const Route& r) const {
    SpecTable t;
    t.set("agentKind", SpecValue(as_str(r.agent_kind)));
    if (!r.teams.empty()) t.set("usableBy", SpecValue(SpecTable{{"teams", text_array(r.teams)}}));
    t.set("output", SpecValue(r.output));
    return SpecValue(std::move(t));
  }
  SpecValue operator()(const Secret& s) const {
    SpecTable t;
    // Written whether or not the document gave it, so leaving the field out and writing the
    // default value out produce the same tree.
    t.set("minAssurance", SpecValue(as_str(s.min_assurance)));
    t.set("grant", selector::selector_to_value(s.grant));
    if (s.constraints) {
      SpecTable c;
      c.set("charset", SpecValue(as_str(s.constraints->charset)));
      set_if(c, "maxLength", s.constraints->max_length);
      t.set("constraints", SpecValue(std::move(c)));
    }
    return SpecValue(std::move(t));
  }
  SpecValue operator()(const Journey& j) const {
    SpecTable t;
    t.set("interval", SpecValue(j.interval));
    t.set("timeout", SpecValue(j.timeout));
    t.set("selector", selector::selector_to_value(j.selector));
    if (j.browser) {
      SpecTable b;
      b.set("startUrl", SpecValue(j.browser->start_url));
      // Unlike most lists here, allowHosts is written even when it is empty.
      b.set("allowHosts", text_array(j.browser->allow_hosts));
      if (j.browser->viewport)
        b.set("viewport", SpecValue(SpecTable{{"width", SpecValue::unsigned_int(j.browser->viewport->width)},
                                              {"height", SpecValue::unsigned_int(j.browser->viewport->height)}}));
      t.set("browser", SpecValue(std::move(b)));
    }
    if (j.desktop) t.set("desktop", SpecValue(SpecTable{{"app", SpecValue(j.desktop->app)}}));
    if (!j.secrets.empty()) {
      SpecTable s;
      for (const auto& [name, ref] : j.secrets)
        s.append_sorted(name, SpecValue(SpecTable{{"secretRef", SpecValue(ref.secret_ref)}}));
      t.set("secrets", SpecValue(std::move(s)));
    }
    t.set("script", SpecValue(j.script));
    t.set("evidence", SpecValue(j.evidence));
    return SpecValue(std::move(t));
  }
  SpecValue operator()(const RolloutPolicy& p) const {
    SpecTable t;
    SpecArray kinds;
    for (AgentKind k : p.applies_to.agent_kinds) kinds.emplace_back(as_str(k));
    t.set("appliesTo", SpecValue(SpecTable{{"agentKinds", SpecValue(std::move(kinds))}}));
    SpecArray stages;
    for (const auto& st : p.stages) {
      SpecTable s;
      s.set("name", SpecValue(st.name));
      s.set("selector", selector::selector_to_value(st.selector));
      set_if(s, "bakeTime", st.bake_time);
      stages.emplace_back(std::move(s));
    }
    t.set("stages", SpecValue(std::move(stages)));
    // The guardrails table is written even if it has no entries, so a missing and an empty table
    // give the same output.
    SpecTable g;
    set_if(g, "minInSyncRatio", p.guardrails.min_in_sync_ratio);
    set_if(g, "maxHealthRegression", p.guardrails.max_health_regression);
    set_if(g, "maxNotReporting", p.guardrails.max_not_reporting);
    t.set("guardrails", SpecValue(std::move(g)));
    return SpecValue(std::move(t));
  }
  SpecValue operator()(const ApprovalPolicy& a) const {
    return SpecValue(SpecTable{{"anyHost", selector::selector_to_value(a.any_host)}});
  }
  SpecValue operator()(const Placement& p) const {
    SpecTable t;
    t.set("among", selector::selector_to_value(p.among));
    t.set("count", SpecValue::unsigned_int(p.count));
    set_if(t, "spread", p.spread);
    t.set("label", text_table(p.label));
    set_if(t, "grace", p.grace);
    return SpecValue(std::move(t));
  }
  // Visits again with the same writer, this time on the settings record, so each record type needs
  // its overload here as well.
  SpecValue operator()(const Settings& s) const { return std::visit(*this, s.record); }
  SpecValue operator()(const TelegrafSettings& s) const {
    SpecTable t;
    set_if(t, "renderLevel", s.render_level);
    set_if(t, "watchInterval", s.watch_interval);
    if (s.heartbeat) t.set("heartbeat", heartbeat_value(*s.heartbeat));
    if (s.status) {
      SpecTable st;
      set_if(st, "fail", s.status->fail);
      set_if(st, "warn", s.status->warn);
      t.set("status", SpecValue(std::move(st)));
    }
    return SpecValue(std::move(t));
  }
  SpecValue operator()(const ElasticSettings& s) const {
    SpecTable t;
    set_if(t, "renderLevel", s.render_level);
    set_if(t, "pollTimeout", s.poll_timeout);
    return SpecValue(std::move(t));
  }
  SpecValue operator()(const VectorSettings& s) const {
    SpecTable t;
    set_if(t, "renderLevel", s.render_level);
    set_if(t, "pollInterval", s.poll_interval);
    if (s.heartbeat) t.set("heartbeat", heartbeat_value(*s.heartbeat));
    return SpecValue(std::move(t));
  }
  SpecValue operator()(const JourneySettings& s) const {
    SpecTable t;
    set_if(t, "renderLevel", s.render_level);
    if (!s.metric_labels.empty()) t.set("metricLabels", text_array(s.metric_labels));
    set_if(t, "failedRunsKept", s.failed_runs_kept);
    set_if(t, "passedRunsKept", s.passed_runs_kept);
    return SpecValue(std::move(t));
  }
  SpecValue operator()(const RetentionSettings& s) const {
    SpecTable t;
    set_if(t, "statusEvents", s.status_events);
    set_if(t, "agentLogs", s.agent_logs);
    set_if(t, "secretDeliveries", s.secret_deliveries);
    set_if(t, "artifactsUnreferenced", s.artifacts_unreferenced);
    set_if(t, "silentAgents", s.silent_agents);
    return SpecValue(std::move(t));
  }
  SpecValue operator()(const AssistantSettings& s) const {
    SpecTable t;
    set_if(t, "defaultModel", s.default_model);
    set_if(t, "promptAddendum", s.prompt_addendum);
    return SpecValue(std::move(t));
  }
};

}  // namespace

// Used for Layer and Bundle bodies alike. Empty options and an empty merge are left out, so an
// instance with nothing set becomes an empty table, and its key is still written.
SpecValue instance_to_value(const Instances& instances) {
  SpecTable out;
  for (const auto& [key, inst] : instances) {
    SpecTable t;
    // Only "absent" is written. Reading the result back then relies on Instance starting out as
    // present.
    if (inst.ensure == Ensure::Absent) t.set("ensure", SpecValue("absent"));
    if (!inst.options.empty()) t.set("options", SpecValue(inst.options));
    if (!inst.merge.empty()) {
      SpecTable m;
      // to_text gives a path one spelling, so "a".b in the document is written as a.b. set() is
      // used here because the order of the paths need not be that of their texts.
      for (const auto& [path, op] : inst.merge) m.set(path.to_text(), SpecValue(as_str(op)));
      t.set("merge", SpecValue(std::move(m)));
    }
    if (inst.raw) t.set("raw", SpecValue(*inst.raw));
    if (inst.notes) t.set("notes", SpecValue(*inst.notes));
    out.append_sorted(key, SpecValue(std::move(t)));
  }
  return SpecValue(std::move(out));
}

SpecValue metadata_to_value(const Metadata& m) {
  SpecTable t;
  t.set("name", SpecValue(m.name));
  t.set("owner", SpecValue(m.owner));
  if (m.description) t.set("description", SpecValue(*m.description));
  if (!m.labels.empty()) t.set("labels", text_table(m.labels));
  return SpecValue(std::move(t));
}

// The kind does not appear in the body; document_to_value writes it beside the spec.
SpecValue spec_to_value(const Spec& spec) { return std::visit(BodyWriter{}, spec.body); }

// Writes the envelope that read_document accepts. The version text must be the one compared there,
// or the output could not be read again.
SpecValue document_to_value(const SpecDocument& doc) {
  SpecTable t;
  t.set("apiVersion", SpecValue("v1alpha1"));
  t.set("kind", SpecValue(as_str(doc.kind)));
  t.set("metadata", metadata_to_value(doc.metadata));
  t.set("spec", spec_to_value(doc.spec));
  return SpecValue(std::move(t));
}

// Gives a target only when exactly one of browser and desktop is set. Both and neither give
// nullopt alike, so a caller that must tell them apart has to look at the journey. The target is a
// copy.
std::optional<JourneyTarget> journey_target(const Journey& journey) {
  if (journey.browser && !journey.desktop) return JourneyTarget{*journey.browser};
  if (journey.desktop && !journey.browser) return JourneyTarget{*journey.desktop};
  return std::nullopt;
}

}  // namespace objects
}  // namespace qn::spec
