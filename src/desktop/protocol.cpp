/*
 * Turns requests and answers of the desktop worker into single-line JSON texts and reads them
 * back, appending to the caller's string when writing and stopping at the first error when
 * reading. A request is read in two stages, because its "op" may stand after its fields:
 * Request::read stores the members until the object closes, then read_op finds the operation and
 * read_fields fills its record. The OpFields tables drive both that reading and
 * Request::serialize. An operation is known by its index, so kOpTags must keep the order of the
 * alternatives of Op. Answers need no such table and are read in one pass by
 * Response::deserialize.
 */
#include "desktop/protocol.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/float_text.hpp"
#include "core/json_string.hpp"
#include "core/lossy_utf8.hpp"
#include "core/unicode_props.hpp"

namespace qn::desktop {

namespace sj = strict_json;

// Boost.System finds this overload by argument-dependent lookup when value() is called on a result
// that holds this error. Only the text goes into the exception; the request id in the error is
// dropped.
void throw_exception_from_error(const RequestReadError& e, const boost::source_location&) {
  throw std::runtime_error(e.error.text());
}

void throw_exception_from_error(const ResponseReadError& e, const boost::source_location&) {
  throw std::runtime_error(e.error.text());
}

void throw_exception_from_error(const Failure& f, const boost::source_location&) { throw std::runtime_error(f.message); }

// Uses a larger unit only when it divides exactly, so no size is rounded: 2097152 gives "2 MiB",
// 2048 gives "2 KiB" and 1536 stays "1536 bytes". Zero is kept out of both tests because it
// divides by everything and would read "0 MiB".
std::string size_text(std::size_t bytes) {
  constexpr std::size_t kKiB = 1024;
  if (bytes != 0 && bytes % (kKiB * kKiB) == 0) return fmt::format("{} MiB", bytes / (kKiB * kKiB));
  if (bytes != 0 && bytes % kKiB == 0) return fmt::format("{} KiB", bytes / kKiB);
  return fmt::format("{} bytes", bytes);
}

// ---------------------------------------------------------------------------
// Writing

namespace {

// The comma comes first, so something must already stand in the object; Request::serialize sees to
// that by writing "id" and "op" before any field. The key is copied without escaping, which suits
// the literal keys of the tables and nothing else.
void key(std::string& out, std::string_view k) {
  out += ",\"";
  out += k;
  out += "\":";
}

void write_uint(std::string& out, std::uint64_t v) {
  char buf[24];
  // The longest 64-bit number has 20 digits, so it fits. format_to_n returns the untruncated
  // length, and a smaller buffer would make the append read past its end.
  auto r = fmt::format_to_n(buf, sizeof buf, "{}", v);
  out.append(buf, r.size);
}

void write_float(std::string& out, double v) {
  // JSON has no way to write NaN or infinity. The null written instead is not accepted by
  // read_f64, so a required double sent like this is refused by the reader.
  if (!std::isfinite(v)) {
    out += "null";
  } else {
    out += float_text_general(v);
  }
}

}  // namespace

std::string_view op_tag(const Op& op) noexcept { return kOpTags[op.index()]; }

// Only the message is escaped. The kind goes out as it is and has to be one of the two words
// read_kind knows.
void Failure::serialize(std::string& out) const {
  out += "{\"kind\":\"";
  out += kind_text();
  out += "\",\"message\":";
  append_json_string(out, message);
  out += '}';
}

// An absent part is left out, so an answer with neither reads {"id":7}. No line end is added here.
void Response::serialize(std::string& out) const {
  out += "{\"id\":";
  write_uint(out, id);
  if (ok) {
    out += ",\"ok\":";
    // The indent of -1 keeps the value on one line, which a protocol of lines depends on. With the
    // replace handler, text that is not valid UTF-8 gets replacement characters; the default
    // handler would throw in the middle of the answer.
    out += ok->dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  if (err) {
    out += ",\"err\":";
    err->serialize(out);
  }
  out += '}';
}

Response Response::unreadable(const RequestReadError& error) {
  Response r;
  // A line whose id could not be told is answered under 0. The client's own counter starts at 1,
  // so this does not meet one of its first ids.
  r.id = error.id.value_or(0);
  r.err = Failure::error("unreadable request: " + error.error.text());
  return r;
}

// ---------------------------------------------------------------------------
// The fields of requests: one table per operation (and one for the query)
// says each field's key, whether it must be there, and how it is read and
// written, so the agent's writer and the worker's reader cannot disagree.

namespace {

Result<std::string, strict_json::ReadError> read_text(const Json& v) {
  if (!v.is_string()) return ReadError::plain(sj::invalid_type(v, "a string"));
  return v.get<std::string>();
}

Result<std::uint32_t, strict_json::ReadError> read_u32(const Json& v) {
  // The limit handed to to_unsigned is what lets the cast below narrow without losing anything.
  auto r = sj::to_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!r) return r.error();
  return static_cast<std::uint32_t>(*r);
}

Result<double, strict_json::ReadError> read_f64(const Json& v) {
  if (v.is_number_float()) return v.get<double>();
  // Whole numbers are taken too, so 100 reads like 100.0. The unsigned test has to come before
  // is_number_integer, which is also true for unsigned values; from 2^53 up the conversion may
  // round.
  if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
  return ReadError::plain(sj::invalid_type(v, "f64"));
}

// How a field is read, by the type of its member: a text, a u32, an f64, a
// u8, a query (with the keys its object repeated); an optional one takes null
// as absent.
Result<void, strict_json::ReadError> read_member(const StoredMember& m, std::string& out) {
  auto t = read_text(m.value);
  if (!t) return t.error();
  out = std::move(*t);
  return {};
}
Result<void, strict_json::ReadError> read_member(const StoredMember& m, std::uint32_t& out) {
  auto v = read_u32(m.value);
  if (!v) return v.error();
  out = *v;
  return {};
}
Result<void, strict_json::ReadError> read_member(const StoredMember& m, std::uint8_t& out) {
  auto v = sj::to_unsigned(m.value, 255, "u8");
  if (!v) return v.error();
  out = static_cast<std::uint8_t>(*v);
  return {};
}
Result<void, strict_json::ReadError> read_member(const StoredMember& m, double& out) {
  auto v = read_f64(m.value);
  if (!v) return v.error();
  out = *v;
  return {};
}
Result<void, strict_json::ReadError> read_member(const StoredMember& m, std::vector<std::string>& out) {
  if (!m.value.is_array()) return ReadError::plain(sj::invalid_type(m.value, "a sequence"));
  // The list is replaced, not added to, and the first item that is not a text fails the whole
  // field.
  out.clear();
  for (const auto& item : m.value) {
    auto t = read_text(item);
    if (!t) return t.error();
    out.push_back(std::move(*t));
  }
  return {};
}
Result<void, strict_json::ReadError> read_member(const StoredMember& m, Query& out) {
  // A parsed object holds one value per key, so a repeated key can no longer be seen in the value
  // itself; the list noted during parsing is passed along for that check.
  auto q = Query::read(m.value, m.duplicate_keys);
  if (!q) return q.error();
  out = std::move(*q);
  return {};
}
template <class T>
Result<void, strict_json::ReadError> read_member(const StoredMember& m, std::optional<T>& out) {
  // Null leaves the member as it was, which is unset because read_fields starts from an empty
  // record.
  if (m.value.is_null()) return {};
  // Read into a separate value first, so a failed read does not leave the optional set to
  // something half read.
  T value{};
  if (auto r = read_member(m, value); !r) return r;
  out = std::move(value);
  return {};
}

// How a value is written, by the type of its member.
void write_value(std::string& out, const std::string& v) { append_json_string(out, v); }
void write_value(std::string& out, std::uint32_t v) { write_uint(out, v); }
void write_value(std::string& out, std::uint8_t v) { write_uint(out, v); }
void write_value(std::string& out, double v) { write_float(out, v); }
void write_value(std::string& out, const Query& q) { q.serialize(out); }
void write_value(std::string& out, const std::vector<std::string>& v) {
  out += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ',';
    append_json_string(out, v[i]);
  }
  out += ']';
}

// Whether a field must be there. An optional field's member is a
// std::optional; absent, it is left out of the line, or written as null when
// it is nullable. Either reads a missing key or null as absent.
enum class Presence { required, optional, nullable };

// Lets write_field check at compile time that a field's presence fits its member, so a table entry
// that marks a std::optional member as required does not build.
template <class M>
inline constexpr bool kIsOptional = false;
template <class M>
inline constexpr bool kIsOptional<std::optional<M>> = true;

// Appends one field of a request: ,"key":value (or nothing for an absent
// optional field).
template <Presence P, class M>
void write_field(std::string& out, std::string_view k, const M& v) {
  static_assert(kIsOptional<M> == (P != Presence::required), "a field is optional exactly when its member is");
  if constexpr (kIsOptional<M>) {
    if (!v) {
      // An absent Screenshot::jpeg_quality is written as ,"jpeg_quality":null while an absent
      // Open::context adds nothing to the line.
      if constexpr (P == Presence::nullable) {
        key(out, k);
        out += "null";
      }
      return;
    }
    key(out, k);
    write_value(out, *v);
  } else {
    key(out, k);
    write_value(out, v);
  }
}

// One field of an operation: its key, whether it must be there, and how it is
// read into its record and written from it.
template <class T>
struct FieldDef {
  std::string_view key;
  Presence presence;
  // The function takes the whole record instead of the member, so fields of different types have
  // the same signature and fit in one array.
  Result<void, strict_json::ReadError> (*read)(T&, const StoredMember&);
  void (*write)(std::string&, std::string_view, const T&);
};

// Recovers the record type from a member pointer, so a table entry names only the member, its
// presence and its key.
template <auto Member>
struct MemberOf;
template <class T, class M, M T::*Member>
struct MemberOf<Member> {
  using Record = T;
};

template <auto Member, Presence P>
constexpr FieldDef<typename MemberOf<Member>::Record> field(std::string_view key) {
  using T = typename MemberOf<Member>::Record;
  // Member and P are template arguments, so the lambdas capture nothing and convert to plain
  // function pointers; that is what allows the tables to be constexpr.
  return {key, P, [](T& out, const StoredMember& m) { return read_member(m, out.*Member); },
          [](std::string& out, std::string_view k, const T& in) { write_field<P>(out, k, in.*Member); }};
}

// The fields of each operation, in their order on the wire (none for most).
template <class T>
struct OpFields {
  // An operation without a specialization is sent as its id and tag alone. A record that gains its
  // first member still compiles with this empty table, but the member is neither written nor read
  // until a specialization lists it.
  static constexpr std::array<FieldDef<T>, 0> fields{};
};
template <>
struct OpFields<op::Open> {
  // Only the app has to be there; a request without the other two is complete.
  static constexpr std::array fields{field<&op::Open::app, Presence::required>("app"),
                                     field<&op::Open::context, Presence::optional>("context"),
                                     field<&op::Open::allowed, Presence::optional>("allowed")};
};
template <>
struct OpFields<op::Find> {
  // The field must be present, but every text in a query is optional, so an empty object is
  // accepted at this level.
  static constexpr std::array fields{field<&op::Find::query, Presence::required>("query")};
};
template <>
struct OpFields<op::Click> {
  // The count has no default on the wire: a click without it is refused, not taken as a single
  // one.
  static constexpr std::array fields{field<&op::Click::element, Presence::required>("element"),
                                     field<&op::Click::count, Presence::required>("count")};
};
template <>
struct OpFields<op::ClickAt> {
  static constexpr std::array fields{field<&op::ClickAt::x, Presence::required>("x"),
                                     field<&op::ClickAt::y, Presence::required>("y"),
                                     field<&op::ClickAt::count, Presence::required>("count")};
};
template <>
struct OpFields<op::Drag> {
  static constexpr std::array fields{field<&op::Drag::from, Presence::required>("from"),
                                     field<&op::Drag::to, Presence::required>("to")};
};
template <>
struct OpFields<op::Fill> {
  static constexpr std::array fields{field<&op::Fill::element, Presence::required>("element"),
                                     field<&op::Fill::value, Presence::required>("value")};
};
template <>
struct OpFields<op::Clear> {
  static constexpr std::array fields{field<&op::Clear::element, Presence::required>("element")};
};
template <>
struct OpFields<op::Press> {
  static constexpr std::array fields{field<&op::Press::key, Presence::required>("key")};
};
template <>
struct OpFields<op::Type> {
  static constexpr std::array fields{field<&op::Type::text, Presence::required>("text")};
};
template <>
struct OpFields<op::Screenshot> {
  // A reader treats a missing key like null, so a line that leaves the quality out is accepted as
  // well.
  static constexpr std::array fields{field<&op::Screenshot::jpeg_quality, Presence::nullable>("jpeg_quality")};
};
template <>
struct OpFields<op::ReadText> {
  static constexpr std::array fields{field<&op::ReadText::element, Presence::nullable>("element")};
};

// Reads the fields of operation T from the stored members, in the order
// met: keys of other operations are ignored, a field met twice or of the
// wrong kind is refused, then the first missing required field in declared
// order.
template <class T>
Result<Op, strict_json::ReadError> read_fields(const std::vector<StoredMember>& members) {
  const auto& defs = OpFields<T>::fields;
  constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(OpFields<T>::fields)>>;
  T out{};
  // Kept apart from the record because a null leaves an optional member unset, and a second
  // "context" after a null one would otherwise pass unnoticed.
  std::array<bool, n> seen{};
  for (const auto& m : members) {
    for (std::size_t i = 0; i < n; ++i) {
      // The "op" member is in the list too and is passed over here, since no table has a field of
      // that key.
      if (defs[i].key != m.key) continue;
      if (seen[i]) return ReadError::plain(sj::duplicate_field(m.key));
      // Marked before the value is read, so a required field given as null fails with its type
      // error and is not reported as missing.
      seen[i] = true;
      if (auto r = defs[i].read(out, m); !r) return r.error();
    }
  }
  // Goes by the table and not by the line: a ClickAt with only a count is refused for "x", the
  // first entry, though "y" is missing too.
  for (std::size_t i = 0; i < n; ++i) {
    if (defs[i].presence == Presence::required && !seen[i]) return ReadError::plain(sj::missing_field(defs[i].key));
  }
  return Op(std::move(out));
}

// The reader of each operation, by its index in Op.
template <std::size_t... I>
constexpr auto op_readers(std::index_sequence<I...>) {
  using Reader = Result<Op, strict_json::ReadError> (*)(const std::vector<StoredMember>&);
  return std::array<Reader, sizeof...(I)>{&read_fields<std::variant_alternative_t<I, Op>>...};
}
// read_op indexes this array with a position found in kOpTags and does no check of its own, so
// both must have the same length and order.
constexpr auto kOpReaders = op_readers(std::make_index_sequence<std::variant_size_v<Op>>());

// Takes the operation by name or by number and gives its index either way. An unknown name is
// answered with the list of those accepted.
Result<std::size_t, strict_json::ReadError> read_tag(const Json& v) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    for (std::size_t i = 0; i < kOpTags.size(); ++i) {
      if (kOpTags[i] == s) return i;
    }
    std::string expected = "one of ";
    for (std::size_t i = 0; i < kOpTags.size(); ++i) {
      if (i) expected += ", ";
      expected += fmt::format("`{}`", kOpTags[i]);
    }
    return ReadError::plain(sj::unknown_variant(s, expected));
  }
  // A number not held as unsigned, such as a negative one, goes on to the type error below.
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    // The check follows kOpTags, but the bound in the message is fixed text and has to be changed
    // by hand when an operation is added.
    if (n >= kOpTags.size()) return ReadError::plain(sj::invalid_value(v, "variant index 0 <= i < 16"));
    return static_cast<std::size_t>(n);
  }
  return ReadError::plain(sj::invalid_type(v, "variant identifier"));
}

}  // namespace

namespace {

// The texts of a query, in their order on the wire (and in its array form).
struct QueryField {
  std::string_view key;
  std::optional<std::string> Query::*member;
};
// The order is part of the protocol, because the array form goes by position: ["button","Save"]
// sets the role and the name. Moving an entry changes what such a query means; it also changes
// which of two wrong fields is reported.
constexpr std::array<QueryField, 7> kQueryFields = {{
    {"role", &Query::role},
    {"name", &Query::name},
    {"text", &Query::text},
    {"automationId", &Query::automation_id},
    {"className", &Query::class_name},
    {"ocr", &Query::ocr},
    {"window", &Query::window},
}};

}  // namespace

// Tracks the comma itself instead of using key(), as no member is sure to come before the first
// text. A query with nothing set gives {}.
void Query::serialize(std::string& out) const {
  out += '{';
  bool first = true;
  for (const auto& f : kQueryFields) {
    const auto& v = this->*f.member;
    if (!v) continue;
    if (!first) out += ',';
    first = false;
    out += '"';
    out += f.key;
    out += "\":";
    append_json_string(out, *v);
  }
  out += '}';
}

Result<Query, strict_json::ReadError> Query::read(const Json& value, const std::vector<std::string>& duplicate_keys) {
  Query q;
  auto read_slot = [](std::optional<std::string>& slot, const Json& v) -> Result<void, strict_json::ReadError> {
    if (v.is_null()) return {};
    auto t = read_text(v);
    if (!t) return t.error();
    slot = std::move(*t);
    return {};
  };
  if (value.is_object()) {
    // Only repeats of known keys are refused; an unknown key may repeat and is ignored like other
    // unknown keys.
    for (const auto& dup : duplicate_keys) {
      for (const auto& f : kQueryFields) {
        if (f.key == dup) return ReadError::plain(sj::duplicate_field(dup));
      }
    }
    for (const auto& f : kQueryFields) {
      auto it = value.find(std::string(f.key));
      if (it == value.end()) continue;
      if (auto r = read_slot(q.*f.member, *it); !r) return r.error();
    }
    return q;
  }
  if (value.is_array()) {
    // A shorter array is fine and leaves the remaining texts unset; only more than the seven known
    // ones are refused.
    if (value.size() > kQueryFields.size()) {
      return ReadError::plain(sj::invalid_length(value.size(), fmt::format("{} elements in sequence", kQueryFields.size())));
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto r = read_slot(q.*kQueryFields[i].member, value[i]); !r) return r.error();
    }
    return q;
  }
  return ReadError::plain(sj::invalid_type(value, "struct Query"));
}

void Request::serialize(std::string& out) const {
  out += "{\"id\":";
  write_uint(out, id);
  out += ",\"op\":\"";
  out += op_tag(op);
  out += '"';
  std::visit(
      [&](const auto& o) {
        using T = std::decay_t<decltype(o)>;
        for (const auto& f : OpFields<T>::fields) f.write(out, f.key, o);
      },
      op);
  out += '}';
}

Result<Op, strict_json::ReadError> read_op(const std::vector<StoredMember>& members) {
  std::optional<std::size_t> index;
  // Goes through all members even after the tag is found, so a second "op" is noticed before any
  // field is read.
  for (const auto& m : members) {
    if (m.key != "op") continue;
    if (index) return ReadError::plain(sj::duplicate_field("op"));
    auto tag = read_tag(m.value);
    if (!tag) return tag.error();
    index = *tag;
  }
  if (!index) return ReadError::plain(sj::missing_field("op"));

  return kOpReaders[*index](members);
}

namespace {

// A value that is not the expected container: described and refused where it
// stands (a scalar after it has been read, an array or object at its opening).
template <class T>
Result<T, strict_json::ReadError> refuse_value(sj::Reader& r, int next, std::string_view expected) {
  if (next == '[' || next == '{') {
    // The contents are not parsed. The empty array or object only gives invalid_type a value whose
    // type it can name. Callers deal with the end of input (-1) before they come here.
    return r.error_next(sj::invalid_type(next == '[' ? Json::array() : Json::object(), expected));
  }
  auto v = r.value();
  if (!v) return v.error();
  return r.error_here(sj::invalid_type(*v, expected));
}

// Reads an id value at the reader's place.
Result<std::uint64_t, strict_json::ReadError> read_id(sj::Reader& r) {
  auto v = r.value();
  if (!v) return v.error();
  auto id = sj::to_unsigned(*v, std::numeric_limits<std::uint64_t>::max(), "u64");
  // The message from to_unsigned is raised again through the reader, which stands just behind the
  // number.
  if (!id) return r.error_here(id.error().message);
  return *id;
}

}  // namespace

// Fills id_seen as soon as the id is read, so the caller can still name the request when something
// later in the line fails. An error before the id leaves it empty.
Result<Request, strict_json::ReadError> Request::read(sj::Reader& r, std::optional<std::uint64_t>* id_seen) {
  const int next = r.peek_ws();
  if (next == -1) return r.error_here("EOF while parsing a value");
  if (next != '{') return refuse_value<Request>(r, next, "struct Request");
  if (auto b = r.begin_object(); !b) return b.error();
  std::optional<std::uint64_t> id;
  std::vector<StoredMember> members;
  bool first = true;
  for (;;) {
    auto k = r.next_key(first);
    if (!k) return k.error();
    if (!*k) break;
    if (**k == "id") {
      if (id) {
        if (id_seen) id_seen->reset();  // two ids: the line names none
        return r.error_here(sj::duplicate_field("id"));
      }
      if (auto c = r.colon(); !c) return c.error();
      auto v = read_id(r);
      if (!v) return v.error();
      id = *v;
      if (id_seen) *id_seen = *v;
      continue;
    }
    if (auto c = r.colon(); !c) return c.error();
    StoredMember m;
    m.key = std::move(**k);
    // Repeated keys are noted now and judged later, because it is not yet known whether this
    // member is a query.
    auto v = r.value(&m.duplicate_keys);
    if (!v) return v.error();
    m.value = std::move(*v);
    members.push_back(std::move(m));
  }
  // Checked before the operation is looked at, so a line with neither id nor "op" is refused for
  // the id.
  if (!id) return r.error_here(sj::missing_field("id"));
  auto op = read_op(members);
  // Errors from read_op are made without a place in the line; raising them again here gives them
  // the reader's, which is behind the closing brace.
  if (!op) return r.error_here(op.error().message);
  return Request{*id, std::move(*op)};
}

boost::system::result<Request, RequestReadError> read_request_line(std::string_view line) {
  sj::Reader r(line);
  std::optional<std::uint64_t> id;
  auto req = Request::read(r, &id);
  if (!req) return RequestReadError{req.error(), id};
  // Text after a complete request refuses the line, yet the id is kept, so the refusal can still
  // be sent under it.
  if (auto e = r.end(); !e) return RequestReadError{e.error(), id};
  return std::move(*req);
}

// Starts from true, so an empty line counts as blank, and a single character outside Unicode white
// space settles it. Bytes that are not UTF-8 are decoded lossily and do not stop the check.
bool is_blank_line(std::string_view line) noexcept {
  bool blank = true;
  qn::detail::for_each_char_lossy(line, [&](char32_t cp, std::string_view) {
    if (!unicode::is_white_space(cp)) blank = false;
  });
  return blank;
}

// ---------------------------------------------------------------------------
// Reading answers

namespace {

constexpr std::string_view kFailureName = "adjacently tagged enum Failure";

Result<Failure::Kind, strict_json::ReadError> read_kind(sj::Reader& r) {
  auto v = r.value();
  if (!v) return v.error();
  if (!v->is_string()) return r.error_here(sj::invalid_type(*v, "variant identifier"));
  const auto& s = v->get_ref<const std::string&>();
  if (s == "fail") return Failure::Kind::fail;
  if (s == "error") return Failure::Kind::error;
  return r.error_here(sj::unknown_variant(s, "`fail` or `error`"));
}

Result<std::string, strict_json::ReadError> read_message(sj::Reader& r) {
  auto v = r.value();
  if (!v) return v.error();
  if (!v->is_string()) return r.error_here(sj::invalid_type(*v, "a string"));
  // The parsed value is local, so its text is moved out; a long message is not copied.
  return std::move(v->get_ref<std::string&>());
}

// "err": null (no failure) or a failure.
Result<std::optional<Failure>, strict_json::ReadError> read_optional_failure(sj::Reader& r) {
  // In JSON only null begins with n, so one character decides. A broken word such as nul still
  // fails in value().
  if (r.peek_ws() == 'n') {
    auto v = r.value();
    if (!v) return v.error();
    return std::optional<Failure>();
  }
  auto f = Failure::deserialize(r);
  if (!f) return f.error();
  return std::optional<Failure>(std::move(*f));
}

}  // namespace

// Accepts {"kind":"fail","message":"x"} with its keys in either order, and the short form
// ["fail","x"], where the position tells the kind from the message.
Result<Failure, strict_json::ReadError> Failure::deserialize(sj::Reader& r) {
  const int next = r.peek_ws();
  if (next == -1) return r.error_here("EOF while parsing a value");
  if (next == '[') {
    if (auto b = r.begin_array(); !b) return b.error();
    bool first = true;
    Failure f;
    auto more = r.next_element(first);
    if (!more) return more.error();
    // The number given to invalid_length is how many elements were found: 0 here, and 1 when only
    // the message is lacking.
    if (!*more) return r.error_here(sj::invalid_length(0, kFailureName));
    auto kind = read_kind(r);
    if (!kind) return kind.error();
    f.kind = *kind;
    more = r.next_element(first);
    if (!more) return more.error();
    if (!*more) return r.error_here(sj::invalid_length(1, kFailureName));
    auto message = read_message(r);
    if (!message) return message.error();
    f.message = std::move(*message);
    if (auto e = r.end_fixed_array(); !e) return e.error();
    return f;
  }
  if (next != '{') return refuse_value<Failure>(r, next, kFailureName);
  if (auto b = r.begin_object(); !b) return b.error();
  std::optional<Kind> kind;
  std::optional<std::string> message;
  bool first = true;
  for (;;) {
    auto k = r.next_key(first);
    if (!k) return k.error();
    if (!*k) break;
    if (**k == "kind") {
      if (kind) return r.error_here(sj::duplicate_field("kind"));
      if (auto c = r.colon(); !c) return c.error();
      auto v = read_kind(r);
      if (!v) return v.error();
      kind = *v;
    } else if (**k == "message") {
      if (message) return r.error_here(sj::duplicate_field("message"));
      if (auto c = r.colon(); !c) return c.error();
      auto v = read_message(r);
      if (!v) return v.error();
      message = std::move(*v);
    } else {
      if (auto c = r.colon(); !c) return c.error();
      // An unknown key is passed over with its value, even when it repeats. An empty object is
      // then refused for "kind", which is checked first.
      if (auto s = r.skip_value(); !s) return s.error();
    }
  }
  if (!kind) return r.error_here(sj::missing_field("kind"));
  if (!message) return r.error_here(sj::missing_field("message"));
  return Failure{*kind, std::move(*message)};
}

boost::system::result<Response, ResponseReadError> Response::deserialize(std::string_view line) {
  sj::Reader r(line);
  // Has to be set before anything is read, so that values in skipped members are subject to the
  // limit as well.
  r.limit_values(kMaxAnswerValues);
  std::optional<std::uint64_t> id;
  // Takes the id by reference and so reports what is known at the moment of failure: a bad "ok"
  // after "id":7 is tied to request 7, while the same error before the id names no request.
  auto fail = [&](ReadError e) { return ResponseReadError{std::move(e), id}; };
  Response out;
  const int next = r.peek_ws();
  if (next == -1) return fail(r.error_here("EOF while parsing a value"));
  if (next == '{') {
    if (auto b = r.begin_object(); !b) return fail(b.error());
    bool first = true;
    // Separate flags are needed because a null leaves out.ok and out.err unset, and a repeat after
    // it could not be told from the first.
    bool ok_seen = false;
    bool err_seen = false;
    for (;;) {
      auto k = r.next_key(first);
      if (!k) return fail(k.error());
      if (!*k) break;
      const std::string& name = **k;
      if (name == "id") {
        if (id) {
          id.reset();  // two ids: the line names none
          return fail(r.error_here(sj::duplicate_field("id")));
        }
        if (auto c = r.colon(); !c) return fail(c.error());
        auto v = read_id(r);
        if (!v) return fail(v.error());
        id = *v;
      } else if (name == "ok") {
        if (ok_seen) return fail(r.error_here(sj::duplicate_field("ok")));
        ok_seen = true;
        if (auto c = r.colon(); !c) return fail(c.error());
        auto v = r.value();
        if (!v) return fail(v.error());
        // Null counts as absent, so {"id":7,"ok":null} and {"id":7} give the same answer.
        if (!v->is_null()) out.ok = std::move(*v);
      } else if (name == "err") {
        if (err_seen) return fail(r.error_here(sj::duplicate_field("err")));
        err_seen = true;
        if (auto c = r.colon(); !c) return fail(c.error());
        auto f = read_optional_failure(r);
        if (!f) return fail(f.error());
        out.err = std::move(*f);
      } else {
        if (auto c = r.colon(); !c) return fail(c.error());
        if (auto s = r.skip_value(); !s) return fail(s.error());
      }
    }
    if (!id) return fail(r.error_here(sj::missing_field("id")));
  } else if (next == '[') {
    // The array form goes by position and may end early: [7], [7,value] and [7,null,failure] are
    // all complete answers.
    if (auto b = r.begin_array(); !b) return fail(b.error());
    bool first = true;
    auto more = r.next_element(first);
    if (!more) return fail(more.error());
    if (!*more) return fail(r.error_here(sj::invalid_length(0, "struct Response with 3 elements")));
    auto v = read_id(r);
    if (!v) return fail(v.error());
    id = *v;
    // Tells whether next_element has already met the closing bracket. After [7] or [7,value] it
    // has, and end_fixed_array would then look for a second one; only the full three elements
    // leave the bracket to be read.
    bool closed = false;
    more = r.next_element(first);
    if (!more) return fail(more.error());
    if (*more) {
      auto ok = r.value();
      if (!ok) return fail(ok.error());
      if (!ok->is_null()) out.ok = std::move(*ok);
      more = r.next_element(first);
      if (!more) return fail(more.error());
      if (*more) {
        auto f = read_optional_failure(r);
        if (!f) return fail(f.error());
        out.err = std::move(*f);
      } else {
        closed = true;
      }
    } else {
      closed = true;
    }
    if (!closed) {
      if (auto e = r.end_fixed_array(); !e) return fail(e.error());
    }
  } else {
    auto refused = refuse_value<Response>(r, next, "struct Response");
    // refuse_value has no path that returns a value, so error() can be taken without a test.
    return fail(refused.error());
  }
  if (auto e = r.end(); !e) return fail(e.error());
  // The id is set on both ways to this line: the object form has checked for it and the array form
  // reads it first.
  out.id = *id;
  return out;
}

}  // namespace qn::desktop
