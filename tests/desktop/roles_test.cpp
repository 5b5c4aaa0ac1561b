// The desktop roles: the table, its traits, the aliases a search takes and
// the list the refusal of another role shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "desktop/roles.hpp"

namespace qn::desktop {
namespace {

// Checks the role table itself and the functions that read it: lookup by exact name, trait
// queries, the cleaning of a search's text and the joined list of names. The helper below gathers
// the names that carry one trait, so the trait test compares whole sets and fails both when a role
// gains a trait and when it loses one. The tests share nothing but the constant table and can run
// in any order.
std::set<std::string> roles_with(RoleTrait trait) {
  std::set<std::string> out;
  for (const auto& r : kRoles) {
    // Traits are bits in a mask, so one role can turn up in several sets: "button" is both in the
    // kNamedByChildren set and in the kMarkedWithoutName one.
    if (r.traits & trait) out.emplace(r.name);
  }
  return out;
}

TEST(Roles, TheTableHoldsTheFortyOneRolesInByteOrder) {
  EXPECT_EQ(kRoles.size(), 41u);
  // Strictly less, so a duplicate name fails here as well as a misplaced one.
  for (std::size_t i = 1; i < kRoles.size(); ++i) EXPECT_LT(kRoles[i - 1].name, kRoles[i].name) << kRoles[i].name;
  for (const auto& r : kRoles) {
    EXPECT_FALSE(r.name.empty());
    for (char c : r.name) EXPECT_TRUE(c >= 'a' && c <= 'z') << r.name;
    EXPECT_TRUE(is_role(r.name)) << r.name;
    // Compares addresses: find_role has to return the table's own entry, and the loop must take r
    // by reference for this to hold.
    EXPECT_EQ(find_role(r.name), &r) << r.name;
  }
}

TEST(Roles, OnlyTheExactNamesAreRoles) {
  // Near misses on purpose: a name cut short, one with a letter too many, "a" which sorts before
  // the first role and "zzz" after the last. "textbox" is an alias and becomes a role name only
  // through normalize_role.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"button", true},    {"edit", true},      {"window", true},  {"appbar", true},
      {"semanticzoom", true}, {"unknown", false}, {"Button", false}, {" button", false},
      {"", false},         {"buttons", false},  {"butto", false},  {"application", false},
      {"textbox", false},  {"zzz", false},      {"a", false},
  };
  for (const auto& [text, role] : cases) EXPECT_EQ(is_role(text), role) << '"' << text << '"';
  EXPECT_EQ(find_role(kUnknownRole), nullptr);
}

TEST(Roles, Traits) {
  EXPECT_EQ(roles_with(kNamedByChildren),
            (std::set<std::string>{"button", "checkbox", "dataitem", "hyperlink", "listitem", "menuitem",
                                   "radiobutton", "splitbutton", "tabitem", "treeitem"}));
  EXPECT_EQ(roles_with(kFoldedWhenNameless), (std::set<std::string>{"custom", "group", "pane"}));
  EXPECT_EQ(roles_with(kMarkedWithoutName),
            (std::set<std::string>{"button", "checkbox", "combobox", "dataitem", "edit", "hyperlink", "listitem",
                                   "menuitem", "radiobutton", "slider", "spinner", "splitbutton", "tabitem",
                                   "treeitem"}));
  // "unknown" is no role: it has no trait (a snapshot folds it by name).
  EXPECT_FALSE(role_has(kUnknownRole, kFoldedWhenNameless));
  // role_has takes the name as it stands, without lower-casing it.
  EXPECT_FALSE(role_has("Pane", kFoldedWhenNameless));
  EXPECT_TRUE(role_has("pane", kFoldedWhenNameless));
  EXPECT_FALSE(role_has("pane", kNamedByChildren));
}

TEST(Roles, NormalizeTrimsLowerCasesAndMapsAliases) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" TextBox ", "edit"},
      {"tab", "tabitem"},
      {"TAB", "tabitem"},
      {"tablist", "tab"},
      {"dialog", "window"},
      {"LINK", "hyperlink"},
      {"Button", "button"},
      {"img", "image"},
      {"spinbutton", "spinner"},
      {"radio", "radiobutton"},
      {"option", "listitem"},
      {"row", "dataitem"},
      {"grid", "datagrid"},
      {"\xC2\xA0" "Edit\xE2\x80\x83\t", "edit"},  // no-break and em spaces are white space too
      {"Gizmo", "gizmo"},                          // not a role: only trimmed and lower-cased
      {"\xC3\x89" "DIT", "\xC3\x89" "dit"},        // lower-casing is ASCII only
      {"  ", ""},
      {"a\xFF", "a\xEF\xBF\xBD"},                  // invalid bytes read as U+FFFD
  };
  // An alias is mapped once: "tablist" gives "tab" and stops there, although "tab" as input gives
  // "tabitem". Normalizing a result a second time can therefore change the role.
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_role(in), out) << in;
  // Every alias lands on a role.
  for (const char* alias : {"textbox", "link", "radio", "tab", "tablist", "option", "row", "grid", "dialog", "img",
                            "spinbutton"}) {
    EXPECT_TRUE(is_role(normalize_role(alias))) << alias;
  }
}

TEST(Roles, TextListsEveryRoleInOrder) {
  const std::string text = roles_text();
  EXPECT_EQ(text.rfind("appbar, button, calendar, ", 0), 0u) << text;
  EXPECT_TRUE(text.ends_with(", treeitem, window")) << text;
  // Names hold nothing but the letters a to z, so commas count separators: 41 roles give 40.
  EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), ',')), kRoles.size() - 1);
}

}  // namespace
}  // namespace qn::desktop
