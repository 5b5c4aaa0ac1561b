// The script engine host: the prelude's app, print and console, host calls,
// thrown values as ScriptErrors, stack lines and the compile-only entry.
#include "journey/engine_host.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qn {
namespace {

using nlohmann::json;
using testing::Ran;
using testing::run_with_host;
using testing::SeenCall;

std::vector<std::string> ops(const Ran& r) {
  std::vector<std::string> out;
  for (const auto& c : r.calls) out.push_back(c.op);
  return out;
}

TEST(EngineScript, EmptyScriptSucceedsWithoutCalls) {
  for (const char* script : {"", "// only a comment\n/* and another */", "\n\n"}) {
    Ran r = run_with_host(script);
    EXPECT_TRUE(r.outcome.has_value()) << script << ": " << r.outcome.error().message;
    EXPECT_TRUE(r.calls.empty());
    EXPECT_TRUE(r.channel_ended);
  }
}

TEST(EngineScript, SmokeAppCall) {
  Ran r = run_with_host("app.step('one');\n\napp.click('#go');");
  ASSERT_TRUE(r.outcome.has_value()) << r.outcome.error().message;
  ASSERT_EQ(r.calls.size(), 2u);
  EXPECT_EQ(r.calls[0].op, "step");
  EXPECT_EQ(r.calls[0].args, (std::vector<json>{"one"}));
  EXPECT_EQ(r.calls[0].line, 1u);
  EXPECT_EQ(r.calls[1].op, "click");
  EXPECT_EQ(r.calls[1].args, (std::vector<json>{"#go", nullptr}));
  EXPECT_EQ(r.calls[1].line, 3u);
}

}  // namespace
}  // namespace qn
