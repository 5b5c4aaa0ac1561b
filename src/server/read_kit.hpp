#pragma once
// The machinery of the byte readers of records: one table of fields per
// record, read from an object (keys in any order, unknown keys skipped,
// repeated keys refused) or from an array of the values in declared order.
// Internal to the server module.
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/strict_json.hpp"
#include "core/uuid.hpp"
#include "server/helper_config.hpp"

namespace qn::server::kit {

namespace sj = strict_json;
using sj::Reader;

// How a field stands in a record.
enum class Need : std::uint8_t {
  required,        // missing key: "missing field"; the array must reach it
  optional,        // default when the key is missing or the array ends before it
  array_required,  // default when the key is missing, but the array must reach it
};

template <class R>
struct Field {
  std::string_view key;
  Need need;
  Result<void, strict_json::ReadError> (*read)(Reader&, R&);
};

inline std::string struct_name(std::string_view name) { return fmt::format("struct {}", name); }

inline std::string struct_with(std::string_view name, std::size_t n) {
  return fmt::format("struct {} with {} element{}", name, n, n == 1 ? "" : "s");
}

// An "invalid type" error for the value that starts at the reader's next
// byte: a container is described without reading it (the place is its
// opening bracket), a scalar is read first (the place is after it).
// `masked` describes the value by its kind alone.
ReadError wrong_type(Reader& r, std::string_view expected, bool masked = false);

// Field readers.
Result<void, strict_json::ReadError> read_text(Reader& r, std::string& out, bool masked = false);
Result<void, strict_json::ReadError> read_opt_text(Reader& r, std::optional<std::string>& out);
Result<void, strict_json::ReadError> read_bool(Reader& r, bool& out);
Result<void, strict_json::ReadError> read_unsigned(Reader& r, std::uint64_t& out, std::uint64_t max, std::string_view expected);
Result<void, strict_json::ReadError> read_signed(Reader& r, std::int64_t& out, std::int64_t min, std::int64_t max,
                             std::string_view expected);
// Any value, null reading as absent.
Result<void, strict_json::ReadError> read_held(Reader& r, std::optional<Json>& out);
// A name map; with `masked` its values are never shown in messages.
Result<void, strict_json::ReadError> read_name_map(Reader& r, NameMap& out, bool masked);
Result<void, strict_json::ReadError> read_uuid(Reader& r, UuidBytes& out);

// Reads a record by its field table; the next byte begins its value.
template <class R, std::size_t N>
Result<void, strict_json::ReadError> read_record(Reader& r, R& out, std::string_view name, const std::array<Field<R>, N>& fields) {
  const int c = r.peek_ws();
  if (c == -1) return r.error_here("EOF while parsing a value");
  if (c == '{') {
    if (auto b = r.begin_object(); !b) return b;
    std::array<bool, N> seen{};
    bool first = true;
    for (;;) {
      auto key = r.next_key(first);
      if (!key) return key.error();
      if (!*key) break;
      std::size_t i = 0;
      while (i < N && fields[i].key != **key) ++i;
      if (i < N && seen[i]) return r.error_here(sj::duplicate_field(fields[i].key));
      if (auto col = r.colon(); !col) return col;
      if (i == N) {
        if (auto s = r.skip_any(); !s) return s;
        continue;
      }
      seen[i] = true;
      if (auto f = fields[i].read(r, out); !f) return f;
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (fields[i].need == Need::required && !seen[i]) return r.error_here(sj::missing_field(fields[i].key));
    }
    return {};
  }
  if (c == '[') {
    if (auto b = r.begin_array(); !b) return b;
    bool first = true;
    for (std::size_t i = 0; i < N; ++i) {
      auto more = r.next_element(first);
      if (!more) return more.error();
      if (!*more) {
        // The array ended before field i: optional fields take their
        // defaults, the first field that must be there is missed.
        for (std::size_t j = i; j < N; ++j) {
          if (fields[j].need != Need::optional) return r.error_here(sj::invalid_length(j, struct_with(name, N)));
        }
        return {};
      }
      if (auto f = fields[i].read(r, out); !f) return f;
    }
    return r.end_fixed_array();
  }
  return wrong_type(r, struct_name(name));
}

// A JSON array of records, each read by `element`; more than `max` of them
// fail with "more than {max} {what}".
template <class T, class F>
Result<void, strict_json::ReadError> read_list(Reader& r, std::vector<T>& out, F element,
                           std::size_t max = std::numeric_limits<std::size_t>::max(), std::string_view what = {}) {
  const int c = r.peek_ws();
  if (c != '[') {
    if (c == -1) return r.error_here("EOF while parsing a value");
    return wrong_type(r, "a sequence");
  }
  if (auto b = r.begin_array(); !b) return b;
  out.clear();
  bool first = true;
  for (;;) {
    auto more = r.next_element(first);
    if (!more) return more.error();
    if (!*more) return {};
    if (out.size() == max) return r.error_next(fmt::format("more than {} {}", max, what));
    T item{};
    if (auto e = element(r, item); !e) return e;
    out.push_back(std::move(item));
  }
}

// Reads a whole text as one record: the value, then only white space. With
// `max_values`, at most that many JSON values are read (Reader::limit_values).
template <class R, class F>
Result<R, strict_json::ReadError> read_whole(std::string_view text, F read, std::size_t max_values = 0) {
  Reader r(text);
  if (max_values != 0) r.limit_values(max_values);
  R out{};
  if (auto v = read(r, out); !v) return v.error();
  if (auto e = r.end(); !e) return e.error();
  return out;
}

// The nested reader of a configuration (used inside config.json too).
Result<void, strict_json::ReadError> read_helper_config_at(Reader& r, HelperConfig& out);

}  // namespace qn::server::kit
