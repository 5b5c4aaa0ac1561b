// The snapshot text of a UI tree.
#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/json_member.hpp"
#include "core/lossy_utf8.hpp"
#include "desktop/roles.hpp"
#include "surface/surface.hpp"

namespace qn::surface {
namespace {

using nlohmann::json;

constexpr std::size_t kQuoteLimit = 160;

// The web roles whose elements are told apart by the duplicate marker even
// without a name. "tab" is a page's tab here; the desktop's "tab" (a tab
// list) is not marked, but the text does not know a tree's kind, so a
// desktop tab list is marked too.
constexpr std::array<std::string_view, 14> kWebMarkedWithoutName = {
    "link",   "button",   "textbox", "checkbox", "combobox", "searchbox", "radio",
    "listbox", "option",  "menuitem", "tab",     "switch",   "slider",    "spinbutton"};

// Whether an element of `role` is told apart by the duplicate marker even
// without a name: a web role above, or a desktop role of the one table.
bool counted_without_name(std::string_view role) {
  for (auto r : kWebMarkedWithoutName)
    if (r == role) return true;
  return desktop::role_has(role, desktop::kMarkedWithoutName);
}


const bool* bool_member(const json& node, const char* key) {
  if (!node.is_object()) return nullptr;
  auto it = node.find(key);
  if (it == node.end() || !it->is_boolean()) return nullptr;
  return it->get_ptr<const bool*>();
}

const json* children_of(const json& node) {
  if (!node.is_object()) return nullptr;
  auto it = node.find("children");
  if (it == node.end() || !it->is_array()) return nullptr;
  return &*it;
}

// Appends one character with the escapes of a JSON string body: quote and
// backslash behind a backslash, the usual short escapes, \u00XX for the other
// control characters. `quote` false leaves double quotes alone.
void append_escaped_char(std::string& out, char32_t cp, std::string_view bytes, bool quote) {
  switch (cp) {
    case U'"':
      if (quote) out += "\\\"";
      else out += '"';
      return;
    case U'\\':
      out += "\\\\";
      return;
    case 0x08:
      out += "\\b";
      return;
    case 0x09:
      out += "\\t";
      return;
    case 0x0A:
      out += "\\n";
      return;
    case 0x0C:
      out += "\\f";
      return;
    case 0x0D:
      out += "\\r";
      return;
    default:
      break;
  }
  if (cp < 0x20) {
    out += fmt::format("\\u00{:02x}", static_cast<unsigned>(cp));
    return;
  }
  out.append(bytes);
}

// A field written without quotes (role, checked, pressed), escaped so that it
// cannot break the element's line.
void append_bare(std::string& out, std::string_view text) {
  qn::detail::for_each_char_lossy(text, [&](char32_t cp, std::string_view bytes) {
    append_escaped_char(out, cp, bytes, false);
  });
}

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  std::size_t count = 0;
  bool cut = false;
  qn::detail::for_each_char_lossy(text, [&](char32_t cp, std::string_view bytes) {
    if (cut) return;
    if (count == kQuoteLimit) {
      cut = true;
      return;
    }
    ++count;
    append_escaped_char(out, cp, bytes, true);
  });
  if (cut) out += "\xE2\x80\xA6";  // …
  out += '"';
}

// The duplicate marker's key of a node: (role, name), or (role, "") for the
// roles counted without a name; none for text runs and other nodes.
struct MatchKey {
  std::string key;
  bool present = false;
};

MatchKey match_key(const json& node) {
  const auto* role = text_at(node, "/role");
  if (!role || *role == "text") return {};
  const auto* name = text_at(node, "/name");
  std::string_view name_text = name ? std::string_view(*name) : std::string_view();
  if (name_text.empty() && !counted_without_name(*role)) return {};
  // Length-prefixed, so that no two different pairs share a key.
  return {fmt::format("{}:{}{}", role->size(), *role, name_text), true};
}

using Counts = std::unordered_map<std::string, std::uint64_t>;

void count_keys(const json& root, Counts& counts) {
  std::vector<const json*> stack{&root};
  while (!stack.empty()) {
    const json* node = stack.back();
    stack.pop_back();
    if (auto key = match_key(*node); key.present) ++counts[key.key];
    if (const auto* children = children_of(*node)) {
      for (auto it = children->rbegin(); it != children->rend(); ++it) stack.push_back(&*it);
    }
  }
}

void build_line(std::string& line, const json& node, std::size_t depth, const Counts& counts) {
  line.assign(depth * 2, ' ');
  line += "- ";
  if (const auto* role = text_at(node, "/role")) append_bare(line, *role);
  else line += '?';
  if (!node.is_object()) {
    line += '\n';
    return;
  }
  if (const auto* name = text_at(node, "/name"); name && !name->empty()) {
    line += ' ';
    append_quoted(line, *name);
  }
  if (auto key = match_key(node); key.present) {
    auto it = counts.find(key.key);
    if (it != counts.end() && it->second >= 2) line += fmt::format(" ({} matches)", it->second);
  }
  if (auto it = node.find("level"); it != node.end()) {
    if (it->is_number_unsigned()) line += fmt::format(" level={}", it->get<std::uint64_t>());
    else if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
      line += fmt::format(" level={}", it->get<std::int64_t>());
  }
  if (const auto* value = text_at(node, "/value")) {
    line += " value=";
    append_quoted(line, *value);
  }
  for (const char* key : {"checked", "pressed"}) {
    if (const auto* state = text_at(node, std::string("/") + key)) {
      line += ' ';
      line += key;
      if (*state != "true") {
        line += '=';
        append_bare(line, *state);
      }
    }
  }
  if (const auto* expanded = bool_member(node, "expanded")) line += *expanded ? " expanded" : " collapsed";
  for (const char* key : {"disabled", "focused", "selected", "required", "invalid"}) {
    if (const auto* flag = bool_member(node, key); flag && *flag) {
      line += ' ';
      line += key;
    }
  }
  if (const auto* url = text_at(node, "/url")) {
    line += " url=";
    append_quoted(line, *url);
  }
  if (const auto* id = text_at(node, "/automationId")) {
    line += " automationId=";
    append_quoted(line, *id);
  }
  line += '\n';
}

}  // namespace

std::string quote_text(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

std::string render_snapshot(const json& tree) {
  Counts counts;
  count_keys(tree, counts);

  // Top-level nodes, in order; the walk keeps (node, depth) on an explicit
  // stack, so a deep tree cannot exhaust the thread's stack.
  std::vector<std::pair<const json*, std::size_t>> stack;
  const auto* root_role = text_at(tree, "/role");
  if (root_role && (*root_role == "RootWebArea" || *root_role == "application")) {
    if (const auto* children = children_of(tree)) {
      for (auto it = children->rbegin(); it != children->rend(); ++it) stack.emplace_back(&*it, 0);
    }
  } else {
    stack.emplace_back(&tree, 0);
  }

  std::string text;
  std::string line;
  std::uint64_t left_out = 0;
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    if (text.size() > kSnapshotBudget) {
      ++left_out;
    } else {
      build_line(line, *node, depth, counts);
      text += line;
    }
    if (const auto* children = children_of(*node)) {
      for (auto it = children->rbegin(); it != children->rend(); ++it) stack.emplace_back(&*it, depth + 1);
    }
  }
  if (left_out != 0) text += fmt::format("\xE2\x80\xA6 snapshot cut: {} more elements\n", left_out);
  if (text.empty()) text = "(empty page)\n";
  return text;
}

}  // namespace qn::surface
