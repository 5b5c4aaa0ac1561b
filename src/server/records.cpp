/*
 * Turns the records of the server API into compact JSON and reads the server's answers back from
 * bytes. Outgoing records are built as ordered JSON, so keys leave in the order they are assigned
 * here; the explore answer is the exception and goes out sorted. Incoming text passes from a proto
 * reader through read_whole and read_record to a constant field table, whose entries call the
 * small kit readers to fill the record in place. The first error ends the read and is handed up,
 * so a caller gets a whole record or none.
 */
#include "server/records.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "core/utf8.hpp"
#include "server/read_kit.hpp"

namespace qn::server {

namespace sj = strict_json;
using OJson = nlohmann::ordered_json;

namespace {

// Indent -1 puts everything on one line and non-ASCII text stays as UTF-8. The replace handler
// turns invalid UTF-8 into U+FFFD; the default handler would throw from inside the dump.
std::string dump_compact(const OJson& v) { return v.dump(-1, ' ', false, OJson::error_handler_t::replace); }

OJson text_or_null(const std::optional<std::string>& s) { return s ? OJson(*s) : OJson(nullptr); }

// An absent version drops its key, while an absent message is still written, as null. The desktop
// form below treats its optional texts and its message the same way.
OJson health_value(const BrowserHealth& h) {
  OJson o = OJson::object();
  o["available"] = h.available;
  if (h.version) o["version"] = *h.version;
  o["concurrency"] = h.concurrency;
  o["message"] = text_or_null(h.message);
  return o;
}

OJson health_value(const DesktopHealth& h) {
  OJson o = OJson::object();
  o["enabled"] = h.enabled;
  o["available"] = h.available;
  if (h.user) o["user"] = *h.user;
  if (h.session) o["session"] = *h.session;
  if (h.state) o["state"] = *h.state;
  o["apps"] = OJson::array();
  for (const auto& a : h.apps) o["apps"].push_back(a);
  o["message"] = text_or_null(h.message);
  return o;
}

// A held value with its objects in ascending byte order of their keys.
OJson held(const Json& v) { return OJson::parse(v.dump(-1, ' ', false, Json::error_handler_t::replace)); }

}  // namespace

std::string to_json(const BrowserHealth& h) { return dump_compact(health_value(h)); }
std::string to_json(const DesktopHealth& h) { return dump_compact(health_value(h)); }

std::string to_json(const EnrollRequest& r) {
  OJson o = OJson::object();
  o["hostname"] = r.hostname;
  o["os"] = r.os;
  o["arch"] = r.arch;
  o["version"] = r.version;
  o["browser"] = health_value(r.browser);
  // A host without desktop support sends no "desktop" key at all, rather than an object with
  // enabled false.
  if (r.desktop.enabled) o["desktop"] = health_value(r.desktop);
  return dump_compact(o);
}

std::string to_json(const CheckinRequest& r) {
  OJson o = OJson::object();
  o["version"] = r.version;
  o["applied_artifact"] = text_or_null(r.applied_artifact);
  o["health"] = r.health;
  o["message"] = text_or_null(r.message);
  o["browser"] = health_value(r.browser);
  if (r.desktop.enabled) o["desktop"] = health_value(r.desktop);
  o["results_dropped"] = r.results_dropped;
  // The inner braces are a key and its value, which the library reads as an object with one
  // member: {"sessions": ...}.
  if (r.explore) o["explore"] = OJson{{"sessions", r.explore->sessions}};
  return dump_compact(o);
}

EnrollRequest enroll_request_for_this_host(BrowserHealth browser, DesktopHealth desktop) {
  EnrollRequest r;
  // The buffer starts zeroed and gethostname is given one byte less than its size, so the name
  // ends in a zero byte even when it is cut. If the call fails, hostname keeps its default.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) == 0) r.hostname = utf8::lossy(name);
  struct utsname u {};
  if (::uname(&u) == 0) {
    std::string sys = u.sysname;
    // Folds ASCII letters only, whatever the locale: "Linux" becomes "linux".
    for (char& c : sys) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    r.os = utf8::lossy(sys);
    r.arch = utf8::lossy(u.machine);
  }
  r.browser = std::move(browser);
  r.desktop = std::move(desktop);
  return r;
}

// Absent browser and desktop values and an empty secrets map leave no key. read_journey_at takes
// those three keys as optional, so the stored form reads back to the same state.
OJson to_stored_value(const HelperJourney& j) {
  OJson o = OJson::object();
  o["name"] = j.name;
  o["interval"] = j.interval;
  o["timeout"] = j.timeout;
  if (j.browser) o["browser"] = held(*j.browser);
  if (j.desktop) o["desktop"] = held(*j.desktop);
  if (!j.secrets.empty()) {
    OJson m = OJson::object();
    for (const auto& [k, v] : j.secrets) m[k] = v;
    o["secrets"] = std::move(m);
  }
  o["evidence"] = j.evidence;
  o["script"] = j.script;
  o["script_hash"] = j.script_hash;
  return o;
}

// The values in c.secrets are deliberately not part of this form and must not be added to it. The
// "secrets" inside a journey are only references to them. read_helper_config_at takes the
// top-level key as optional, so the result can still be read.
OJson to_stored_value(const HelperConfig& c) {
  OJson o = OJson::object();
  o["abi"] = c.abi;
  o["revision"] = c.revision;
  o["journeys"] = OJson::array();
  for (const auto& j : c.journeys) o["journeys"].push_back(to_stored_value(j));
  return o;
}

// The match is exact, case included. Any other word becomes unknown instead of an error, so
// callers have to handle that verdict.
Verdict verdict_of(std::string_view status) noexcept {
  if (status == "accepted") return Verdict::accepted;
  if (status == "rejected") return Verdict::rejected;
  return Verdict::unknown;
}

std::string explore_poll_body(const std::vector<UuidBytes>& sessions, std::uint32_t capacity) {
  OJson o = OJson::object();
  o["capacity"] = capacity;
  o["sessions"] = OJson::array();
  for (const auto& s : sessions) o["sessions"].push_back(uuid_text(s));
  return dump_compact(o);
}

std::string explore_answer_body(const UuidBytes& id, const Json& answer) {
  // Built with the sorted Json type, unlike the bodies above, so "answer" comes before "id" and
  // the objects inside the answer keep their key order as well.
  Json o = Json::object();
  o["answer"] = answer;
  o["id"] = uuid_text(id);
  return o.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// ---------------------------------------------------------------------------
// UUID texts

namespace {

int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `prefix` has to be lower case, because only the characters of `s` are folded.
bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

// The faults are looked for in one order: the length, the characters, the
// number of groups, the length of each group. A text of digits alone is
// judged by its length unless it is 36 long, the length of the hyphenated
// form: then it is one group where five are due.
boost::system::result<UuidBytes, std::string> parse_uuid(std::string_view text) {
  const std::size_t len = text.size();
  // 45 is the longest accepted form: the 9 characters of "urn:uuid:" and the 36 of a hyphenated
  // UUID.
  if (len == 0 || len > 45) return fmt::format("invalid length: found {}", len);
  // Tested on the whole text before any wrapping is removed, so 32 bare digits are accepted but
  // the same digits in braces are not: they end below as one group where five are due.
  const bool digits_only = std::all_of(text.begin(), text.end(), [](char c) { return hex_digit(c) >= 0; });
  if (digits_only && len != 32 && len != 36) return fmt::format("invalid length: found {}", len);
  std::string_view s = text;
  // Counts the characters stripped from the front, so that the position in an error refers to the
  // text as given. In "{x..." the bad character is reported at 1, not 0.
  std::size_t offset = 0;
  if (starts_with_ci(s, "urn:uuid:")) {
    s.remove_prefix(9);
    offset = 9;
  } else if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
    s = s.substr(1, s.size() - 2);
    offset = 1;
  }
  std::size_t hyphens = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '-') {
      ++hyphens;
      continue;
    }
    if (hex_digit(c) >= 0) continue;
    // The whole character, as UTF-8.
    std::size_t n = 1;
    // The lead byte tells how many bytes the character has, so the message quotes all of it rather
    // than a fragment. The clamp on the next step keeps a sequence cut off at the end of the text
    // within bounds.
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0xF0) n = 4;
    else if (u >= 0xE0) n = 3;
    else if (u >= 0xC0) n = 2;
    n = std::min(n, s.size() - i);
    return fmt::format("invalid character: found `{}` at {}", utf8::lossy(s.substr(i, n)), offset + i);
  }
  UuidBytes out{};
  // Needs 32 characters already known to be hex digits, since hex_digit's -1 is not checked here.
  // Each pair makes one byte: "7f" gives 7 << 4 | 15 = 127.
  auto fill = [&](std::string_view digits) {
    for (std::size_t i = 0; i < 16; ++i) {
      out[i] = static_cast<std::uint8_t>(hex_digit(digits[2 * i]) << 4 | hex_digit(digits[2 * i + 1]));
    }
  };
  if (digits_only && len == 32) {
    fill(s);
    return out;
  }
  // Four hyphens mean exactly five groups, which the loop below relies on: the fifth search finds
  // no hyphen and takes the rest of the text.
  if (hyphens != 4) return fmt::format("invalid group count: expected 5, found {}", hyphens + 1);
  static constexpr std::array<std::size_t, 5> kGroups = {8, 4, 4, 4, 12};
  std::string digits;
  std::size_t start = 0;
  for (std::size_t g = 0; g < 5; ++g) {
    std::size_t end = s.find('-', start);
    if (end == std::string_view::npos) end = s.size();
    const std::size_t glen = end - start;
    // The group number in the message counts from 0. Once all five lengths match, `digits` holds 8
    // + 4 + 4 + 4 + 12 = 32 characters, just what fill reads.
    if (glen != kGroups[g]) {
      return fmt::format("invalid group length in group {}: expected {}, found {}", g, kGroups[g], glen);
    }
    digits.append(s.substr(start, glen));
    start = end + 1;
  }
  fill(digits);
  return out;
}

// ---------------------------------------------------------------------------
// Byte readers

namespace kit {

ReadError wrong_type(Reader& r, std::string_view expected, bool masked) {
  const int c = r.peek_ws();
  if (c == -1) return r.error_here("EOF while parsing a value");
  if (c == '[' || c == '{') {
    // An empty container stands in for the real one, so the message can name the kind without the
    // contents being read.
    const Json shape = c == '[' ? Json::array() : Json::object();
    return r.error_next(masked ? sj::invalid_type_kind(shape, expected) : sj::invalid_type(shape, expected));
  }
  auto v = r.value();
  // A scalar that is itself malformed gives its syntax error, which takes precedence over the type
  // error.
  if (!v) return v.error();
  return r.error_here(masked ? sj::invalid_type_kind(*v, expected) : sj::invalid_type(*v, expected));
}

Result<void, strict_json::ReadError> read_text(Reader& r, std::string& out, bool masked) {
  const int c = r.peek_ws();
  // `masked` is passed on so that a value of the wrong type, say a number where a secret text is
  // due, is described by its kind and not quoted.
  if (c != '"') return wrong_type(r, "a string", masked);
  auto s = r.string();
  if (!s) return s.error();
  out = std::move(*s);
  return {};
}

Result<void, strict_json::ReadError> read_opt_text(Reader& r, std::optional<std::string>& out) {
  const int c = r.peek_ws();
  // Only null can begin with "n" in JSON; reading the value checks the rest of the word and moves
  // the reader past it.
  if (c == 'n') {
    auto v = r.value();
    if (!v) return v.error();
    out.reset();
    return {};
  }
  std::string s;
  if (auto t = read_text(r, s); !t) return t;
  out = std::move(s);
  return {};
}

Result<void, strict_json::ReadError> read_bool(Reader& r, bool& out) {
  const int c = r.peek_ws();
  // Checking the first byte means that the value read next is a boolean, which get<bool> needs: it
  // throws on any other type.
  if (c != 't' && c != 'f') return wrong_type(r, "a boolean");
  auto v = r.value();
  if (!v) return v.error();
  out = v->get<bool>();
  return {};
}

namespace {
// A number, or the type error for anything else.
Result<Json, strict_json::ReadError> number_value(Reader& r, std::string_view expected) {
  const int c = r.peek_ws();
  // A minus sign or a digit is all a JSON number can start with. The range and the sign are left
  // to the callers, whose conversion knows the limits.
  if (c != '-' && !(c >= '0' && c <= '9')) return wrong_type(r, expected);
  auto v = r.value();
  if (!v) return v.error();
  return std::move(*v);
}
}  // namespace

Result<void, strict_json::ReadError> read_unsigned(Reader& r, std::uint64_t& out, std::uint64_t max, std::string_view expected) {
  auto v = number_value(r, expected);
  if (!v) return v.error();
  auto n = sj::to_unsigned(*v, max, expected);
  // The conversion knows nothing of the reader, so its message is given a place here, just after
  // the number.
  if (!n) return r.error_here(n.error().message);
  out = *n;
  return {};
}

Result<void, strict_json::ReadError> read_signed(Reader& r, std::int64_t& out, std::int64_t min, std::int64_t max,
                             std::string_view expected) {
  auto v = number_value(r, expected);
  if (!v) return v.error();
  auto n = sj::to_signed(*v, min, max, expected);
  if (!n) return r.error_here(n.error().message);
  out = *n;
  return {};
}

Result<void, strict_json::ReadError> read_held(Reader& r, std::optional<Json>& out) {
  auto v = r.value();
  if (!v) return v.error();
  if (v->is_null()) {
    out.reset();
  } else {
    out = std::move(*v);
  }
  return {};
}

Result<void, strict_json::ReadError> read_name_map(Reader& r, NameMap& out, bool masked) {
  const int c = r.peek_ws();
  if (c != '{') return wrong_type(r, "a map", masked);
  if (auto b = r.begin_object(); !b) return b;
  // Entries already in `out` are dropped, so the result holds only what this object lists.
  out.clear();
  bool first = true;
  for (;;) {
    auto key = r.next_key(first);
    if (!key) return key.error();
    if (!*key) return {};
    if (auto col = r.colon(); !col) return col;
    std::string value;
    if (auto t = read_text(r, value, masked); !t) return t;
    // A repeated name is not an error here, unlike a repeated field key in read_record: the later
    // value replaces the earlier one.
    out.insert_or_assign(std::move(**key), std::move(value));
  }
}

Result<void, strict_json::ReadError> read_uuid(Reader& r, UuidBytes& out) {
  const int c = r.peek_ws();
  if (c != '"') return wrong_type(r, "a formatted UUID string");
  auto s = r.string();
  if (!s) return s.error();
  auto u = parse_uuid(*s);
  if (!u) return r.error_here("UUID parsing failed: " + u.error());
  out = *u;
  return {};
}

namespace {

// The unary plus turns the lambda into the plain function pointer Field::read holds, so a body can
// capture nothing and works only on `r` and `o`. A comma in a body must stand inside parentheses,
// or the preprocessor takes it for the start of another macro argument.
#define QN_BYTE_FIELD(R, key, need, body) \
  Field<R> { key, Need::need, +[](Reader& r, R& o) -> Result<void, strict_json::ReadError> { body; } }

Result<void, strict_json::ReadError> read_journey_at(Reader& r, HelperJourney& out) {
  // The order of the entries is part of the format, because a journey may also come as an array of
  // values in this order. Such an array must reach "script_hash", although four fields before it
  // are optional. One that ends after 3 values is reported as length 7, the index of "script", the
  // first required field it lacks.
  static const std::array<Field<HelperJourney>, 9> kFields = {
      QN_BYTE_FIELD(HelperJourney, "name", required, return read_text(r, o.name)),
      QN_BYTE_FIELD(HelperJourney, "interval", required, return read_text(r, o.interval)),
      QN_BYTE_FIELD(HelperJourney, "timeout", required, return read_text(r, o.timeout)),
      QN_BYTE_FIELD(HelperJourney, "browser", optional, return read_held(r, o.browser)),
      QN_BYTE_FIELD(HelperJourney, "desktop", optional, return read_held(r, o.desktop)),
      QN_BYTE_FIELD(HelperJourney, "secrets", optional, return read_name_map(r, o.secrets, true)),
      QN_BYTE_FIELD(HelperJourney, "evidence", optional, return read_bool(r, o.evidence)),
      QN_BYTE_FIELD(HelperJourney, "script", required, return read_text(r, o.script)),
      QN_BYTE_FIELD(HelperJourney, "script_hash", required, return read_text(r, o.script_hash)),
  };
  return read_record(r, out, "HelperJourney", kFields);
}

Result<void, strict_json::ReadError> read_request_at(Reader& r, ExploreRequest& out) {
  // "body" takes any JSON value as it comes. Unlike read_held it has no special case for null, so
  // a null that was sent is assigned like any other value.
  static const std::array<Field<ExploreRequest>, 4> kFields = {
      QN_BYTE_FIELD(ExploreRequest, "id", required, return read_uuid(r, o.id)),
      QN_BYTE_FIELD(ExploreRequest, "session", required, return read_uuid(r, o.session)),
      QN_BYTE_FIELD(ExploreRequest, "op", required, return read_text(r, o.op)),
      QN_BYTE_FIELD(ExploreRequest, "body", optional, {
        auto v = r.value();
        if (!v) return v.error();
        o.body = std::move(*v);
        return {};
      }),
  };
  return read_record(r, out, "ExploreRequest", kFields);
}

Result<void, strict_json::ReadError> read_item_at(Reader& r, ResultItem& out) {
  // The status is kept as text, so a word this agent does not know does not fail the whole answer.
  // A null reason reads as none.
  static const std::array<Field<ResultItem>, 3> kFields = {
      QN_BYTE_FIELD(ResultItem, "run_id", required, return read_uuid(r, o.run_id)),
      QN_BYTE_FIELD(ResultItem, "status", required, return read_text(r, o.status)),
      QN_BYTE_FIELD(ResultItem, "reason", optional, return read_opt_text(r, o.reason)),
  };
  return read_record(r, out, "ResultItem", kFields);
}

}  // namespace

Result<void, strict_json::ReadError> read_helper_config_at(Reader& r, HelperConfig& out) {
  // "abi" is read into 64 bits and checked against the 32-bit maximum before the cast: 4294967296
  // is refused instead of wrapping to 0. A list with more than kMaxJourneys journeys fails the
  // whole configuration; it is not cut short. Secret values are read masked, so they stay out of
  // type errors.
  static const std::array<Field<HelperConfig>, 4> kFields = {
      QN_BYTE_FIELD(HelperConfig, "abi", required, {
        std::uint64_t v = 0;
        if (auto n = read_unsigned(r, v, std::numeric_limits<std::uint32_t>::max(), "u32"); !n) return n;
        o.abi = static_cast<std::uint32_t>(v);
        return {};
      }),
      QN_BYTE_FIELD(HelperConfig, "revision", required,
                    return read_signed(r, o.revision, std::numeric_limits<std::int64_t>::min(),
                                       std::numeric_limits<std::int64_t>::max(), "i64")),
      QN_BYTE_FIELD(HelperConfig, "journeys", required, return read_list(r, o.journeys, read_journey_at, kMaxJourneys, "journeys")),
      QN_BYTE_FIELD(HelperConfig, "secrets", optional, return read_name_map(r, o.secrets, true)),
  };
  return read_record(r, out, "HelperConfig", kFields);
}

}  // namespace kit

namespace proto {

using namespace kit;

Result<EnrollResponse, strict_json::ReadError> read_enroll_response(std::string_view body) {
  // The table is static, which also lets the lambda below use it without a capture.
  static const std::array<Field<EnrollResponse>, 3> kFields = {
      QN_BYTE_FIELD(EnrollResponse, "instance_id", required, return read_text(r, o.instance_id)),
      QN_BYTE_FIELD(EnrollResponse, "token", required, return read_text(r, o.token)),
      QN_BYTE_FIELD(EnrollResponse, "pending_approval", optional, return read_bool(r, o.pending_approval)),
  };
  return read_whole<EnrollResponse>(
      body, [](Reader& r, EnrollResponse& o) { return read_record(r, o, "EnrollResponse", kFields); },
      kEnrollLimits.values);
}

Result<CheckinResponse, strict_json::ReadError> read_checkin_response(std::string_view body) {
  // In an object a missing "desired_artifact" keeps its default, but an array has to reach it: []
  // fails with length 0, while [null] is accepted and leaves next_checkin_s at its default.
  static const std::array<Field<CheckinResponse>, 2> kFields = {
      QN_BYTE_FIELD(CheckinResponse, "desired_artifact", array_required, return read_opt_text(r, o.desired_artifact)),
      QN_BYTE_FIELD(CheckinResponse, "next_checkin_s", optional,
                    return read_unsigned(r, o.next_checkin_s, std::numeric_limits<std::uint64_t>::max(), "u64")),
  };
  return read_whole<CheckinResponse>(
      body, [](Reader& r, CheckinResponse& o) { return read_record(r, o, "CheckinResponse", kFields); },
      kCheckinLimits.values);
}

Result<HelperConfig, strict_json::ReadError> read_helper_config(std::string_view body) {
  // read_helper_config_at already has the signature read_whole expects, so it is passed as it is.
  // The same function can read a configuration nested in another document, without the value limit
  // given here.
  return read_whole<HelperConfig>(body, read_helper_config_at, kConfigLimits.values);
}

Result<ExplorePoll, strict_json::ReadError> read_explore_poll(std::string_view body) {
  // One request beyond kMaxPollRequests fails the whole poll, before that request is read; the
  // ones already read are not returned.
  static const std::array<Field<ExplorePoll>, 1> kFields = {
      QN_BYTE_FIELD(ExplorePoll, "requests", required, return read_list(r, o.requests, read_request_at, kMaxPollRequests, "requests")),
  };
  return read_whole<ExplorePoll>(
      body, [](Reader& r, ExplorePoll& o) { return read_record(r, o, "ExplorePoll", kFields); }, kPollLimits.values);
}

Result<ResultsResponse, strict_json::ReadError> read_results_response(std::string_view body) {
  // The list is given no maximum of its own, so the number of items is held down only by the limit
  // on JSON values passed to read_whole below.
  static const std::array<Field<ResultsResponse>, 1> kFields = {
      QN_BYTE_FIELD(ResultsResponse, "items", required, return read_list(r, o.items, read_item_at)),
  };
  return read_whole<ResultsResponse>(
      body, [](Reader& r, ResultsResponse& o) { return read_record(r, o, "ResultsResponse", kFields); },
      kResultsLimits.values);
}

}  // namespace proto

}  // namespace qn::server
