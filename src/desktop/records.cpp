/*
 * Turns the desktop records into JSON values and back. Reading is driven by tables: a record's
 * from_value hands its table to read_record, which matches keys or positions, and each row calls
 * the into overload picked by the member's type. Nested records take the same path, since the
 * overloads for Rect and for node lists call those types' own readers. The first error ends the
 * read and is passed up in place of the half-filled record. The tables are constant once built, so
 * calls share no changing state.
 */
#include "desktop/records.hpp"

#include <array>
#include <limits>

#include <fmt/format.h>

#include "core/json_string.hpp"
#include "desktop/protocol.hpp"

namespace qn::desktop {

namespace sj = strict_json;
using strict_json::ReadError;

namespace {

// ---------------------------------------------------------------------------
// Field readers

Result<void, strict_json::ReadError> into(std::string& out, const Json& v) {
  // The type is tested first because get<std::string>() throws on any other type, while readers
  // here report failure through Result.
  if (!v.is_string()) return ReadError::plain(sj::invalid_type(v, "a string"));
  out = v.get<std::string>();
  return {};
}

// A null counts as no value, the same outcome as a missing key. The text goes through a local
// string, so a failed read leaves out as it was.
Result<void, strict_json::ReadError> into(std::optional<std::string>& out, const Json& v) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  std::string s;
  if (auto r = into(s, v); !r) return r;
  out = std::move(s);
  return {};
}

// The cast relies on the limit given to to_unsigned being the maximum of the target type; change
// both together.
Result<void, strict_json::ReadError> into(std::uint32_t& out, const Json& v) {
  auto r = sj::to_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!r) return r.error();
  out = static_cast<std::uint32_t>(*r);
  return {};
}

Result<void, strict_json::ReadError> into(std::int32_t& out, const Json& v) {
  auto r = sj::to_signed(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(), "i32");
  if (!r) return r.error();
  out = static_cast<std::int32_t>(*r);
  return {};
}

Result<void, strict_json::ReadError> into(bool& out, const Json& v) {
  if (!v.is_boolean()) return ReadError::plain(sj::invalid_type(v, "a boolean"));
  out = v.get<bool>();
  return {};
}

// Three outcomes: null empties out, true or false sets it, and anything else, 0 and 1 included, is
// an error.
Result<void, strict_json::ReadError> into(std::optional<bool>& out, const Json& v) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  bool b = false;
  if (auto r = into(b, v); !r) return r;
  out = b;
  return {};
}

Result<void, strict_json::ReadError> into(Rect& out, const Json& v) {
  auto r = Rect::from_value(v);
  if (!r) return r.error();
  out = *r;
  return {};
}

// On a bad entry out keeps the entries read before it; read_record then drops the whole record, so
// callers of from_value never see the partial list.
Result<void, strict_json::ReadError> into(std::vector<std::string>& out, const Json& v) {
  if (!v.is_array()) return ReadError::plain(sj::invalid_type(v, "a sequence"));
  out.clear();
  out.reserve(v.size());
  for (const auto& e : v) {
    std::string s;
    if (auto r = into(s, e); !r) return r;
    out.push_back(std::move(s));
  }
  return {};
}

// Closes the recursion of the tree: Node::from_value reads "children" through here, and read_list
// calls Node::from_value for each child. The call depth therefore follows the nesting of the
// input.
Result<void, strict_json::ReadError> into(std::vector<Node>& out, const Json& v) {
  auto r = Node::read_list(v);
  if (!r) return r.error();
  out = std::move(*r);
  return {};
}

// One row of a record's table. A row's place matters as well as its key: it is the field's index
// in the array form and decides which missing field is reported first.
template <class R>
struct Field {
  std::string_view key;
  bool required;
  Result<void, strict_json::ReadError> (*read)(R&, const Json&);
};

// The unary plus turns the captureless lambda into the plain function pointer that Field holds. A
// member of a new type needs an into overload declared above the tables.
#define QN_FIELD(R, key, required, member) \
  Field<R> { key, required, +[](R& r, const Json& v) { return into(r.member, v); } }

// Reads a record from an object (keys in any order, others ignored) or an
// array of its fields in declared order.
template <class R, std::size_t N>
Result<R, strict_json::ReadError> read_record(const Json& v, std::string_view name, const std::array<Field<R>, N>& fields) {
  // Optional fields that do not turn up keep the defaults of the record's declaration, such as an
  // empty optional or an empty string.
  R out{};
  if (v.is_object()) {
    std::array<bool, N> seen{};
    // Json objects iterate in byte order of their keys, not in input order. With both x and height
    // wrong in a Rect, the error is about height. A wrong value is also reported before any
    // missing field.
    for (auto it = v.begin(); it != v.end(); ++it) {
      for (std::size_t i = 0; i < N; ++i) {
        if (fields[i].key != it.key()) continue;
        seen[i] = true;
        if (auto r = fields[i].read(out, it.value()); !r) return r.error();
      }
    }
    // Runs in table order, so a Rect given only y and width is refused for x, not for height.
    for (std::size_t i = 0; i < N; ++i) {
      if (fields[i].required && !seen[i]) return ReadError::plain(sj::missing_field(fields[i].key));
    }
    return out;
  }
  if (v.is_array()) {
    // Goes through the fields rather than the input, so a short array may still pass if only
    // optional fields are left over. A Rect from [5, 6] reads x and y, then fails at i = 2 with
    // length 2 against "struct Rect with 4 elements".
    for (std::size_t i = 0; i < N; ++i) {
      if (i < v.size()) {
        if (auto r = fields[i].read(out, v[i]); !r) return r.error();
      } else if (fields[i].required) {
        return ReadError::plain(sj::invalid_length(i, fmt::format("struct {} with {} elements", name, N)));
      }
    }
    // Checked last, so a bad value among the first N is reported before the surplus. Five numbers
    // for a Rect fail here with length 5.
    if (v.size() > N) return ReadError::plain(sj::invalid_length(v.size(), "fewer elements in array"));
    return out;
  }
  return ReadError::plain(sj::invalid_type(v, fmt::format("struct {}", name)));
}

// All or nothing: one bad element fails the list, and the elements already read are dropped. An
// empty array gives an empty list.
template <class R>
Result<std::vector<R>, strict_json::ReadError> read_list_of(const Json& v) {
  if (!v.is_array()) return ReadError::plain(sj::invalid_type(v, "a sequence"));
  std::vector<R> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    auto r = R::from_value(e);
    if (!r) return r.error();
    out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Rect

Json Rect::to_value() const {
  Json o = Json::object();
  o["x"] = x;
  o["y"] = y;
  o["width"] = width;
  o["height"] = height;
  return o;
}

// The table is built on the first call and reused. Reordering its rows changes which array
// position fills which member.
Result<Rect, strict_json::ReadError> Rect::from_value(const Json& value) {
  static const std::array<Field<Rect>, 4> kFields = {
      QN_FIELD(Rect, "x", true, x),
      QN_FIELD(Rect, "y", true, y),
      QN_FIELD(Rect, "width", true, width),
      QN_FIELD(Rect, "height", true, height),
  };
  return read_record(value, "Rect", kFields);
}

// ---------------------------------------------------------------------------
// Hello

Json Hello::to_value() const {
  Json o = Json::object();
  o["protocol"] = protocol;
  o["version"] = version;
  o["session"] = session;
  o["user"] = user;
  o["interactive"] = interactive;
  o["screen"] = screen.to_value();
  // An unset tray leaves no key, and from_value turns the missing key back into an unset tray, so
  // "does not say" stays distinct from false.
  if (tray) o["tray"] = *tray;
  return o;
}

// The optional tray is the last row, so an array that stops after screen is still accepted.
Result<Hello, strict_json::ReadError> Hello::from_value(const Json& value) {
  static const std::array<Field<Hello>, 7> kFields = {
      QN_FIELD(Hello, "protocol", true, protocol), QN_FIELD(Hello, "version", true, version),
      QN_FIELD(Hello, "session", true, session),   QN_FIELD(Hello, "user", true, user),
      QN_FIELD(Hello, "interactive", true, interactive), QN_FIELD(Hello, "screen", true, screen),
      QN_FIELD(Hello, "tray", false, tray),
  };
  return read_record(value, "Hello", kFields);
}

// ---------------------------------------------------------------------------
// App

Json App::to_value() const {
  Json o = Json::object();
  o["name"] = name;
  o["title"] = title;
  o["aliases"] = aliases;
  o["kind"] = kind;
  o["target"] = target;
  return o;
}

Result<App, strict_json::ReadError> App::from_value(const Json& value) {
  static const std::array<Field<App>, 5> kFields = {
      QN_FIELD(App, "name", true, name),   QN_FIELD(App, "title", true, title),
      QN_FIELD(App, "aliases", true, aliases), QN_FIELD(App, "kind", true, kind),
      QN_FIELD(App, "target", true, target),
  };
  return read_record(value, "App", kFields);
}

Result<std::vector<App>, strict_json::ReadError> App::read_list(const Json& value) { return read_list_of<App>(value); }

// The text is put together by hand because a Json object would sort its keys and put aliases
// before name. The layout must be kept in step with App's members.
void App::write_pretty(std::span<const App> apps, std::string& out) {
  out += '[';
  if (apps.empty()) {
    out += ']';
    return;
  }
  // With comma set, the line break is written too; the last member of an object passes false and
  // leaves both to the caller. Level 2 gives four spaces.
  auto line = [&](int level, std::string_view key, const std::string& value, bool comma) {
    out.append(static_cast<std::size_t>(level) * 2, ' ');
    append_json_string(out, key);
    out += ": ";
    append_json_string(out, value);
    if (comma) out += ",\n";
  };
  for (std::size_t i = 0; i < apps.size(); ++i) {
    const App& app = apps[i];
    // The separator goes before each app instead of after it, so the last one has no trailing
    // comma.
    out += i == 0 ? "\n" : ",\n";
    out += "  {\n";
    line(2, "name", app.name, true);
    line(2, "title", app.title, true);
    out += "    ";
    append_json_string(out, "aliases");
    out += ": ";
    if (app.aliases.empty()) {
      out += "[]";
    } else {
      out += "[\n";
      for (std::size_t a = 0; a < app.aliases.size(); ++a) {
        if (a) out += ",\n";
        out += "      ";
        append_json_string(out, app.aliases[a]);
      }
      out += "\n    ]";
    }
    out += ",\n";
    line(2, "kind", app.kind, true);
    line(2, "target", app.target, false);
    out += "\n  }";
  }
  out += "\n]";
}

// ---------------------------------------------------------------------------
// Window

Json Window::to_value() const {
  Json o = Json::object();
  o["title"] = title;
  o["process_id"] = process_id;
  o["process"] = process;
  o["bounds"] = bounds.to_value();
  return o;
}

Result<Window, strict_json::ReadError> Window::from_value(const Json& value) {
  static const std::array<Field<Window>, 4> kFields = {
      QN_FIELD(Window, "title", true, title),
      QN_FIELD(Window, "process_id", true, process_id),
      QN_FIELD(Window, "process", true, process),
      QN_FIELD(Window, "bounds", true, bounds),
  };
  return read_record(value, "Window", kFields);
}

Result<std::vector<Window>, strict_json::ReadError> Window::read_list(const Json& value) { return read_list_of<Window>(value); }

// ---------------------------------------------------------------------------
// Element

Json Element::to_value() const {
  Json o = Json::object();
  o["id"] = id;
  o["role"] = role;
  o["name"] = name;
  // For these two, empty means absent: no key is written, and reading gives the empty string
  // again. The optional value differs, as a set but empty text is still written.
  if (!automation_id.empty()) o["automationId"] = automation_id;
  if (!class_name.empty()) o["className"] = class_name;
  if (value) o["value"] = *value;
  o["visible"] = visible;
  o["enabled"] = enabled;
  o["bounds"] = bounds.to_value();
  o["window"] = window;
  return o;
}

// Optional here means that the key may be missing. A null is taken only for "value";
// "automationId" and "className" are plain strings, whose reader refuses null. In the array form
// they cannot be skipped either, since later fields would shift.
Result<Element, strict_json::ReadError> Element::from_value(const Json& value) {
  static const std::array<Field<Element>, 10> kFields = {
      QN_FIELD(Element, "id", true, id),
      QN_FIELD(Element, "role", true, role),
      QN_FIELD(Element, "name", true, name),
      QN_FIELD(Element, "automationId", false, automation_id),
      QN_FIELD(Element, "className", false, class_name),
      QN_FIELD(Element, "value", false, value),
      QN_FIELD(Element, "visible", true, visible),
      QN_FIELD(Element, "enabled", true, enabled),
      QN_FIELD(Element, "bounds", true, bounds),
      QN_FIELD(Element, "window", true, window),
  };
  return read_record(value, "Element", kFields);
}

// ---------------------------------------------------------------------------
// Node

Json Node::to_value() const {
  Json o = Json::object();
  o["role"] = role;
  if (name) o["name"] = *name;
  if (value) o["value"] = *value;
  if (automation_id) o["automationId"] = *automation_id;
  if (checked) o["checked"] = *checked;
  if (disabled) o["disabled"] = *disabled;
  if (expanded) o["expanded"] = *expanded;
  if (focused) o["focused"] = *focused;
  if (selected) o["selected"] = *selected;
  // A leaf has no "children" key at all; reading it back leaves the vector empty, so the round
  // trip holds.
  if (!children.empty()) {
    Json list = Json::array();
    for (const auto& c : children) list.push_back(c.to_value());
    o["children"] = std::move(list);
  }
  return o;
}

// A null is the same as a missing key for the optional members, but not for "children", which must
// be an array when present.
Result<Node, strict_json::ReadError> Node::from_value(const Json& value) {
  static const std::array<Field<Node>, 10> kFields = {
      QN_FIELD(Node, "role", true, role),
      QN_FIELD(Node, "name", false, name),
      QN_FIELD(Node, "value", false, value),
      QN_FIELD(Node, "automationId", false, automation_id),
      QN_FIELD(Node, "checked", false, checked),
      QN_FIELD(Node, "disabled", false, disabled),
      QN_FIELD(Node, "expanded", false, expanded),
      QN_FIELD(Node, "focused", false, focused),
      QN_FIELD(Node, "selected", false, selected),
      QN_FIELD(Node, "children", false, children),
  };
  return read_record(value, "Node", kFields);
}

Result<std::vector<Node>, strict_json::ReadError> Node::read_list(const Json& value) { return read_list_of<Node>(value); }

// ---------------------------------------------------------------------------
// Image

Json Image::to_value() const {
  Json o = Json::object();
  o["data"] = data;
  o["media_type"] = media_type;
  o["width"] = width;
  o["height"] = height;
  return o;
}

// Only the types and integer ranges are checked: data stays encoded text, and media_type is taken
// as it comes.
Result<Image, strict_json::ReadError> Image::from_value(const Json& value) {
  static const std::array<Field<Image>, 4> kFields = {
      QN_FIELD(Image, "data", true, data),
      QN_FIELD(Image, "media_type", true, media_type),
      QN_FIELD(Image, "width", true, width),
      QN_FIELD(Image, "height", true, height),
  };
  return read_record(value, "Image", kFields);
}

#undef QN_FIELD

}  // namespace qn::desktop
