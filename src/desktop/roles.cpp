/*
 * Brings a role given as text to the spelling used by kRoles, and lists those roles for messages.
 */
#include "desktop/roles.hpp"

#include <utility>

#include "core/unicode_props.hpp"
#include "core/utf8.hpp"

namespace qn::desktop {

std::string normalize_role(std::string_view role) {
  // The names other systems give some of the roles.
  static constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
      {"textbox", "edit"},  {"link", "hyperlink"},  {"radio", "radiobutton"}, {"tab", "tabitem"},
      {"tablist", "tab"},   {"option", "listitem"}, {"row", "dataitem"},      {"grid", "datagrid"},
      {"dialog", "window"}, {"img", "image"},       {"spinbutton", "spinner"}};
  std::string r(unicode::trim_white(utf8::lossy(role)));
  for (char& c : r) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // The first match returns at once, so aliases do not chain: "tablist" becomes "tab" and stops
  // there, while "tab" itself becomes "tabitem". Text without an alias falls through unchanged.
  for (const auto& [alias, target] : kAliases) {
    if (r == alias) return std::string(target);
  }
  return r;
}

std::string roles_text() {
  std::string out;
  for (const auto& r : kRoles) {
    if (!out.empty()) out += ", ";
    out += r.name;
  }
  return out;
}

}  // namespace qn::desktop
