// runner::run before it opens anything: the report's identity, the script
// check (run on the blocking pool, not on a thread of the run time), the
// target against the engine, and the refusal of new runs while too many
// abandoned scripts are still running.
#include <gtest/gtest.h>

#include "support/browser_test_support.hpp"
#include "core/async/task.hpp"
#include "core/async/timeout.hpp"
#include "browser/browser.hpp"
#include "runner/runner.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>

namespace qn {
namespace {

using namespace std::chrono_literals;
using testing::run_on_runtime;

// Builds the plan the tests vary. The name, the revision of -3 and the hash "h" are distinctive
// values that EndsBeforeOpening looks for in the report, so they show that a refused run still
// carries its plan's identity. browser_target decides which alternative plan.target.target holds,
// and each test pairs it with a matching or a mismatched engine.
run::JourneyPlan plan_with(std::string script, bool browser_target) {
  run::JourneyPlan plan;
  plan.name = "early";
  plan.revision = -3;
  plan.script = std::move(script);
  plan.script_hash = "h";
  if (browser_target) {
    plan.target.target = spec::Browser{"http://127.0.0.1:9/", {}, std::nullopt};
  } else {
    plan.target.target = spec::Desktop{"notepad"};
  }
  plan.timeout = Duration::from_secs(30);
  return plan;
}

// Drives one run to its end and hands back the report. The coroutine captures the parameters and
// `out` by reference, so this relies on run_on_runtime returning only after the coroutine has
// finished. The engine is moved out inside the lambda, which must therefore run once only.
run::RunReport run_once(const run::JourneyPlan& plan, runner::RunEngine engine, runner::Timings timings = {},
                        run::RunOptions options = {}) {
  run::RunReport out;
  run_on_runtime([&]() -> boost::asio::awaitable<void> {
    out = co_await runner::run(std::move(engine), plan, options, timings);
  });
  return out;
}

TEST(RunnerRun, EndsBeforeOpening) {
  const browser::BrowserHandle no_browser;
  struct Case {
    const char* name;
    run::JourneyPlan plan;
    bool browser_engine;
    std::string message;
  };
  const std::vector<Case> cases{
      {"script check", plan_with("app.step('a')\nconst = 1;\napp.assert(true);", true), true,
       "script check: line 2: syntax error"},
      {"browser target on a desktop engine", plan_with("app.step('a');", true), false,
       "runner: the journey's target does not match the engine"},
      {"desktop target on a browser engine", plan_with("app.step('a');", false), true,
       "runner: the journey's target does not match the engine"},
  };
  for (const auto& c : cases) {
    run::RunOptions options;
    // A non-zero value, so that the check below can tell a copied count from a default one.
    options.skipped_since_last = 2;
    const auto before = std::chrono::system_clock::now();
    runner::RunEngine engine = c.browser_engine ? runner::RunEngine::browser(no_browser) : runner::RunEngine::desktop(nullptr);
    const run::RunReport r = run_once(c.plan, std::move(engine), {}, options);
    EXPECT_EQ(r.result, run::RunResult::error) << c.name;
    // Stops the test here when there is no message, because the next line dereferences it.
    ASSERT_TRUE(r.message) << c.name;
    // Compares the start only, since a syntax error's text may go on after the expected part.
    EXPECT_TRUE(r.message->starts_with(c.message)) << c.name << ": " << *r.message;
    EXPECT_EQ(r.duration_ms, 0u) << c.name;
    EXPECT_TRUE(r.steps.empty() && r.evidence.empty() && !r.output && !r.request) << c.name;
    EXPECT_EQ(r.journey, "early");
    EXPECT_EQ(r.revision, -3);
    EXPECT_EQ(r.script_hash, "h");
    EXPECT_EQ(r.skipped_since_last, 2u) << c.name;
    EXPECT_GE(r.started_at, before);
    // Byte 6 of a UUID holds the version in its upper four bits: 0x7A >> 4 gives 7.
    EXPECT_EQ(r.run_id[6] >> 4, 7) << c.name;  // a version-7 UUID
  }
}

// A caller that checked the script hands its check over; the runner goes by
// it and does not check the script again.
TEST(RunnerRun, AGivenCheckIsNotMadeAgain) {
  const browser::BrowserHandle no_browser;
  struct Case {
    const char* name;
    std::string script;
    script::ScriptCheck given;
    std::string message;
  };
  const std::vector<Case> cases{
      {"its problems refuse a script that would pass", "app.step('a');", script::ScriptCheck{{"line 9: one", "two"}, {}},
       "script check: line 9: one; two"},
      {"a passed check lets a failing script on to the engine", "fetch('/x');", script::ScriptCheck{},
       "runner: the journey's target does not match the engine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A browser plan meets a desktop engine in both cases, so a run that gets past the check still
    // ends, with the mismatch message. The message thus tells which stage refused the run.
    const run::JourneyPlan plan = plan_with(c.script, true);
    run::RunReport r;
    run_on_runtime([&]() -> boost::asio::awaitable<void> {
      r = co_await runner::run_checked(runner::RunEngine::desktop(nullptr), plan, c.given, run::RunOptions{});
    });
    EXPECT_EQ(r.result, run::RunResult::error);
    EXPECT_EQ(r.message, c.message);
    EXPECT_TRUE(r.steps.empty());
  }
  // Without a check the same failing script is refused by the runner's own.
  const run::RunReport own = run_once(plan_with("fetch('/x');", true), runner::RunEngine::desktop(nullptr));
  // The engine is mismatched here too, yet the script's problem is reported: the check comes
  // before the target comparison.
  EXPECT_EQ(own.message, "script check: line 1: fetch is not available in journey scripts");
}

// Script, target and engine all fit, so the run gets as far as the handle and ends with the
// browser's own message.
TEST(RunnerRun, ABrowserHandleWithoutConnectionOpensNothing) {
  const browser::BrowserHandle no_browser;
  const run::RunReport r = run_once(plan_with("app.step('a');", true), runner::RunEngine::browser(no_browser));
  EXPECT_EQ(r.result, run::RunResult::error);
  EXPECT_EQ(r.message, "browser: browser connection closed");
  EXPECT_TRUE(r.steps.empty());
}

TEST(RunnerRun, TwoProblemsAreJoined) {
  const browser::BrowserHandle no_browser;
  // A literal assert and an async function: two rule problems.
  const run::RunReport r =
      run_once(plan_with("app.assert(true);\nasync function f() {}", true), runner::RunEngine::browser(no_browser));
  ASSERT_TRUE(r.message);
  EXPECT_TRUE(r.message->starts_with("script check: ")) << *r.message;
  // Looks for the separator alone, so the wording and order of the two problems may change without
  // breaking the test.
  EXPECT_NE(r.message->find("; "), std::string::npos) << *r.message;
}

TEST(RunnerRun, RefusedWhileTooManyAbandonedScriptsRun) {
  const browser::BrowserHandle no_browser;
  runner::Timings timings;
  timings.max_abandoned_scripts = 0;  // as if the limit were reached
  const run::RunReport r = run_once(plan_with("app.step('a');", true), runner::RunEngine::browser(no_browser), timings);
  EXPECT_EQ(r.result, run::RunResult::error);
  // The expected count is asked of the runner instead of being taken as 0.
  EXPECT_EQ(r.message, fmt::format("runner: {} journey scripts of earlier runs are still running (limit 0); no new "
                                   "run starts until they end",
                                   runner::abandoned_scripts()));
  EXPECT_TRUE(r.steps.empty());
}

TEST(RunnerRun, ScriptCheckDoesNotHoldARunTimeThread) {
  // A long script takes a while to check. With one run-time thread, a ticker
  // task keeps ticking only if the check runs elsewhere.
  std::string script;
  for (int i = 0; i < 40000; ++i) script += "app.step('s" + std::to_string(i) + "');\n";
  const browser::BrowserHandle no_browser;
  // A desktop plan for the browser engine below: the run ends right after the check, so the
  // measured time is nearly all checking.
  const run::JourneyPlan plan = plan_with(std::move(script), false);
  std::chrono::steady_clock::duration longest_gap{}, check_time{};
  run::RunReport report;
  run_on_runtime(
      [&]() -> boost::asio::awaitable<void> {
        auto stop = std::make_shared<std::atomic<bool>>(false);
        // The closure must outlive the coroutine it starts, because a lambda coroutine reaches its
        // captures through the closure object. Keeping it in a named local that lives until the
        // join ensures that.
        auto ticker = [stop, &longest_gap]() -> boost::asio::awaitable<void> {
          auto last = std::chrono::steady_clock::now();
          while (!stop->load()) {
            co_await async::sleep_for(2ms);
            const auto now = std::chrono::steady_clock::now();
            // Each gap includes the 2 ms sleep, so even an undisturbed ticker records a little
            // more than zero.
            longest_gap = std::max(longest_gap, now - last);
            last = now;
          }
        };
        auto ex = co_await boost::asio::this_coro::executor;
        auto tick = async::spawn(ex, ticker());
        const auto t0 = std::chrono::steady_clock::now();
        runner::RunEngine engine = runner::RunEngine::browser(no_browser);  // mismatched: nothing is opened
        const run::RunOptions options;
        report = co_await runner::run(std::move(engine), plan, options);
        check_time = std::chrono::steady_clock::now() - t0;
        // Must come before the join: the ticker loops until it sees the flag, and the join would
        // otherwise never return.
        stop->store(true);
        co_await tick.join();
      },
      1);
  EXPECT_EQ(report.message, "runner: the journey's target does not match the engine");
  // With a very short check, ordinary scheduling delays could reach half of its time and fail the
  // test for no reason.
  if (check_time < 100ms) GTEST_SKIP() << "the check was too quick to tell";
  // The limit scales with the machine's speed. If the check takes 400 ms, a ticker held up
  // throughout would show a gap near 400 ms, over the limit of 200 ms, while a free one stays at a
  // few milliseconds.
  EXPECT_LT(longest_gap, check_time / 2);
}

}  // namespace
}  // namespace qn
