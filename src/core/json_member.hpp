#pragma once
// Reading parts of a JSON message whose shape is not checked first (DevTools
// answers and events, page and surface answers): a missing member or one of
// another type gives nothing, never an exception.
//
//   if (const auto* id = text_at(answer, "/result/objectId")) ...
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace qn {

// The value at `path`, a JSON pointer that names object members only
// ("/result/value"; "" is `value` itself), or nullptr when a step is missing
// or not an object.
const nlohmann::json* member_at(const nlohmann::json& value, std::string_view path);

// The text at `path`, or nullptr when it is missing or not a text.
const std::string* text_at(const nlohmann::json& value, std::string_view path);

// The text at `path`, or "" when it is missing or not a text.
std::string text_or_empty(const nlohmann::json& value, std::string_view path);

}  // namespace qn
