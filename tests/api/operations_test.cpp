// The table of the journey API's operations: lookups by the member's name
// and who serves each call (what each member hands on is tested through the
// engine's prelude).
#include "api/operations.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qn::api {
namespace {

TEST(Operations, FoundByTheirExactName) {
  for (const Operation& o : kOperations) {
    const Operation* found = find_operation(o.name);
    ASSERT_NE(found, nullptr) << o.name;
    EXPECT_EQ(found->op, o.op) << o.name;
    EXPECT_EQ(&operation(o.op), found) << o.name;
  }
  for (const char* name : {"Click", "FIND", "waitfor", "hover", "print", "", "step ", "app"})
    EXPECT_EQ(find_operation(name), nullptr) << name;
}

TEST(Operations, TheStepLoopServesStepsAssertsAndSecrets) {
  std::vector<std::string> own;
  for (const Operation& o : kOperations)
    if (o.served_by == Server::step_loop) own.emplace_back(o.name);
  EXPECT_EQ(own, (std::vector<std::string>{"step", "assert", "secret"}));
}

}  // namespace
}  // namespace qn::api
