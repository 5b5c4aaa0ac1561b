// Readers of records held as parsed JSON values: journey targets, the
// options of an exploration open request and a journey sent for a trial run.
#include <array>
#include <limits>

#include <fmt/format.h>

#include "server/records.hpp"

namespace qn::server::proto {

namespace sj = strict_json;

namespace {

ReadError plain(std::string m) { return ReadError::plain(std::move(m)); }

// A value that is not a string is refused without conversion, and `out` then keeps what it had.
// `masked` builds the error with invalid_type_kind in place of invalid_type; name_map_of asks for
// it on its values.
Result<void, strict_json::ReadError> text_of(const Json& v, std::string& out, bool masked = false) {
  if (!v.is_string()) return plain(masked ? sj::invalid_type_kind(v, "a string") : sj::invalid_type(v, "a string"));
  out = v.get<std::string>();
  return {};
}

// Stops at the first element that is not a string. `out` then holds the elements before it, which
// does no harm because read_value returns the error and drops the whole record.
Result<void, strict_json::ReadError> texts_of(const Json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return plain(sj::invalid_type(v, "a sequence"));
  out.clear();
  for (const auto& e : v) {
    std::string s;
    if (auto r = text_of(e, s); !r) return r;
    out.push_back(std::move(s));
  }
  return {};
}

// The limit handed to to_unsigned is what the narrowing cast below relies on.
Result<void, strict_json::ReadError> u32_of(const Json& v, std::uint32_t& out) {
  auto n = sj::to_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!n) return n.error();
  out = static_cast<std::uint32_t>(*n);
  return {};
}

Result<void, strict_json::ReadError> bool_of(const Json& v, bool& out) {
  if (!v.is_boolean()) return plain(sj::invalid_type(v, "a boolean"));
  out = v.get<bool>();
  return {};
}

// A null is refused here, unlike a null browser or desktop: a journey without secrets leaves the
// key out or sends an empty object.
Result<void, strict_json::ReadError> name_map_of(const Json& v, NameMap& out) {
  if (!v.is_object()) return plain(sj::invalid_type_kind(v, "a map"));
  out.clear();
  for (auto it = v.begin(); it != v.end(); ++it) {
    std::string s;
    if (auto r = text_of(it.value(), s, true); !r) return r;
    out.emplace(it.key(), std::move(s));
  }
  return {};
}

// What read_value does with an object key that is not in the table: `refuse` makes it an error,
// `skip` passes over it.
enum class Unknown : std::uint8_t { refuse, skip };

// One row of a record's table. The order of the rows matters: it is the position of each field
// when the record comes as an array, and the order in which missing fields are reported.
template <class R>
struct VField {
  std::string_view key;
  bool required;
  Result<void, strict_json::ReadError> (*read)(const Json&, R&);
};

// The wording follows the number of fields: Desktop gives "`app`", Viewport "`width` or `height`",
// Browser "one of `startUrl`, `allowHosts`, `viewport`".
template <std::size_t N, class R>
std::string expected_keys(const std::array<VField<R>, N>& fields) {
  if (N == 1) return fmt::format("`{}`", fields[0].key);
  if (N == 2) return fmt::format("`{}` or `{}`", fields[0].key, fields[1].key);
  std::string out = "one of ";
  for (std::size_t i = 0; i < N; ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", fields[i].key);
  }
  return out;
}

std::string struct_with(std::string_view name, std::size_t n) {
  return fmt::format("struct {} with {} element{}", name, n, n == 1 ? "" : "s");
}

// Reads a record from an object by key or from an array by position. The first error ends the
// reading, and optional fields that are not given keep their defaults.
template <class R, std::size_t N>
Result<R, strict_json::ReadError> read_value(const Json& v, std::string_view name, const std::array<VField<R>, N>& fields,
                         Unknown unknown) {
  R out{};
  if (v.is_object()) {
    std::array<bool, N> seen{};
    // The first bad key in this order decides the error, whatever the order in the text: a
    // Viewport with a wrong "width" and an unknown "depth" reports "depth".
    for (auto it = v.begin(); it != v.end(); ++it) {  // ascending byte order
      std::size_t i = 0;
      while (i < N && fields[i].key != it.key()) ++i;
      if (i == N) {
        if (unknown == Unknown::skip) continue;
        return plain(fmt::format("unknown field `{}`, expected {}", it.key(), expected_keys(fields)));
      }
      seen[i] = true;
      if (auto r = fields[i].read(it.value(), out); !r) return r.error();
    }
    // Checked only after every given field was read, so a field of the wrong type is reported
    // before a missing one.
    for (std::size_t i = 0; i < N; ++i) {
      if (fields[i].required && !seen[i]) return plain(sj::missing_field(fields[i].key));
    }
    return out;
  }
  if (v.is_array()) {
    for (std::size_t i = 0; i < N; ++i) {
      if (i >= v.size()) {
        // A short array is accepted when only optional fields remain: ["u"] is a whole Browser.
        // Otherwise the length reported is the index of the first required field left: a
        // HelperJourney of three elements reports 7, the place of "script".
        for (std::size_t j = i; j < N; ++j) {
          if (fields[j].required) return plain(sj::invalid_length(j, struct_with(name, N)));
        }
        break;
      }
      if (auto r = fields[i].read(v[i], out); !r) return r.error();
    }
    // Surplus elements are refused under Unknown::skip too, which concerns object keys alone.
    if (v.size() > N) return plain(sj::invalid_length(v.size(), "fewer elements in array"));
    return out;
  }
  return plain(sj::invalid_type(v, fmt::format("struct {}", name)));
}

// The unary plus turns the lambda into the plain function pointer VField holds, so a body can use
// only `v` and `o`. Commas in a body must stand inside parentheses, or the preprocessor splits it.
#define QN_VALUE_FIELD(R, key, required, body) \
  VField<R> { key, required, +[](const Json& v, R& o) -> Result<void, strict_json::ReadError> { body; } }

Result<void, strict_json::ReadError> viewport_into(const Json& v, std::optional<Viewport>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  auto vp = viewport_from_value(v);
  if (!vp) return vp.error();
  out = *vp;
  return {};
}

}  // namespace

// Takes {"width": 1280, "height": 720} and also [1280, 720]. Only the u32 range is checked here;
// to_journey applies viewport_fault afterwards.
Result<Viewport, strict_json::ReadError> viewport_from_value(Json value) {
  static const std::array<VField<Viewport>, 2> kFields = {
      QN_VALUE_FIELD(Viewport, "width", true, return u32_of(v, o.width)),
      QN_VALUE_FIELD(Viewport, "height", true, return u32_of(v, o.height)),
  };
  return read_value(value, "Viewport", kFields, Unknown::refuse);
}

// A null viewport means none, while a null allowHosts is an error: to have no entries, omit it or
// send an empty array.
Result<Browser, strict_json::ReadError> browser_from_value(Json value) {
  static const std::array<VField<Browser>, 3> kFields = {
      QN_VALUE_FIELD(Browser, "startUrl", true, return text_of(v, o.start_url)),
      QN_VALUE_FIELD(Browser, "allowHosts", false, return texts_of(v, o.allow_hosts)),
      QN_VALUE_FIELD(Browser, "viewport", false, return viewport_into(v, o.viewport)),
  };
  return read_value(value, "Browser", kFields, Unknown::refuse);
}

Result<Desktop, strict_json::ReadError> desktop_from_value(Json value) {
  static const std::array<VField<Desktop>, 1> kFields = {
      QN_VALUE_FIELD(Desktop, "app", true, return text_of(v, o.app)),
  };
  return read_value(value, "Desktop", kFields, Unknown::refuse);
}

// Browser and desktop are kept as raw JSON, so a faulty target does not fail here but in
// to_journey, where it costs that one journey. A null target is stored as absent.
Result<HelperJourney, strict_json::ReadError> helper_journey_from_value(Json value) {
  static const std::array<VField<HelperJourney>, 9> kFields = {
      QN_VALUE_FIELD(HelperJourney, "name", true, return text_of(v, o.name)),
      QN_VALUE_FIELD(HelperJourney, "interval", true, return text_of(v, o.interval)),
      QN_VALUE_FIELD(HelperJourney, "timeout", true, return text_of(v, o.timeout)),
      QN_VALUE_FIELD(HelperJourney, "browser", false, {
        if (v.is_null()) o.browser.reset();
        else o.browser = v;
        return {};
      }),
      QN_VALUE_FIELD(HelperJourney, "desktop", false, {
        if (v.is_null()) o.desktop.reset();
        else o.desktop = v;
        return {};
      }),
      QN_VALUE_FIELD(HelperJourney, "secrets", false, return name_map_of(v, o.secrets)),
      QN_VALUE_FIELD(HelperJourney, "evidence", false, return bool_of(v, o.evidence)),
      QN_VALUE_FIELD(HelperJourney, "script", true, return text_of(v, o.script)),
      QN_VALUE_FIELD(HelperJourney, "script_hash", true, return text_of(v, o.script_hash)),
  };
  return read_value(value, "HelperJourney", kFields, Unknown::skip);
}

}  // namespace qn::server::proto
