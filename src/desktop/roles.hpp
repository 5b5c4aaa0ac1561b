#pragma once
// The desktop roles: the one table of the roles an element of a desktop app
// carries, what `find` takes after its aliases, and the traits each role has
// in searches, snapshots and their text. The worker, the accessibility map
// of its backend and the snapshot text all read this table.
#include <algorithm>
#include <array>
#include <string>
#include <string_view>

namespace qn::desktop {

// What a role implies beyond its name.
enum RoleTrait : unsigned {
  // A nameless element takes the name of its first named descendant.
  kNamedByChildren = 1u << 0,
  // A container: nameless and without an automation id, it is folded out of
  // a snapshot (its children take its place).
  kFoldedWhenNameless = 1u << 1,
  // A control the snapshot text tells apart by the duplicate marker even
  // without a name.
  kMarkedWithoutName = 1u << 2,
};

struct RoleInfo {
  std::string_view name;
  unsigned traits = 0;
};

// The 41 desktop roles, in byte order of their names.
inline constexpr std::array<RoleInfo, 41> kRoles = {{
    {"appbar"},
    {"button", kNamedByChildren | kMarkedWithoutName},
    {"calendar"},
    {"checkbox", kNamedByChildren | kMarkedWithoutName},
    {"combobox", kMarkedWithoutName},
    {"custom", kFoldedWhenNameless},
    {"datagrid"},
    {"dataitem", kNamedByChildren | kMarkedWithoutName},
    {"document"},
    {"edit", kMarkedWithoutName},
    {"group", kFoldedWhenNameless},
    {"header"},
    {"headeritem"},
    {"hyperlink", kNamedByChildren | kMarkedWithoutName},
    {"image"},
    {"list"},
    {"listitem", kNamedByChildren | kMarkedWithoutName},
    {"menu"},
    {"menubar"},
    {"menuitem", kNamedByChildren | kMarkedWithoutName},
    {"pane", kFoldedWhenNameless},
    {"progressbar"},
    {"radiobutton", kNamedByChildren | kMarkedWithoutName},
    {"scrollbar"},
    {"semanticzoom"},
    {"separator"},
    {"slider", kMarkedWithoutName},
    {"spinner", kMarkedWithoutName},
    {"splitbutton", kNamedByChildren | kMarkedWithoutName},
    {"statusbar"},
    {"tab"},
    {"tabitem", kNamedByChildren | kMarkedWithoutName},
    {"table"},
    {"text"},
    {"thumb"},
    {"titlebar"},
    {"toolbar"},
    {"tooltip"},
    {"tree"},
    {"treeitem", kNamedByChildren | kMarkedWithoutName},
    {"window"},
}};

static_assert(std::is_sorted(kRoles.begin(), kRoles.end(),
                             [](const RoleInfo& a, const RoleInfo& b) { return a.name < b.name; }),
              "the desktop roles are kept in byte order");

// The role of an element that has none of the desktop roles. It is no role a
// search takes, and a snapshot folds it away like a container.
inline constexpr std::string_view kUnknownRole = "unknown";

// The table's entry of `role`; nullptr for any other text (exact, case
// included).
constexpr const RoleInfo* find_role(std::string_view role) noexcept {
  const auto* it = std::lower_bound(kRoles.begin(), kRoles.end(), role,
                                    [](const RoleInfo& r, std::string_view name) { return r.name < name; });
  return it != kRoles.end() && it->name == role ? it : nullptr;
}

constexpr bool is_role(std::string_view role) noexcept { return find_role(role) != nullptr; }

// Whether `role` is a desktop role with `trait` (never for "unknown").
constexpr bool role_has(std::string_view role, RoleTrait trait) noexcept {
  const RoleInfo* r = find_role(role);
  return r != nullptr && (r->traits & trait) != 0;
}

// A role as a search names it: trimmed of Unicode white space, ASCII
// lower-cased and mapped through the aliases ("TextBox " -> "edit",
// "tablist" -> "tab", "dialog" -> "window"). Any text comes back; whether it
// is a role is is_role's to say.
std::string normalize_role(std::string_view role);

// The roles joined by ", ", for the message that refuses another.
std::string roles_text();

}  // namespace qn::desktop
