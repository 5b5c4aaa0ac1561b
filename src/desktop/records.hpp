#pragma once
// The records carried in the worker's successful answers: Hello, Rect, App,
// Window, Element, Node and Image.
//
// to_value() builds a JSON object (keys in byte order, optional fields left
// out as the protocol says); from_value() reads a record from an object (keys
// in any order, unknown keys ignored) or from an array of its fields in
// declared order. Reading errors carry no position: "missing field `user`",
// "invalid type: floating point `1.0`, expected u32", "invalid length 2,
// expected struct Hello with 6 elements". Callers wrap them as
// "unexpected answer: {}".
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/strict_json.hpp"

namespace qn::desktop {

using Json = nlohmann::json;

// A rectangle in screen pixels (negative edges on monitors left of or above
// the primary one).
struct Rect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;

  Json to_value() const;
  static Result<Rect, strict_json::ReadError> from_value(const Json& value);
  friend bool operator==(const Rect&, const Rect&) = default;
};

// The worker's greeting, the answer to `hello`.
struct Hello {
  std::uint32_t protocol = 0;
  std::string version;
  std::uint32_t session = 0;
  std::string user;
  bool interactive = false;
  Rect screen;
  // Whether the worker's tray icon is up (so the person can stop sharing
  // from it); left out by workers that do not say.
  std::optional<bool> tray;

  Json to_value() const;
  static Result<Hello, strict_json::ReadError> from_value(const Json& value);
  friend bool operator==(const Hello&, const Hello&) = default;
};

// An app the worker can start; `apps` answers a list of them.
struct App {
  std::string name;
  std::string title;
  std::vector<std::string> aliases;
  std::string kind;  // "exe" or "packaged"
  std::string target;

  Json to_value() const;
  static Result<App, strict_json::ReadError> from_value(const Json& value);
  static Result<std::vector<App>, strict_json::ReadError> read_list(const Json& value);
  // Appends the list as indented JSON (two spaces a level, keys in declared
  // order); "[]" for an empty list. No final line feed.
  static void write_pretty(std::span<const App> apps, std::string& out);
  friend bool operator==(const App&, const App&) = default;
};

// A top-level window of the current app; `open` answers one, `windows` a list.
struct Window {
  std::string title;
  std::uint32_t process_id = 0;
  std::string process;
  Rect bounds;

  Json to_value() const;
  static Result<Window, strict_json::ReadError> from_value(const Json& value);
  static Result<std::vector<Window>, strict_json::ReadError> read_list(const Json& value);
  friend bool operator==(const Window&, const Window&) = default;
};

// The element `find` found.
struct Element {
  std::uint32_t id = 0;
  std::string role;
  std::string name;
  std::string automation_id;  // "automationId"; empty when absent
  std::string class_name;     // "className"; empty when absent
  std::optional<std::string> value;
  bool visible = false;
  bool enabled = false;
  Rect bounds;
  std::string window;

  Json to_value() const;
  static Result<Element, strict_json::ReadError> from_value(const Json& value);
  friend bool operator==(const Element&, const Element&) = default;
};

// One node of the current app's UI tree; `snapshot` answers the root.
struct Node {
  std::string role;
  std::optional<std::string> name;
  std::optional<std::string> value;
  std::optional<std::string> automation_id;  // "automationId"
  std::optional<std::string> checked;        // "true", "false" or "mixed"
  std::optional<bool> disabled;
  std::optional<bool> expanded;
  std::optional<bool> focused;
  std::optional<bool> selected;
  std::vector<Node> children;

  Json to_value() const;
  static Result<Node, strict_json::ReadError> from_value(const Json& value);
  static Result<std::vector<Node>, strict_json::ReadError> read_list(const Json& value);
  friend bool operator==(const Node&, const Node&) = default;
};

// A screenshot, the answer to `screenshot`.
struct Image {
  std::string data;        // base64 of the encoded image
  std::string media_type;  // "image/png" or "image/jpeg"
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  Json to_value() const;
  static Result<Image, strict_json::ReadError> from_value(const Json& value);
  friend bool operator==(const Image&, const Image&) = default;
};

}  // namespace qn::desktop
