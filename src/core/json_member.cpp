/*
 * Walks a parsed value one object key at a time and hands back pointers into it, so a result lasts
 * only while that value lives unchanged.
 */
#include "core/json_member.hpp"

#include <nlohmann/json.hpp>

namespace qn {

const nlohmann::json* member_at(const nlohmann::json& value, std::string_view path) {
  const nlohmann::json* v = &value;
  while (!path.empty()) {
    path.remove_prefix(1);  // the "/"
    const auto end = path.find('/');
    const std::string_view key = path.substr(0, end);
    // For "/result/value" the first pass takes "result" and leaves "/value"; after the last key
    // the path is empty.
    path = end == std::string_view::npos ? std::string_view{} : path.substr(end);
    if (!v->is_object()) return nullptr;
    const auto it = v->find(key);
    if (it == v->end()) return nullptr;
    v = &*it;
  }
  return v;
}

const std::string* text_at(const nlohmann::json& value, std::string_view path) {
  const auto* v = member_at(value, path);
  return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

std::string text_or_empty(const nlohmann::json& value, std::string_view path) {
  const auto* t = text_at(value, path);
  return t ? *t : std::string();
}

}  // namespace qn
