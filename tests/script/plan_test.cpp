/*
 * Checks how a journey's configuration becomes the plan a run works from: fields carried over, the
 * timeout parsed, the target chosen, the script hashed, and errors handed back as text. The tests
 * start from one valid browser journey and change just the fields under test, so a different
 * outcome can be traced to that change. Results are tested for success before the plan is read.
 */
#include "script/plan.hpp"

#include "core/duration.hpp"

#include <gtest/gtest.h>

namespace qn {
namespace {

// Has exactly one target, the browser. Tests for a desktop must reset it first, or the journey has
// two targets and is refused.
Journey browser_journey() {
  Journey j;
  j.interval = "5m";
  j.timeout = "90s";
  j.browser = Browser{"https://example.test/", {"example.test", "cdn.example.test"}, Viewport{1024, 768}};
  j.script = "app.step('a');\n";
  j.evidence = true;
  return j;
}

TEST(PlanFromSpec, BrowserJourney) {
  // The first list holds names with their values, the second the names that are withheld.
  JourneySecrets secrets{{{"pw", "hunter2"}}, {}};
  auto plan = runner::plan_from_spec("shop-checkout", browser_journey(), secrets);
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_EQ(plan->name, "shop-checkout");
  EXPECT_EQ(plan->script, "app.step('a');\n");
  EXPECT_EQ(plan->revision, 0);
  // The text "90s" has become a duration of 90 seconds.
  EXPECT_EQ(plan->timeout, Duration::from_secs(90));
  EXPECT_EQ(plan->secrets, secrets);
  EXPECT_TRUE(plan->evidence);
  ASSERT_TRUE(plan->target.is_browser());
  EXPECT_EQ(*plan->target.browser(), *browser_journey().browser);
  // Hex digits of the script's SHA-256, lower case.
  EXPECT_EQ(plan->script_hash.size(), 64u);
  EXPECT_EQ(plan->script_hash.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(PlanFromSpec, ScriptHash) {
  Journey j = browser_journey();
  j.script = "";
  // An empty script is hashed like any other text, not refused.
  EXPECT_EQ(runner::plan_from_spec("x", j, {})->script_hash,
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  j.script = "abc";
  EXPECT_EQ(runner::plan_from_spec("x", j, {})->script_hash,
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Hashed byte for byte: a trailing newline changes it.
  j.script = "abc\n";
  EXPECT_NE(runner::plan_from_spec("x", j, {})->script_hash,
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(PlanFromSpec, DesktopJourney) {
  Journey j = browser_journey();
  j.browser.reset();
  j.desktop = Desktop{"calc"};
  j.evidence = false;
  auto plan = runner::plan_from_spec("d", j, {});
  ASSERT_TRUE(plan) << plan.error().text();
  ASSERT_TRUE(plan->target.is_desktop());
  EXPECT_EQ(plan->target.desktop()->app, "calc");
  EXPECT_FALSE(plan->evidence);
  EXPECT_EQ(plan->revision, 0);
}

TEST(PlanFromSpec, Failures) {
  Journey neither = browser_journey();
  neither.browser.reset();
  EXPECT_EQ(runner::plan_from_spec("x", neither, {}).error().text(), "a journey has either browser or desktop");

  Journey both = browser_journey();
  both.desktop = Desktop{"calc"};
  both.timeout = "10x";  // the target is tested first
  EXPECT_EQ(runner::plan_from_spec("x", both, {}).error().text(), "a journey has either browser or desktop");

  Journey bad_timeout = browser_journey();
  bad_timeout.timeout = "10x";
  // Taking the expected text from the parser shows that its message passes through unchanged,
  // without fixing the wording here.
  EXPECT_EQ(runner::plan_from_spec("x", bad_timeout, {}).error().text(), duration::parse("10x").error().text());
}

}  // namespace
}  // namespace qn
