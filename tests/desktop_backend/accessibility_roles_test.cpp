// The map between the accessibility bus's roles and the desktop roles: every
// role it gives is one of the desktop roles' table, and a search for a role
// asks for exactly the accessibility roles that map to it.
#include <gtest/gtest.h>

#include <atspi/atspi-constants.h>

#include <algorithm>
#include <set>
#include <string>

#include "desktop/roles.hpp"
#include "desktop_backend/accessibility_atspi.hpp"

namespace qn::desktop_backend {
namespace {

TEST(AccessibilityRoles, EveryMappedRoleIsADesktopRole) {
  int mapped = 0;
  for (int r = 0; r < ATSPI_ROLE_LAST_DEFINED; ++r) {
    const std::string_view role = desktop_role_of(r);
    if (role.empty()) continue;
    ++mapped;
    EXPECT_TRUE(qn::desktop::is_role(role)) << "accessibility role " << r << " maps to \"" << role << '"';
  }
  EXPECT_GT(mapped, 0);
  // Numbers outside the accessibility roles map to nothing.
  EXPECT_EQ(desktop_role_of(-1), "");
  EXPECT_EQ(desktop_role_of(ATSPI_ROLE_LAST_DEFINED), "");
  EXPECT_EQ(desktop_role_of(ATSPI_ROLE_INVALID), "");
}

TEST(AccessibilityRoles, SearchesAskForTheRolesThatMapBack) {
  // The desktop roles no accessibility role stands for: a search for one of
  // them finds nothing on this desktop.
  const std::set<std::string> unmapped = {"appbar", "datagrid", "semanticzoom", "thumb"};
  for (const auto& info : qn::desktop::kRoles) {
    const auto asked = atspi_roles_of(info.name);
    EXPECT_EQ(asked.empty(), unmapped.count(std::string(info.name)) == 1) << info.name;
    for (int r : asked) EXPECT_EQ(desktop_role_of(r), info.name) << r;
  }
  // Each mapped accessibility role is asked for by the search of its role.
  for (int r = 0; r < ATSPI_ROLE_LAST_DEFINED; ++r) {
    const std::string_view role = desktop_role_of(r);
    if (role.empty()) continue;
    const auto asked = atspi_roles_of(role);
    EXPECT_NE(std::find(asked.begin(), asked.end(), r), asked.end()) << r;
  }
  EXPECT_TRUE(atspi_roles_of(qn::desktop::kUnknownRole).empty());
}

}  // namespace
}  // namespace qn::desktop_backend
