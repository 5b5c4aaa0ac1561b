/*
 * Turns the JSON value a script passes as a selector into a Selector, and a Selector back into
 * text for messages. parse_selector() unwraps found elements, settles strings itself, refuses
 * unknown keys and then hands the object to desktop_selector() or browser_selector(), depending on
 * whether a key is present that only desktop selectors have. Both read their values through
 * field(), so null and wrong types are treated alike. Bad input comes back as an error text.
 */
#include "api/selector.hpp"

#include "core/json_string.hpp"
#include "core/quoted.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>
#include <vector>

namespace qn::api {
namespace {

using json = nlohmann::json;

// Serves both as the list of accepted keys and as the "known" list in the error text, which shows
// them in this order.
constexpr std::array<std::string_view, 10> kFields = {"role", "name",         "text",      "css",    "xpath",
                                                      "pierce", "automationId", "className", "window", "ocr"};

constexpr std::string_view kOneOf = "a selector is one of { role, name }, { text }, { css }, { xpath }, { pierce }";

// Bytes that are not valid UTF-8 are replaced, since dump() would throw on them by default and an
// error text must still come out.
std::string compact(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// A selector field: absent or null gives no value, a string its text; other
// values are refused with the field's name.
Result<std::optional<std::string>> field(const json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
  if (it->is_string()) return std::optional<std::string>{it->get<std::string>()};
  // A JavaScript regular expression becomes an object in JSON, hence the extra words for objects.
  if (it->is_object())
    return make_error(fmt::format("selector field {} must be a string; regular expressions are not supported", key));
  return make_error(fmt::format("selector field {} must be a string", key));
}

// Reached when a desktop-only key is present. The browser-only keys are refused by presence, so
// even { window: "Main", css: null } fails.
Result<Selector> desktop_selector(const json& obj) {
  for (std::string_view k : {"css", "xpath", "pierce"}) {
    if (obj.contains(k)) return make_error(fmt::format("{} does not combine with desktop selector fields", k));
  }
  Selector::Desktop d;
  const std::array<std::pair<std::string_view, std::optional<std::string>*>, 7> order = {{
      {"role", &d.role},
      {"name", &d.name},
      {"text", &d.text},
      {"automationId", &d.automationId},
      {"className", &d.className},
      {"ocr", &d.ocr},
      {"window", &d.window},
  }};
  // Reads the fields in the order of the table, so with several bad ones the first in the table is
  // reported.
  for (const auto& [key, slot] : order) {
    auto v = field(obj, key);
    if (!v) return v.error();
    *slot = std::move(*v);
  }
  if (d.ocr && (d.role || d.name || d.text || d.automationId || d.className))
    return make_error("an ocr selector takes only window besides the text");
  return Selector{std::move(d)};
}

// At most one of text, css, xpath and pierce may have a value, and of these only text combines
// with role or name. { css: "a", role: "link" } is refused, while { role: "button" } alone gives a
// RoleName.
Result<Selector> browser_selector(const json& obj) {
  enum class Kind { Text, Css, XPath, Pierce };
  std::vector<std::pair<Kind, std::string>> pairs;
  const std::array<std::pair<std::string_view, Kind>, 4> kinds = {
      {{"text", Kind::Text}, {"css", Kind::Css}, {"xpath", Kind::XPath}, {"pierce", Kind::Pierce}}};
  for (const auto& [key, kind] : kinds) {
    auto v = field(obj, key);
    if (!v) return v.error();
    // A null counts as absent: { text: "OK", css: null } leaves one pair and gives a Text.
    if (*v) pairs.emplace_back(kind, std::move(**v));
  }
  auto role = field(obj, "role");
  if (!role) return role.error();
  auto name = field(obj, "name");
  if (!name) return name.error();

  const bool role_or_name = role->has_value() || name->has_value();
  if (pairs.size() >= 2) return make_error(std::string(kOneOf));
  if (pairs.empty()) {
    if (!role_or_name) return make_error("empty selector");
    return Selector{Selector::RoleName{std::move(*role), std::move(*name)}};
  }
  auto& [kind, text] = pairs.front();
  if (!role_or_name) {
    switch (kind) {
      case Kind::Text: return Selector{Selector::Text{std::move(text)}};
      case Kind::Css: return Selector{Selector::Css{std::move(text)}};
      case Kind::XPath: return Selector{Selector::XPath{std::move(text)}};
      case Kind::Pierce: return Selector{Selector::Pierce{std::move(text)}};
    }
  }
  // Text together with role or name fits none of the browser forms, so { role: "button", text:
  // "OK" } becomes a Desktop, and is_desktop() is true for it although no desktop-only key was
  // given.
  if (kind == Kind::Text) {
    Selector::Desktop d;
    d.role = std::move(*role);
    d.name = std::move(*name);
    d.text = std::move(text);
    return Selector{std::move(d)};
  }
  return make_error(std::string(kOneOf));
}

// first is shared by the calls for one selector, so commas stand only between fields that are
// written: without a role, a name of "OK" gives { name: "OK" }.
void append_part(std::string& out, bool& first, std::string_view key, const std::optional<std::string>& value) {
  if (!value) return;
  if (!first) out += ", ";
  first = false;
  out += key;
  out += ": ";
  append_json_string(out, *value);
}

}  // namespace

Result<Selector> parse_selector(const nlohmann::json& value) {
  const json* v = &value;
  while (v->is_object() && v->contains("selector") && v->contains("tag")) v = &v->at("selector");

  if (v->is_string()) {
    const auto& s = v->get_ref<const std::string&>();
    // An empty string falls through to the check below and is reported there as an invalid
    // selector.
    if (!s.empty()) return Selector{Selector::Css{s}};
  }
  if (!v->is_object()) return make_error(fmt::format("invalid selector {}", compact(*v)));

  // Objects iterate in byte order of their keys, so the first unknown key is fixed.
  for (const auto& [key, _] : v->items()) {
    // Runs before either parser, so they need not look for stray keys; an unknown key is refused
    // even when its value is null.
    if (std::find(kFields.begin(), kFields.end(), key) == kFields.end())
      return make_error(fmt::format("unknown selector field {} (known: {})", qn::quoted(key), fmt::join(kFields, ", ")));
  }
  // The presence of a key decides, not its value: { text: "OK", window: null } gives a Desktop
  // with only its text set.
  for (std::string_view k : {"automationId", "className", "window", "ocr"}) {
    if (v->contains(k)) return desktop_selector(*v);
  }
  return browser_selector(*v);
}

std::string describe_selector(const Selector& selector) {
  std::string out;
  auto simple = [&out](std::string_view key, const std::string& value) {
    out += "{ ";
    out += key;
    out += ": ";
    append_json_string(out, value);
    out += " }";
  };
  std::visit(
      [&](const auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, Selector::RoleName>) {
          bool first = true;
          out += "{ ";
          append_part(out, first, "role", s.role);
          append_part(out, first, "name", s.name);
          out += " }";
        } else if constexpr (std::is_same_v<T, Selector::Text>) {
          simple("text", s.text);
        } else if constexpr (std::is_same_v<T, Selector::Css>) {
          simple("css", s.css);
        } else if constexpr (std::is_same_v<T, Selector::XPath>) {
          simple("xpath", s.xpath);
        } else if constexpr (std::is_same_v<T, Selector::Pierce>) {
          simple("pierce", s.pierce);
        } else {
          // The branch for Desktop, the one alternative left. Its fields are written in the order
          // desktop_selector() reads them.
          bool first = true;
          out += "{ ";
          append_part(out, first, "role", s.role);
          append_part(out, first, "name", s.name);
          append_part(out, first, "text", s.text);
          append_part(out, first, "automationId", s.automationId);
          append_part(out, first, "className", s.className);
          append_part(out, first, "ocr", s.ocr);
          append_part(out, first, "window", s.window);
          out += " }";
        }
      },
      selector.value);
  return out;
}

}  // namespace qn::api
