// The step loop and the end of a run, driven by real scripts in the engine:
// steps, output, assertions, secrets, bounds, stop-after, steps never
// reached, script errors and the deadline. The surface is an app surface
// that none of these scripts touches (no worker behind it).
#include <gtest/gtest.h>

#include "support/browser_test_support.hpp"
#include "support/manual_clock.hpp"
#include "run/control.hpp"
#include "runner/test_support.hpp"
#include "runner/ops.hpp"
#include "surface/app.hpp"

#include <atomic>
#include <thread>

namespace qn {
namespace {

using namespace std::chrono_literals;
using testing::run_on_runtime;

struct Loop {
  run::JourneyPlan plan;
  run::RunOptions options;
  runner::Timings timings;
  Duration timeout = Duration::from_secs(20);
  // The run's clock; the system's when none is given.
  std::shared_ptr<Clock> clock = system_clock();
  // What the run's page refused, before the script runs.
  std::vector<std::string> refused;

  run::RunReport run(std::string script) {
    plan.name = "loop";
    plan.script = std::move(script);
    plan.target.target = spec::Desktop{"app"};
    plan.evidence = false;
    run::RunReport out;
    run_on_runtime([&]() -> boost::asio::awaitable<void> {
      auto control = run::RunControl::create(timeout, clock);
      for (const auto& host : refused) control->add_blocked_host(host);
      surface::AppSurface surface("app", nullptr, control);
      run::RunReport start = run::RunReport::error_from_str(plan, "");
      runner::StepLoopOptions loop;
      loop.started = std::chrono::steady_clock::now();
      loop.declared_steps = script::check::declared_steps(plan.script);
      out = co_await runner::run_steps(std::move(start), surface, control, plan, options, std::move(loop), timings);
    });
    return out;
  }
};

struct LoopCase {
  const char* name;
  std::string script;
  run::RunResult result;
  std::optional<std::string> message;
  std::string steps;
  std::optional<std::string> output;
};

TEST(RunnerLoop, Outcomes) {
  const std::vector<LoopCase> cases{
      {"empty script", "", run::RunResult::passed, std::nullopt, "", std::nullopt},
      {"steps and prints", "app.step('a');\nprint('x', 1);\napp.step('b');\nconsole.log();", run::RunResult::passed,
       std::nullopt, "a=passed b=passed ", "x 1\n\n"},
      {"failed assert before any step", "\napp.assert(false);", run::RunResult::failed, "assertion failed",
       "start=failed(assertion failed)@2 ", std::nullopt},
      {"assert with an empty message", "app.step('a');\napp.assert(1 > 2, '');", run::RunResult::failed, "",
       "a=failed()@2 ", std::nullopt},
      {"empty step name", "app.step('a');\napp.step('');", run::RunResult::error, "step: a step needs a name",
       "a=error(step: a step needs a name)@2 =not_run ", std::nullopt},
      {"script error", "app.step('a');\nthrow new Error('boom');", run::RunResult::error, "script error: boom",
       "a=error(script error: boom)@2 ", std::nullopt},
      {"caught failure still decides", "app.step('a');\ntry { app.assert(false, 'no'); } catch (e) {}\nprint('after');",
       run::RunResult::failed, "no", "a=failed(no)@2 ", std::nullopt},
      {"uncaught operation failure beats the script error", "app.step('a');\napp.waitFor('#x', 5);",
       run::RunResult::error, "waitFor: options must be an object such as { timeout: … }, not 5",
       "a=error(waitFor: options must be an object such as { timeout: … }, not 5)@2 ", std::nullopt},
      {"steps never reached", "app.step('a');\nif (1 > 2) { app.step('b'); app.step('a'); app.step('b'); }",
       run::RunResult::passed, std::nullopt, "a=passed b=not_run a=not_run b=not_run ", std::nullopt},
      {"implicit start matches a declared start", "app.wait(0);\nif (1 > 2) app.step('start');", run::RunResult::passed,
       std::nullopt, "start=passed ", std::nullopt},
      {"withheld secret", "app.step('a');\napp.secret('wh');", run::RunResult::error,
       "secret: \"wh\" has no value here: trial runs and exploration get no secrets; run the journey locally with "
       "--secrets, or deployed",
       "a=error(secret: \"wh\" has no value here: trial runs and exploration get no secrets; run the journey locally "
       "with --secrets, or deployed)@2 ",
       std::nullopt},
      {"unknown secret", "app.secret('nope');", run::RunResult::error,
       "secret: \"nope\" is not one of the journey's secrets",
       "start=error(secret: \"nope\" is not one of the journey's secrets)@1 ", std::nullopt},
      {"known secret answers a handle", "const h = app.secret('pw');\nprint(JSON.stringify(h));",
       run::RunResult::passed, std::nullopt, "", "{\"secret\":\"pw\"}\n"},
      {"calls after a failure are refused",
       "try { app.assert(false, 'first'); } catch (e) {}\n"
       "try { app.step('late'); } catch (e) { print(e.message); }",
       run::RunResult::failed, "first", "start=failed(first)@1 late=not_run ", std::nullopt},
  };
  for (const auto& c : cases) {
    Loop loop;
    loop.plan.secrets.values = {{"pw", "hunter2"}};
    loop.plan.secrets.withheld = {"wh"};
    const run::RunReport r = loop.run(c.script);
    EXPECT_EQ(r.result, c.result) << c.name;
    EXPECT_EQ(r.message, c.message) << c.name;
    EXPECT_EQ(steps_text(r), c.steps) << c.name;
    EXPECT_EQ(r.output, c.output) << c.name;
  }
}

// The hosts the guard refused end the output on a line of their own, which
// the output holds however many hosts a page asked for: the first ones
// listed, the refusals of the others counted.
TEST(RunnerLoop, RefusedHostsEndTheOutput) {
  auto numbered = [](std::size_t n) {
    std::vector<std::string> hosts;
    for (std::size_t i = 0; i < n; ++i) hosts.push_back("host-" + std::to_string(i) + ".example");
    return hosts;
  };
  // How many numbered names the list keeps.
  std::size_t fit = 0;
  for (std::size_t bytes = 0;; ++fit) {
    const std::size_t next = bytes + (fit ? 2 : 0) + ("host-" + std::to_string(fit) + ".example").size();
    if (next > run::RunControl::kBlockedHostBytes) break;
    bytes = next;
  }
  struct Case {
    const char* name;
    std::vector<std::string> refused;
    std::string tail;  // how the output ends
  };
  const std::vector<Case> cases = {
      {"two hosts", {"a.example", "b.example", "a.example"},
       "\nhost guard blocked requests to: a.example, b.example\n"},
      {"one host past the list", numbered(fit + 1),
       ", host-" + std::to_string(fit - 1) + ".example and 1 request to other hosts\n"},
      {"100,000 hosts", numbered(100000),
       ", host-" + std::to_string(fit - 1) + ".example and " + std::to_string(100000 - fit) +
           " requests to other hosts\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loop loop;
    loop.refused = c.refused;
    const run::RunReport r = loop.run("print('printed');");
    ASSERT_TRUE(r.output);
    EXPECT_EQ(r.output->rfind("printed\nhost guard blocked requests to: ", 0), 0u) << r.output->substr(0, 200);
    EXPECT_TRUE(r.output->ends_with(c.tail))
        << r.output->substr(r.output->size() - std::min<std::size_t>(r.output->size(), 200));
    EXPECT_LE(r.output->size(), loop.options.output_cap);
  }
}

TEST(RunnerLoop, StopAfterStep) {
  Loop loop;
  loop.options.stop_after = "b";
  const run::RunReport r = loop.run("app.step('a');\napp.step('b');\napp.step('c');\nprint('never');");
  EXPECT_EQ(r.result, run::RunResult::passed);
  EXPECT_EQ(r.message, "stopped after step \"b\"");
  EXPECT_EQ(steps_text(r), "a=passed b=passed c=not_run ");
  EXPECT_EQ(r.output, std::nullopt);

  Loop last;
  last.options.stop_after = "b";
  const run::RunReport r2 = last.run("app.step('a');\napp.step('b');");
  EXPECT_EQ(r2.result, run::RunResult::passed);
  EXPECT_EQ(r2.message, std::nullopt);
}

TEST(RunnerLoop, Bounds) {
  {
    Loop loop;
    loop.options.max_actions = 3;
    const run::RunReport r = loop.run("app.step('a');\nfor (let i = 0; i < 5; i++) app.wait(0);");
    EXPECT_EQ(r.result, run::RunResult::error);
    EXPECT_EQ(r.message, "bounds: more than 3 actions");
    EXPECT_EQ(steps_text(r), "a=error(bounds: more than 3 actions)@2 ");
  }
  {
    // Steps, print, assert and secret are not actions.
    Loop loop;
    loop.options.max_actions = 1;
    loop.plan.secrets.values = {{"pw", "x"}};
    const run::RunReport r = loop.run(
        "for (let i = 0; i < 5; i++) { app.step('s' + i); print(i); app.secret('pw'); }\n"
        "app.wait(0);");
    EXPECT_EQ(r.result, run::RunResult::passed) << r.message.value_or("");
  }
  {
    // Explicit waits: 60 + 40 ms fill a 100 ms budget exactly; one more fails.
    Loop loop;
    loop.options.max_waits = Duration::from_millis(100);
    const run::RunReport r = loop.run("app.wait(60);\napp.wait(40.9);\napp.wait(0);\napp.wait(1);");
    EXPECT_EQ(r.result, run::RunResult::error);
    EXPECT_EQ(r.message, "wait: bounds: explicit waits exceed 0.1s");
    EXPECT_EQ(steps_text(r), "start=error(wait: bounds: explicit waits exceed 0.1s)@4 ");
  }
  {
    // A looping script cannot make steps without end.
    Loop loop;
    loop.options.max_steps = 5;
    const run::RunReport r = loop.run("for (let i = 0; ; i++) app.step('s' + i);");
    EXPECT_EQ(r.result, run::RunResult::error);
    EXPECT_EQ(r.message, "bounds: more than 5 steps");
    // Five steps begun, the last carrying the failure; the steps are named
    // by an expression, so none is listed as declared and not run.
    EXPECT_EQ(steps_text(r), "s0=passed s1=passed s2=passed s3=passed s4=error(bounds: more than 5 steps)@1 ");
  }
  {
    Loop loop;
    loop.options.output_cap = 40;
    const run::RunReport r = loop.run("for (let i = 0; i < 100; i++) print('line ' + i);");
    EXPECT_EQ(r.result, run::RunResult::passed);
    ASSERT_TRUE(r.output);
    EXPECT_TRUE(r.output->ends_with("\n[output truncated]\n")) << *r.output;
    EXPECT_LE(r.output->size(), 60u);
  }
}

// Runs `loop` on a manual clock that reaches the run's deadline once the step
// loop has begun `sleeps` waits on it: the first is its wait for the first
// call, each call served begins another. So the script has reached the point
// the test names, however long the engine takes to start on a loaded
// machine, before its time runs out. Should the loop never get there, the
// clock moves after a minute anyway and the test fails on what it checks.
run::RunReport run_to_deadline(Loop& loop, std::string script, std::size_t sleeps) {
  auto clock = std::make_shared<testing::ManualClock>();
  loop.clock = clock;
  std::atomic<bool> done{false};
  std::thread mover([&] {
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (!done && clock->sleeps_begun() < sleeps && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(1ms);
    if (!done) clock->advance(loop.timeout.to_chrono());
  });
  const run::RunReport r = loop.run(std::move(script));
  done = true;
  mover.join();
  return r;
}

TEST(RunnerLoop, DeadlineStopsAScriptWithoutCalls) {
  Loop loop;
  loop.timeout = Duration::from_secs(5);
  const auto t0 = std::chrono::steady_clock::now();
  // Two waits: the step has been served.
  const run::RunReport r = run_to_deadline(loop, "app.step('spin');\nfor (;;) {}", 2);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
  EXPECT_EQ(r.result, run::RunResult::failed);
  EXPECT_EQ(r.message, "timeout: the run did not finish within 5s");
  ASSERT_EQ(r.steps.size(), 1u);
  EXPECT_EQ(r.steps[0].error, r.message);
}

TEST(RunnerLoop, WaitEndsAtTheDeadline) {
  Loop loop;
  loop.timeout = Duration::from_secs(5);
  loop.options.max_waits = Duration::from_secs(100);
  const auto t0 = std::chrono::steady_clock::now();
  // Three waits: the wait is being served.
  const run::RunReport r = run_to_deadline(loop, "app.step('w');\napp.wait(50000);", 3);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
  EXPECT_EQ(r.result, run::RunResult::failed);
  EXPECT_EQ(r.message, "timeout: the run did not finish within 5s");
  EXPECT_EQ(steps_text(r), "w=failed(timeout: the run did not finish within 5s)@2 ");
}

TEST(RunnerLoop, SecretsAreMaskedInEverythingWritten) {
  Loop loop;
  const std::string secret = "s\"e\\c\x01r\xC3\xA9t";
  loop.plan.secrets.values = {{"pw", secret}};
  // The script cannot read the value, but it can hold the same text.
  const std::string literal = "'s\"e\\\\c\\x01r\\u00e9t'";
  const run::RunReport r = loop.run("const v = " + literal +
                                    ";\napp.step('Step ' + v);\nprint('out ' + v);\n"
                                    "app.assert(false, 'msg ' + v);");
  EXPECT_EQ(r.result, run::RunResult::failed);
  EXPECT_EQ(r.message, "msg <secret:pw>");
  EXPECT_EQ(r.output, "out <secret:pw>\n");
  // One step: a step named by an expression is not listed as declared.
  ASSERT_EQ(r.steps.size(), 1u);
  EXPECT_EQ(r.steps[0].name, "Step <secret:pw>");
  const std::string json = r.to_json(run::JsonLayout::pretty);
  EXPECT_EQ(json.find(secret), std::string::npos);
  EXPECT_EQ(json.find("s\\\"e\\\\c\\u0001r"), std::string::npos) << json;
}

TEST(ScriptThread, JoinAndAbandon) {
  run_on_runtime([]() -> boost::asio::awaitable<void> {
    {
      auto t = runner::ScriptThread::start([] { return script::ScriptOutcome(script::ScriptError{"bad", 3u}); });
      auto j = co_await t.join(2s);
      EXPECT_EQ(j.how, runner::ScriptThread::Joined::How::returned);
      EXPECT_EQ(j.outcome.error(), (script::ScriptError{"bad", 3u}));
    }
    {
      auto t = runner::ScriptThread::start([]() -> script::ScriptOutcome { throw std::runtime_error("say \"hi\""); });
      auto j = co_await t.join(2s);
      EXPECT_EQ(j.how, runner::ScriptThread::Joined::How::failed);
      EXPECT_TRUE(j.failure.starts_with("task ")) << j.failure;
      EXPECT_TRUE(j.failure.ends_with(" panicked with message \"say \\\"hi\\\"\"")) << j.failure;
    }
    {
      const std::size_t before = runner::abandoned_scripts();
      auto release = std::make_shared<std::atomic<bool>>(false);
      auto t = runner::ScriptThread::start([release]() -> script::ScriptOutcome {
        while (!release->load()) std::this_thread::sleep_for(5ms);
        return {};
      });
      auto j = co_await t.join(50ms);
      EXPECT_EQ(j.how, runner::ScriptThread::Joined::How::abandoned);
      EXPECT_EQ(runner::abandoned_scripts(), before + 1);
      release->store(true);
      EXPECT_TRUE(testing::eventually([before] { return runner::abandoned_scripts() == before; }));
    }
  });
}

}  // namespace
}  // namespace qn
