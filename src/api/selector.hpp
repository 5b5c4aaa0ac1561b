#pragma once
// Element selectors of the journey API: the JSON value a script passes to
// find, waitFor, click, fill, clear, readText and drag, parsed into a
// Selector, and the Selector's text form used in messages.
#include "core/error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <variant>

namespace qn::api {

struct Selector {
  // By accessible role and name; at least one is present.
  struct RoleName {
    std::optional<std::string> role;
    std::optional<std::string> name;
    friend bool operator==(const RoleName&, const RoleName&) = default;
  };
  // By visible text.
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  // By a CSS selector.
  struct Css {
    std::string css;
    friend bool operator==(const Css&, const Css&) = default;
  };
  // By an XPath expression.
  struct XPath {
    std::string xpath;
    friend bool operator==(const XPath&, const XPath&) = default;
  };
  // By a CSS selector that pierces shadow roots.
  struct Pierce {
    std::string pierce;
    friend bool operator==(const Pierce&, const Pierce&) = default;
  };
  // A desktop element; ocr is text to find by OCR, window the window to look in.
  struct Desktop {
    std::optional<std::string> role;
    std::optional<std::string> name;
    std::optional<std::string> text;
    std::optional<std::string> automationId;
    std::optional<std::string> className;
    std::optional<std::string> ocr;
    std::optional<std::string> window;
    friend bool operator==(const Desktop&, const Desktop&) = default;
  };

  std::variant<RoleName, Text, Css, XPath, Pierce, Desktop> value;

  bool is_desktop() const { return std::holds_alternative<Desktop>(value); }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  friend bool operator==(const Selector&, const Selector&) = default;
};

// The selector of a JSON value (a non-empty string is CSS; objects use the
// selector fields; the {selector, tag} wrapper of a found element is
// unwrapped), or the error text an operation fails with.
Result<Selector> parse_selector(const nlohmann::json& value);

// The display form of a selector: its fields between braces, each value as a
// JSON string literal, e.g. { role: "button", name: "OK" }.
std::string describe_selector(const Selector& selector);

}  // namespace qn::api
