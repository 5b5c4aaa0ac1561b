// Whole journey runs through runner::run in real headless Chromium, against
// pages served on 127.0.0.1 by the test: a multi-step journey with a secret
// masked everywhere it could appear, failing assertions with evidence, the
// deadline, the host guard, and the run's early ends.
#include <fmt/format.h>
#include <gmock/gmock.h>

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "core/async/task.hpp"
#include "core/async/timeout.hpp"
#include "core/log.hpp"
#include "core/mask.hpp"
#include "run/control.hpp"
#include "runner/local.hpp"
#include "runner/test_support.hpp"
#include "runner/runner.hpp"
#include "runner/ops.hpp"
#include "page/page.hpp"
#include "surface/page.hpp"
#include "support/canary.hpp"
#include "support/flood_runs.hpp"
#include "support/page_browser_support.hpp"
#include "support/log_capture.hpp"

namespace qn {
namespace {

using namespace qn::testing;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace fs = std::filesystem;

// A secret with a quote, a backslash, a control character and a character
// of two bytes: its JSON-escaped form differs from its raw bytes.
const std::string kSecret = "pa\"ss\\w\x01or\xC3\xA9";

constexpr std::string_view kLoginPage = R"(<!doctype html><title>Sign in</title>
<h1>Sign in</h1>
<label for=user>User</label> <input id=user>
<label for=pw>Password</label> <input id=pw>
<button id=show onclick="document.getElementById('echo').textContent = 'typed ' + document.getElementById('pw').value">Show</button>
<div id=echo></div>
<select id=color><option value=r>Red</option><option value=g>Green</option></select>
<button id=dbl ondblclick="this.textContent = 'double'">dbl</button>
<div id=later></div>
<script>setTimeout(() => { document.getElementById('later').textContent = 'ready'; }, 300);</script>
<a id=next href="/home">Next</a>)";

constexpr std::string_view kHomePage = R"(<!doctype html><title>Home</title>
<p id=welcome>Welcome home</p>
<img src="http://blocked.invalid/pixel.png">)";

// Ten steps: fill, click, waitFor, readText and assert along the way.
constexpr std::string_view kJourney = R"(app.step("Open");
app.waitFor("#user");
app.step("Fill user");
app.fill("#user", "alice");
app.step("Fill password");
app.fill({ role: "textbox", name: "Password" }, app.secret("pw"));
app.step("Show");
app.click("#show");
print("echo: " + app.readText("#echo"));
app.assert(JSON.stringify(app.snapshot()).indexOf("<secret:pw>") >= 0, "the snapshot answer is masked");
app.step("Select");
app.fill("#color", "g");
app.step("Double");
app.click("#dbl", { count: 2 });
app.assert(app.readText("#dbl") === "double", "double click");
app.step("Later");
const later = app.waitFor({ text: "ready" });
print("later: " + later.tag);
app.step("Press");
app.click("#user");
app.press("End");
app.typeText("!");
app.assert(app.readText("#user") === "alice!", "typed");
app.step("Next");
app.click("#next");
print("url: " + app.waitFor({ url: "/home" }));
app.step("Home");
print(app.readText("#welcome"));
app.assert(app.find("#nothing") === null, "find answers null");
)";

// The runner's limits on Chromium's answers, for runs whose test does not
// test them: the product's 15 s to open a page and 10 s for each capture
// are meant for a browser on a computer of its own; a test machine running
// many browsers at once may take several times that (a capture that misses
// its limit leaves its evidence out).
runner::Timings patient() {
  runner::Timings timings;
  timings.page_open = std::chrono::minutes(2);
  timings.capture = std::chrono::minutes(2);
  return timings;
}

// Runs `plan` within the limit it asks for, which may be longer than the
// 60 s that every caller's options hold a run to (see browser_plan).
asio::awaitable<run::RunReport> run_journey(runner::RunEngine engine, run::JourneyPlan plan, run::RunOptions options,
                                            runner::Timings timings) {
  options.max_timeout = std::max(options.max_timeout, plan.timeout);
  co_return co_await runner::run(std::move(engine), plan, options, timings);
}

run::JourneyPlan browser_plan(const HttpServer& server, std::string script, std::string path = "/login") {
  run::JourneyPlan plan;
  plan.name = "sign in";
  plan.script = std::move(script);
  plan.script_hash = std::string(64, 'a');
  spec::Browser target;
  target.start_url = server.url(path);
  plan.target.target = target;
  // The run's limit only ends a run a fault left hanging (the tests of the
  // limit set their own): a busy machine runs these journeys many times
  // slower than alone.
  plan.timeout = Duration::from_secs(600);
  plan.secrets.values = {{"pw", kSecret}};
  plan.evidence = true;
  return plan;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every way the secret could be written: raw, JSON-escaped, and its longest
// part before the control character.
bool holds_secret(std::string_view text) {
  const std::string escaped = nlohmann::json(kSecret).dump();
  return text.find(kSecret) != std::string_view::npos ||
         text.find(escaped.substr(1, escaped.size() - 2)) != std::string_view::npos ||
         text.find("pa\"ss\\w") != std::string_view::npos || text.find("pa\\\"ss\\\\w") != std::string_view::npos;
}

struct Served {
  HttpServer server;
  Served() {
    server.page("/login", std::string(kLoginPage));
    server.page("/home", std::string(kHomePage));
  }
};

TEST(RunnerBrowser, TenStepJourneyWithASecretMaskedEverywhere) {
  Served s;
  ScopedTempDir out;
  run::JourneyPlan plan = browser_plan(s.server, std::string(kJourney));
  run::RunOptions options;
  options.full_evidence = true;  // as a local run with --out
  run::RunReport report;
  std::chrono::steady_clock::duration launch{}, wall{};
  ScopedTempDir temp;
  run_on_runtime([&]() -> asio::awaitable<void> {
    const auto t0 = std::chrono::steady_clock::now();
    auto browser = co_await browser::launch(headless_options());
    CO_ASSERT_TRUE(browser);
    const auto t1 = std::chrono::steady_clock::now();
    launch = t1 - t0;
    runner::RunEngine engine = runner::RunEngine::browser(*browser);
    report = co_await run_journey(std::move(engine), plan, options, patient());
    wall = std::chrono::steady_clock::now() - t1;
    co_await browser::close(std::move(*browser));
  });

  EXPECT_EQ(report.result, run::RunResult::passed) << report.message.value_or("") << "\n" << steps_text(report);
  EXPECT_EQ(report.message, std::nullopt);
  EXPECT_EQ(steps_text(report),
            "Open=passed Fill user=passed Fill password=passed Show=passed Select=passed Double=passed "
            "Later=passed Press=passed Next=passed Home=passed ");
  ASSERT_TRUE(report.output);
  EXPECT_EQ(*report.output, fmt::format("echo: typed <secret:pw>\nlater: div\nurl: {}\nWelcome home\n"
                                        "host guard blocked requests to: blocked.invalid\n",
                                        s.server.url("/home")));
  EXPECT_EQ(report.journey, "sign in");
  EXPECT_EQ(report.script_hash, std::string(64, 'a'));
  // Full evidence: a screenshot and a snapshot document per step, named by step.
  ASSERT_EQ(report.evidence.size(), 20u);
  EXPECT_EQ(report.evidence[0].part, "01-open.png");
  EXPECT_EQ(report.evidence[1].part, "01-open.snapshot.json");
  EXPECT_EQ(report.evidence[19].part, "10-home.snapshot.json");
  EXPECT_EQ(report.steps[3].evidence, (std::vector<std::uint64_t>{6, 7}));
  EXPECT_EQ(report.evidence[0].media_type, "image/png");
  EXPECT_EQ(report.evidence[0].data.size() > 8 && report.evidence[0].data[1] == 'P', true);
  // The snapshot after the password was filled held the secret in a textbox
  // value: masked in the tree before it was written.
  const std::string doc(report.evidence[5].data.begin(), report.evidence[5].data.end());
  EXPECT_NE(doc.find("<secret:pw>"), std::string::npos) << doc.substr(0, 2000);
  EXPECT_NE(doc.find("\"url\": \"" + s.server.url("/login") + "\""), std::string::npos);

  // Nothing the run writes holds the secret, raw or escaped.
  ASSERT_TRUE(runner::write_result_dir(out.path() / "result", report));
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(out.path() / "result")) {
    if (!entry.is_regular_file()) continue;
    ++files;
    EXPECT_FALSE(holds_secret(read_file(entry.path()))) << entry.path() << read_file(entry.path()).substr(0, 3000);
    EXPECT_FALSE(holds_secret(entry.path().filename().string())) << entry.path();
  }
  EXPECT_EQ(files, 21u);
  EXPECT_FALSE(holds_secret(report.to_json(run::JsonLayout::compact))) << report.to_json(run::JsonLayout::pretty);

  // The speed of a ten-step journey, for the record.
  using ms = std::chrono::milliseconds;
  std::uint64_t step_sum = 0;
  for (const auto& st : report.steps) step_sum += st.duration_ms;
  std::cout << fmt::format(
      "[speed] chromium start {} ms; run {} ms (report {} ms: open and start navigation {} ms, steps {} ms, "
      "evidence {} ms); close {} ms\n",
      std::chrono::duration_cast<ms>(launch).count(), std::chrono::duration_cast<ms>(wall).count(),
      report.duration_ms, report.steps[0].offset_ms, step_sum,
      report.duration_ms - report.steps[0].offset_ms - step_sum,
      std::chrono::duration_cast<ms>(wall).count() - static_cast<long>(report.duration_ms));
}

TEST(RunnerBrowser, TenStepJourneyWithoutEvidenceForTiming) {
  Served s;
  run::JourneyPlan plan = browser_plan(s.server, std::string(kJourney));
  run::RunOptions options;
  ScopedTempDir temp;
  with_browser([&](browser::BrowserHandle& b) -> asio::awaitable<void> {
    for (int round = 0; round < 2; ++round) {
      const auto t0 = std::chrono::steady_clock::now();
      runner::RunEngine engine = runner::RunEngine::browser(b);
      run::RunReport report = co_await run_journey(std::move(engine), plan, options, patient());
      const auto wall = std::chrono::steady_clock::now() - t0;
      EXPECT_EQ(report.result, run::RunResult::passed) << report.message.value_or("");
      EXPECT_TRUE(report.evidence.empty());
      std::uint64_t step_sum = 0;
      for (const auto& st : report.steps) step_sum += st.duration_ms;
      std::cout << fmt::format("[speed] round {}: run {} ms: open and start navigation {} ms, steps {} ms, close {} ms\n",
                               round, std::chrono::duration_cast<std::chrono::milliseconds>(wall).count(),
                               report.steps.empty() ? 0 : report.steps[0].offset_ms, step_sum,
                               std::chrono::duration_cast<std::chrono::milliseconds>(wall).count() -
                                   static_cast<long>(report.duration_ms));
    }
  });
}

// In a browser that stays, a run leaves a page made for the next run of its
// journey; that run takes it and its report is the one a fresh page gives
// (the host guard names the same refused host). A journey with other allowed
// hosts in between opens its own page and leaves the spare to the first.
TEST(RunnerBrowser, ARunInAKeptBrowserTakesThePageMadeAfterTheLastOne) {
  Served s;
  run::JourneyPlan plan = browser_plan(s.server, std::string(kJourney));
  run::JourneyPlan other = plan;
  std::get<spec::Browser>(other.target.target).allow_hosts = std::vector<std::string>(1, std::string("example.test"));
  run::RunOptions options;
  ScopedTempDir temp;
  with_browser([&](browser::BrowserHandle& b) -> asio::awaitable<void> {
    auto spares = page::SparePages::create();
    std::vector<run::RunReport> reports;
    const std::vector<std::uint64_t> taken_after = {0, 1, 1, 2};
    for (int round = 0; round < 4; ++round) {
      const run::JourneyPlan& chosen = round == 2 ? other : plan;
      reports.push_back(co_await run_journey(runner::RunEngine::browser(b, spares), chosen, options, patient()));
      EXPECT_EQ(spares->taken(), taken_after[static_cast<std::size_t>(round)]) << round;
      // The page for the next run is made in the background.
      for (int i = 0; i < 200 && !spares->ready(); ++i) co_await async::sleep_for(50ms);
      EXPECT_TRUE(spares->ready()) << round;
    }
    co_await spares->clear();
    for (std::size_t i = 0; i < reports.size(); ++i) {
      EXPECT_EQ(reports[i].result, run::RunResult::passed) << i << ": " << reports[i].message.value_or("");
      EXPECT_EQ(steps_text(reports[i]), steps_text(reports[0])) << i;
      EXPECT_EQ(reports[i].output, reports[0].output) << i;
    }
    CO_ASSERT_TRUE(reports[1].output);
    EXPECT_NE(reports[1].output->find("host guard blocked requests to: blocked.invalid"), std::string::npos)
        << *reports[1].output;
  });
}

TEST(RunnerBrowser, FailuresTimeoutsAndTheHostGuard) {
  Served s;
  const std::string away_target = fmt::format("http://localhost:{}/home", s.server.port());
  s.server.page("/away", fmt::format("<!doctype html><title>Away</title><a id=away href='{}'>Leave</a>", away_target));
  ScopedTempDir temp;
  struct Case {
    const char* name;
    std::string script;
    std::uint64_t timeout_s;
    run::RunResult result;
    std::string message;
    std::string steps;
  };
  const std::vector<Case> cases{
      {"failing assert",
       "app.step('a');\napp.step('b');\napp.assert(app.readText('h1') === 'x', 'heading is not x');\n"
       "app.step('c');",
       30, run::RunResult::failed, "heading is not x", "a=passed b=failed(heading is not x)@3 c=not_run "},
      {"no visible element", "app.step('a');\napp.click('#missing');", 30, run::RunResult::failed,
       "click: no visible element matches { css: \"#missing\" }",
       "a=failed(click: no visible element matches { css: \"#missing\" })@2 "},
      {"fill on a button", "app.fill('#show', 'x');", 30, run::RunResult::error,
       "fill: the element is not editable: { css: \"#show\" } matched a <button> (role button); select the field "
       "itself, e.g. { role: \"textbox\", name: … }",
       "start=error(fill: the element is not editable: { css: \"#show\" } matched a <button> (role button); select "
       "the field itself, e.g. { role: \"textbox\", name: … })@1 "},
      // Long enough for the page to open on a busy machine, so that the deadline falls in the wait.
      {"deadline", "app.step('a');\napp.waitFor('#never');", 8, run::RunResult::failed,
       "timeout: the run did not finish within 8s", "a=failed(timeout: the run did not finish within 8s)@2 "},
      {"navigation outside allowHosts", "app.step('a');\napp.navigate('http://elsewhere.invalid/');", 30,
       run::RunResult::error, "host guard: navigation to elsewhere.invalid is outside allowHosts",
       "a=error(host guard: navigation to elsewhere.invalid is outside allowHosts)@2 "},
      // The page itself leaves for a host outside allowHosts: the navigation
      // is called off and the failing step still gets its screenshot of the
      // page it stayed on.
      {"page navigates outside allowHosts",
       "app.step('a');\napp.navigate('/away');\napp.click('#away'); app.waitFor('#never');", 30,
       run::RunResult::error,
       fmt::format("host guard: navigation to localhost is outside allowHosts ({})", away_target),
       fmt::format("a=error(host guard: navigation to localhost is outside allowHosts ({}))@3 ", away_target)},
      {"unknown key", "app.press('Hyper+q');", 30, run::RunResult::error, "press: unknown key \"Hyper+q\"",
       "start=error(press: unknown key \"Hyper+q\")@1 "},
      {"url wait with its own timeout", "app.waitFor({ url: '/nowhere' }, { timeout: 0 });", 30, run::RunResult::failed,
       fmt::format("waitFor: the URL did not match \"/nowhere\" (at {})", s.server.url("/login")),
       fmt::format("start=failed(waitFor: the URL did not match \"/nowhere\" (at {}))@1 ", s.server.url("/login"))},
      {"window wait on a page", "app.waitFor({ window: 'x' });", 30, run::RunResult::error,
       "waitFor: waitFor({ window }) is for desktop journeys",
       "start=error(waitFor: waitFor({ window }) is for desktop journeys)@1 "},
  };
  with_browser([&](browser::BrowserHandle& b) -> asio::awaitable<void> {
    for (const auto& c : cases) {
      run::JourneyPlan plan = browser_plan(s.server, c.script);
      plan.timeout = Duration::from_secs(c.timeout_s);
      run::RunOptions options;
      const auto t0 = std::chrono::steady_clock::now();
      runner::RunEngine engine = runner::RunEngine::browser(b);
      run::RunReport r = co_await run_journey(std::move(engine), plan, options, patient());
      EXPECT_EQ(r.result, c.result) << c.name;
      EXPECT_EQ(r.message, c.message) << c.name;
      EXPECT_EQ(steps_text(r), c.steps) << c.name;
      if (c.timeout_s == 8) {
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 16s) << c.name;
      }
      // The journey asks for evidence of failed steps: a screenshot and a
      // snapshot document, named by the run id.
      EXPECT_EQ(r.evidence.size(), 2u) << c.name;
      if (r.evidence.size() == 2) {
        const std::string id = r.evidence[0].part.substr(0, 36);
        EXPECT_EQ(r.evidence[0].part, id + "-0") << c.name;
        EXPECT_EQ(r.evidence[1].part, id + "-1") << c.name;
        EXPECT_EQ(r.evidence[0].kind, run::EvidenceKind::screenshot) << c.name;
        EXPECT_EQ(r.evidence[1].kind, run::EvidenceKind::snapshot) << c.name;
      }
      if (std::string_view(c.name) == "page navigates outside allowHosts" && r.evidence.size() == 2) {
        // The page stayed where it was.
        const std::string doc(r.evidence[1].data.begin(), r.evidence[1].data.end());
        EXPECT_NE(doc.find("\"url\": \"" + s.server.url("/away") + "\""), std::string::npos) << doc;
      }
    }
  });
}

// The script comes up while the start page loads, but none of its calls is
// served before the page has loaded: when the start page cannot be reached,
// nothing of the script is seen in the report.
TEST(RunnerBrowser, AStartPageThatFailsEndsTheRunBeforeItsScript) {
  Served s;
  std::string start;
  {
    HttpServer gone;  // its port is closed once it is gone
    start = gone.url("/");
  }
  with_browser([&](browser::BrowserHandle& b) -> asio::awaitable<void> {
    run::JourneyPlan plan = browser_plan(s.server, "print('ran');\napp.step('a');\nprint('still ran');");
    plan.target.target = spec::Browser{start, {}, std::nullopt};
    plan.evidence = false;
    run::RunOptions options;
    runner::RunEngine engine = runner::RunEngine::browser(b);
    run::RunReport r = co_await run_journey(std::move(engine), plan, options, patient());
    EXPECT_EQ(r.result, run::RunResult::failed);
    const std::string message = fmt::format("start: navigation to {} failed: net::ERR_CONNECTION_REFUSED", start);
    EXPECT_EQ(r.message, message);
    EXPECT_EQ(steps_text(r), "start=failed(" + message + ") a=not_run ");
    EXPECT_EQ(r.output, std::nullopt);
  });
}

TEST(RunnerBrowser, EarlyEnds) {
  Served s;
  ScopedTempDir temp;
  const run::RunOptions options;
  with_browser([&](browser::BrowserHandle& b) -> asio::awaitable<void> {
    {
      // A start URL that does not load: the implicit step carries it.
      run::JourneyPlan plan = browser_plan(s.server, "app.step('a');");
      plan.target.target = spec::Browser{"http://127.0.0.1:1/", {}, std::nullopt};
      runner::RunEngine engine = runner::RunEngine::browser(b);
      run::RunReport r = co_await run_journey(std::move(engine), plan, options, patient());
      EXPECT_EQ(r.result, run::RunResult::failed);
      EXPECT_TRUE(r.message && r.message->starts_with("start: navigation to http://127.0.0.1:1/ failed: "))
          << r.message.value_or("");
      EXPECT_EQ(steps_text(r).substr(0, 13), "start=failed(");
      EXPECT_EQ(r.steps.back().name, "a");
      EXPECT_EQ(r.steps.back().result, run::RunResult::not_run);
    }
    {
      run::JourneyPlan plan = browser_plan(s.server, "app.step('a')\nconst = 1;");
      runner::RunEngine engine = runner::RunEngine::browser(b);
      run::RunReport r = co_await run_journey(std::move(engine), plan, options, patient());
      EXPECT_EQ(r.result, run::RunResult::error);
      EXPECT_TRUE(r.message && r.message->starts_with("script check: line 2: syntax error")) << r.message.value_or("");
      EXPECT_EQ(r.duration_ms, 0u);
      EXPECT_TRUE(r.steps.empty());
    }
  });
}

// A canvas of noise: its PNG is far larger than its JPEG at quality 60.
constexpr std::string_view kNoisePage = R"(<!doctype html><title>Noise</title>
<style>body { margin: 0 }</style><canvas id=c width=400 height=300></canvas>
<script>
const c = document.getElementById('c').getContext('2d');
const img = c.createImageData(400, 300);
let x = 12345;
for (let i = 0; i < img.data.length; i++) { x ^= x << 13; x ^= x >>> 17; x ^= x << 5; img.data[i] = i % 4 == 3 ? 255 : x & 255; }
c.putImageData(img, 0, 0);
</script>)";

TEST(RunnerBrowser, BudgetRefusesThePngAndTakesAJpeg) {
  Served s;
  s.server.page("/noise", std::string(kNoisePage));
  ScopedTempDir temp;
  with_browser([&](browser::BrowserHandle& b) -> asio::awaitable<void> {
    run::JourneyPlan plan = browser_plan(s.server, "app.step('look');\napp.assert(1 > 2, 'no');", "/noise");
    plan.target.target = spec::Browser{s.server.url("/noise"), {}, spec::Viewport{400, 300}};
    run::RunOptions options;
    options.evidence_cap = 150000;  // the PNG of noise is larger, its JPEG smaller
    runner::RunEngine engine = runner::RunEngine::browser(b);
    run::RunReport r = co_await run_journey(std::move(engine), plan, options, patient());
    EXPECT_EQ(r.result, run::RunResult::failed);
    CO_ASSERT_TRUE(r.evidence.size() == 2);
    const std::string id = r.evidence[0].part.substr(0, 36);
    // The JPEG takes the name the PNG would have had.
    EXPECT_EQ(r.evidence[0].part, id + "-0");
    EXPECT_EQ(r.evidence[0].media_type, "image/jpeg") << r.evidence[0].data.size();
    EXPECT_EQ(r.evidence[0].data.size() > 2 && r.evidence[0].data[0] == 0xFF && r.evidence[0].data[1] == 0xD8, true);
    EXPECT_EQ(r.evidence[1].part, id + "-1");
    EXPECT_EQ(r.evidence[1].media_type, "application/json");
    EXPECT_EQ(r.steps[0].evidence, (std::vector<std::uint64_t>{0, 1}));
  });
}

TEST(RunnerBrowser, FailedCapturesAreLoggedAndLeaveNoItem) {
  Served s;
  ScopedTempDir temp;
  qn::testing::LogCapture logs("warn");
  with_browser([&](browser::BrowserHandle& b) -> asio::awaitable<void> {
    run::JourneyPlan plan = browser_plan(s.server, "app.step('a');\napp.screenshot('x');");
    run::RunOptions options;
    options.full_evidence = true;
    runner::Timings timings;
    timings.capture = std::chrono::milliseconds(1);  // no capture can finish in time
    runner::RunEngine engine = runner::RunEngine::browser(b);
    run::RunReport r = co_await run_journey(std::move(engine), plan, options, timings);
    EXPECT_EQ(r.result, run::RunResult::passed) << r.message.value_or("");
    EXPECT_TRUE(r.evidence.empty());
  });
  std::size_t warnings = 0;
  for (const auto& line : logs.lines()) {
    if (line.find("WARN runner: evidence capture failed") != std::string::npos) ++warnings;
  }
  // The screenshot operation's capture times out and is logged; the page is
  // then taken as not answering, so the step's screenshot and document are
  // skipped without waiting out their limits.
  EXPECT_EQ(warnings, 1u) << logs.text();
}

// A key or button that an action pressed is released when the action is
// dropped before it could release it (here: dropped while the page is still
// busy with the press). The page tells the server when the press arrived, so
// the drop comes while the page is busy however slow the machine is.
TEST(RunnerBrowser, DroppedActionsReleaseWhatTheyPressed) {
  HttpServer server;
  server.page("/busy", R"(<!doctype html><input id=k autofocus style="width:300px">
<div id=d style="width:100px;height:100px;background:red"></div>
<div id=e style="width:100px;height:100px;background:blue"></div>
<script>
window.ups = 0;
const busy = () => { navigator.sendBeacon('/down'); const t = Date.now(); while (Date.now() - t < 5000) {} };
document.addEventListener('keydown', busy);
document.addEventListener('mousedown', busy);
document.addEventListener('keyup', () => window.ups++);
document.addEventListener('mouseup', () => window.ups++);
</script>)");
  server.page("/down", "");
  ScopedTempDir temp;
  struct Case {
    const char* op;
    runner::Args args;
  };
  const std::vector<Case> cases{{"press", {nlohmann::json("a")}}, {"drag", {nlohmann::json("#d"), nlohmann::json("#e")}}};
  with_browser([&](browser::BrowserHandle& b) -> asio::awaitable<void> {
    for (const auto& c : cases) {
      const std::size_t downs = server.count("/down");
      auto control = run::RunControl::create(Duration::from_secs(600));
      auto hosts = page::allowed_hosts(server.url("/busy"), {});
      auto opened = co_await page::open(b, spec::kDefaultViewport, std::move(hosts), control, patient_page_timings());
      CO_ASSERT_TRUE(opened);
      surface::PageSurface surface(std::move(*opened));
      auto loaded = co_await surface.navigate(server.url("/busy"));
      CO_ASSERT_TRUE(loaded);
      run::JourneyPlan plan;
      run::RunOptions options;
      runner::RunRecorder rec(control, plan, options, UuidBytes{});
      const runner::Timings timings;
      runner::OpContext ctx{rec, surface, timings};
      auto action = async::spawn(co_await asio::this_coro::executor,
                                 runner::dispatch_op(ctx, std::string(c.op), runner::Args(c.args)));
      // The budget is only for a slow machine to deliver the press.
      const bool pressed = co_await eventually_async([&] { return server.count("/down") > downs; }, 120s);
      action.abort();
      co_await action.wait();
      if (!pressed) {
        ADD_FAILURE() << c.op << ": the press never reached the page";
        co_return;
      }
      bool dropped = false;
      try {
        (void)co_await action.join();
      } catch (const boost::system::system_error& e) {
        dropped = e.code() == asio::error::operation_aborted;
      }
      EXPECT_TRUE(dropped) << c.op << ": the action ended before it was dropped, so nothing was tested";
      // The page answers once its busy handler is done; the budget is for a
      // slow machine.
      nlohmann::json ups;
      for (auto until = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < until;) {
        auto v = co_await page::evaluate(surface.page(), "window.ups");
        if (v) ups = *v;
        if (ups == 1) break;
        co_await async::sleep_for(100ms);
      }
      EXPECT_EQ(ups, 1) << c.op;
      co_await surface.close();
    }
  });
}

// A secret across the 65,536-unit cut of readText is masked before the cut,
// so that no prefix of it survives.
TEST(RunnerBrowser, ReadTextIsMaskedBeforeItIsCut) {
  HttpServer server;
  server.page("/long", "<!doctype html><div id=long>" + std::string(65530, 'a') + "0123456789" + std::string(100, 'b') +
                           "</div>");
  ScopedTempDir temp;
  with_browser([&](browser::BrowserHandle& b) -> asio::awaitable<void> {
    run::JourneyPlan plan =
        browser_plan(server, "const t = app.readText('#long');\nprint(t.length);\nprint(t.slice(65520));", "/long");
    plan.secrets.values = {{"pw", "0123456789"}};
    const run::RunOptions options;
    runner::RunEngine engine = runner::RunEngine::browser(b);
    run::RunReport r = co_await run_journey(std::move(engine), plan, options, patient());
    EXPECT_EQ(r.result, run::RunResult::passed) << r.message.value_or("");
    EXPECT_EQ(r.output, "65536\n" + std::string(10, 'a') + "<secre\n");  // 65530 + 6 units
  });
}

// A GET form puts what was typed into the address: the snapshot's url, the
// value waitFor({ url }) returns, the URL-mismatch message and the host
// guard's line (host names lower-cased) carry the secrets percent- and
// form-encoded; a description cut near a secret is masked before the cut.
TEST(RunnerBrowser, SecretsInAGetFormAddressAreMaskedEverywhere) {
  HttpServer server;
  server.page("/form", R"(<!doctype html><title>Form</title>
<form action="/done" method=get><input name=p id=p><input name=h id=h><button id=go>Go</button></form>)");
  server.page("/done", R"(<!doctype html><title>Done</title>
<div id=pad></div><p id=href></p>
<script>
const q = new URLSearchParams(location.search);
document.getElementById('pad').textContent = 'x'.repeat(195) + q.get('p');
document.getElementById('href').textContent = location.href;
const img = document.createElement('img');
img.src = 'http://' + q.get('h') + '.invalid/x.png';
document.body.appendChild(img);
</script>)");
  const std::string pw = "Hid den+Pass/&\xC3\xBC?";
  const std::string host = "SecretHost";
  constexpr std::string_view kScript = R"(app.step("Fill");
app.fill("#p", app.secret("pw"));
app.fill("#h", app.secret("host"));
app.click("#go");
app.step("Done");
print("url: " + app.waitFor({ url: "/done" }));
print("pad: " + app.find("#pad").text);
print("wait: " + app.waitFor("#pad").text);
print("snapshot: " + JSON.stringify(app.snapshot()));
app.step("Mismatch");
app.waitFor({ url: "/elsewhere" }, { timeout: 0 });
)";
  // Every form the secrets take on this road, and prefixes of them.
  const std::vector<std::string> forms{pw, "Hid d", "Hid+den", "den%2BPass", "Pass%2F%26", host, "secrethost",
                                       "ecretHos", "ecrethos"};
  const auto leaks = [&forms](std::string_view text) -> std::string {
    for (const auto& f : forms)
      if (text.find(f) != std::string_view::npos) return f;
    return {};
  };
  ScopedTempDir out;
  with_browser([&](browser::BrowserHandle& b) -> asio::awaitable<void> {
    run::JourneyPlan plan = browser_plan(server, std::string(kScript), "/form");
    plan.secrets.values = {{"pw", pw}, {"host", host}};
    run::RunOptions options;
    options.full_evidence = true;
    runner::RunEngine engine = runner::RunEngine::browser(b);
    run::RunReport r = co_await run_journey(std::move(engine), plan, options, patient());
    const std::string at = server.url("/done") + "?p=<secret:pw>&h=<secret:host>";
    EXPECT_EQ(r.result, run::RunResult::failed) << r.message.value_or("");
    EXPECT_EQ(r.message, fmt::format("waitFor: the URL did not match \"/elsewhere\" (at {})", at));
    EXPECT_EQ(steps_text(r), fmt::format("Fill=passed Done=passed Mismatch=failed({})@11 ", r.message.value_or("")));
    CO_ASSERT_TRUE(r.output);
    const std::string& output = *r.output;
    EXPECT_NE(output.find("url: " + at + "\n"), std::string::npos) << output;
    // 195 characters, then the secret: cut at 200 after it was masked.
    EXPECT_NE(output.find("pad: " + std::string(195, 'x') + "<secr\n"), std::string::npos) << output;
    EXPECT_NE(output.find("wait: " + std::string(195, 'x') + "<secr\n"), std::string::npos) << output;
    // The page shows its address (percent-encoded) and the secret (decoded).
    EXPECT_NE(output.find("\"name\":\"" + at + "\""), std::string::npos) << output;
    EXPECT_NE(output.find("\"name\":\"" + std::string(195, 'x') + "<secret:pw>\""), std::string::npos) << output;
    EXPECT_NE(output.find("host guard blocked requests to: <secret:host>.invalid\n"), std::string::npos) << output;
    EXPECT_EQ(leaks(r.to_json(run::JsonLayout::pretty)), "") << r.to_json(run::JsonLayout::pretty);
    EXPECT_TRUE(runner::write_result_dir(out.path() / "result", r));
    std::size_t snapshots = 0;
    for (const auto& entry : fs::recursive_directory_iterator(out.path() / "result")) {
      if (!entry.is_regular_file() || entry.path().extension() == ".png") continue;
      const std::string text = read_file(entry.path());
      snapshots += text.find("\"url\": \"" + at + "\"") != std::string::npos ? 1 : 0;
      EXPECT_EQ(leaks(text), "") << entry.path() << "\n" << text.substr(0, 3000);
    }
    EXPECT_GE(snapshots, 2u);  // the steps Done and Mismatch end on the address with the secrets
  });
}

// A page in a legacy charset, single-byte or multi-byte, sends a GET form
// in that charset: what was typed shows in the address in the charset's
// bytes, percent-encoded.
// The answer of waitFor({ url }), the mismatch message and the snapshot's
// url mask it, whether the charset is windows-1252 (from the response's
// header), ISO-8859-1 (which browsers read as windows-1252) or another the
// page declares, for a value filled in or typed; so is the page's
// toUpperCase() of the value.
TEST(RunnerBrowser, SecretsInAGetFormOfALegacyCharsetPageAreMaskedEverywhere) {
  struct Case {
    const char* name;
    std::string content_type;
    std::string meta;
    bool typed;  // typeText at the field, else fill
    std::string secret;
    std::string sent;   // the value in the address of the form's request
    std::string upper;  // the start of the value's upper case
  };
  const std::vector<Case> cases{
      {"windows-1252 in the header", "text/html; charset=windows-1252", "", false, "Gr\xC3\xBCne-Wiese-77",
       "Gr%FCne-Wiese-77", "GR\xC3\x9C"},
      {"ISO-8859-1 in a meta element", "text/html", "<meta charset=iso-8859-1>", false,
       "Gr\xC3\xBCne Wiese \xE2\x82\xAC""7", "Gr%FCne+Wiese+%807", "GR\xC3\x9C"},
      {"windows-1251 in a meta element", "text/html",
       "<meta http-equiv=Content-Type content=\"text/html; charset=windows-1251\">", false,
       "\xD0\x9F\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C-42", "%CF%E0%F0%EE%EB%FC-42", "\xD0\x9F\xD0\x90\xD0\xA0"},
      {"windows-1250 in the header, typed", "text/html; charset=windows-1250", "", true,
       "\xC5\xBDlu\xC5\xA5ou\xC4\x8Dk\xC3\xBD-k\xC5\xAF\xC5\x88-5", "%8Elu%9Dou%E8k%FD-k%F9%F2-5",
       "\xC5\xBDLU\xC5\xA4"},
      // Multi-byte charsets: 秘密のパス77, 密码口令77 and 비밀번호77 (no case,
      // so the "upper case" is the value's start).
      {"Shift_JIS in the header", "text/html; charset=Shift_JIS", "", false,
       "\xE7\xA7\x98\xE5\xAF\x86\xE3\x81\xAE\xE3\x83\x91\xE3\x82\xB9" "77", "%94%E9%96%A7%82%CC%83p%83X77",
       "\xE7\xA7\x98\xE5\xAF\x86"},
      {"GBK in a meta element, typed", "text/html", "<meta charset=gbk>", true,
       "\xE5\xAF\x86\xE7\xA0\x81\xE5\x8F\xA3\xE4\xBB\xA4" "77", "%C3%DC%C2%EB%BF%DA%C1%EE77", "\xE5\xAF\x86\xE7\xA0\x81"},
      {"EUC-KR in the header", "text/html; charset=EUC-KR", "", false,
       "\xEB\xB9\x84\xEB\xB0\x80\xEB\xB2\x88\xED\x98\xB8" "77", "%BA%F1%B9%D0%B9%F8%C8%A377", "\xEB\xB9\x84\xEB\xB0\x80"},
  };
  constexpr std::string_view kFill = R"(app.step("Fill");
app.fill("#p", app.secret("pw"));
)";
  constexpr std::string_view kType = R"(app.step("Fill");
app.click("#p");
app.typeText(app.secret("pw"));
)";
  constexpr std::string_view kScript = R"(print("up: " + app.readText("#up"));
app.click("#go");
app.step("Done");
print("url: " + app.waitFor({ url: "/done" }));
print("snapshot: " + JSON.stringify(app.snapshot()));
app.step("Mismatch");
app.waitFor({ url: "/elsewhere" }, { timeout: 0 });
)";
  for (const Case& c : cases) {
    HttpServer server;
    server.page("/form", HttpServer::Response{200, c.content_type,
                                              "<!doctype html>" + c.meta + R"(<title>Form</title>
<form action="/done" method=get><input name=p id=p><button id=go>Go</button></form>
<p id=up></p>
<script>
document.getElementById('p').addEventListener('input', (e) => {
  document.getElementById('up').textContent = e.target.value.toUpperCase();
});
</script>)",
                                              {},
                                              {}});
    server.page("/done", R"(<!doctype html><title>Done</title><p>done</p>)");
    // The value as it was sent, pieces of it, and its upper case.
    const std::vector<std::string> forms{c.sent, c.sent.substr(0, c.sent.size() - 3), c.sent.substr(3), c.secret,
                                         c.secret.substr(0, c.secret.size() - 2), c.upper};
    const auto leaks = [&forms](std::string_view text) -> std::string {
      for (const auto& f : forms)
        if (text.find(f) != std::string_view::npos) return f;
      return {};
    };
    ScopedTempDir out;
    with_browser([&](browser::BrowserHandle& b) -> asio::awaitable<void> {
      run::JourneyPlan plan = browser_plan(server, std::string(c.typed ? kType : kFill) + std::string(kScript), "/form");
      plan.secrets.values = {{"pw", c.secret}};
      run::RunOptions options;
      options.full_evidence = true;
      runner::RunEngine engine = runner::RunEngine::browser(b);
      run::RunReport r = co_await run_journey(std::move(engine), plan, options, patient());
      // The page did send the value in its charset.
      const auto requests = server.requests();
      EXPECT_TRUE(std::any_of(requests.begin(), requests.end(),
                              [&](const auto& q) { return q.target == "/done?p=" + c.sent; }))
          << c.name << ": " << (requests.empty() ? "" : requests.back().target);
      const std::string at = server.url("/done") + "?p=<secret:pw>";
      EXPECT_EQ(r.result, run::RunResult::failed) << c.name << ": " << r.message.value_or("");
      EXPECT_EQ(r.message, fmt::format("waitFor: the URL did not match \"/elsewhere\" (at {})", at)) << c.name;
      CO_ASSERT_TRUE(r.output);
      const std::string& output = *r.output;
      EXPECT_NE(output.find("up: <secret:pw>\n"), std::string::npos) << c.name << ": " << output;
      EXPECT_NE(output.find("url: " + at + "\n"), std::string::npos) << c.name << ": " << output;
      EXPECT_EQ(leaks(r.to_json(run::JsonLayout::pretty)), "") << c.name << ": " << r.to_json(run::JsonLayout::pretty);
      EXPECT_TRUE(runner::write_result_dir(out.path() / "result", r)) << c.name;
      std::size_t snapshots = 0;
      for (const auto& entry : fs::recursive_directory_iterator(out.path() / "result")) {
        if (!entry.is_regular_file() || entry.path().extension() == ".png") continue;
        const std::string text = read_file(entry.path());
        snapshots += text.find("\"url\": \"" + at + "\"") != std::string::npos ? 1 : 0;
        EXPECT_EQ(leaks(text), "") << c.name << ": " << entry.path() << "\n" << text.substr(0, 3000);
      }
      EXPECT_GE(snapshots, 2u) << c.name;  // the steps Done and Mismatch end on the address with the secret
    });
  }
}

// CSS's text-transform writes a secret by the case rules of the page's
// language: Turkish "İ" and "ı", Greek capitals without accents, each
// word's first letter. readText, find, the snapshots of both steps, the
// output and result.json mask what the page shows; a word that is no secret
// shows that the page did apply its language's rules.
TEST(RunnerBrowser, SecretsInTheCaseAPagesLanguageMakesAreMaskedEverywhere) {
  struct Case {
    const char* lang;
    const char* transform;
    std::string secret;
    std::string shown;  // the secret as the page shows it
    std::string word;   // no secret, and how the page shows it
    std::string word_shown;
  };
  const std::vector<Case> cases{
      {"tr", "uppercase", "istanbul-gizli-42", "\xC4\xB0STANBUL-G\xC4\xB0ZL\xC4\xB0-42", "izmir",
       "\xC4\xB0ZM\xC4\xB0R"},
      {"tr", "lowercase", "ISTANBUL-GIZLI-42", "\xC4\xB1stanbul-g\xC4\xB1zl\xC4\xB1-42", "IZMIR", "\xC4\xB1zm\xC4\xB1r"},
      {"el", "uppercase", "\xCF\x83\xCE\xBF\xCF\x86\xCE\xAF\xCE\xB1-\xCE\xB1\xCE\xBB\xCE\xAE\xCE\xB8\xCE\xB5\xCE\xB9\xCE\xB1",
       "\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91-\xCE\x91\xCE\x9B\xCE\x97\xCE\x98\xCE\x95\xCE\x99\xCE\x91",
       "\xCE\xBA\xCE\xB1\xCE\xBB\xCE\xAE", "\xCE\x9A\xCE\x91\xCE\x9B\xCE\x97"},
      {"fr", "capitalize", "\xC3\xA9l\xC3\xA8ve no\xC3\xABl 42", "\xC3\x89l\xC3\xA8ve No\xC3\xABl 42",
       "\xC3\xA9t\xC3\xA9 \xC3\xA0 paris", "\xC3\x89t\xC3\xA9 \xC3\x80 Paris"},
  };
  constexpr std::string_view kScript = R"(app.step("Show");
app.fill("#p", app.secret("pw"));
print("shown: " + app.readText("#shown"));
print("found: " + app.find("#shown").text);
print("word: " + app.readText("#word"));
print("snapshot: " + JSON.stringify(app.snapshot()));
app.step("Mismatch");
app.waitFor({ url: "/elsewhere" }, { timeout: 0 });
)";
  for (const Case& c : cases) {
    HttpServer server;
    server.page("/show", fmt::format(R"(<!doctype html><html lang={0}><meta charset=utf-8><title>Show</title>
<input id=p><p id=shown style="text-transform: {1}"></p><p id=word style="text-transform: {1}">{2}</p>
<script>
document.getElementById('p').addEventListener('input', (e) => {{
  document.getElementById('shown').textContent = e.target.value;
}});
</script>)",
                                     c.lang, c.transform, c.word));
    const std::vector<std::string> forms{c.shown, c.shown.substr(0, c.shown.size() - 3), c.shown.substr(3), c.secret};
    const auto leaks = [&forms](std::string_view text) -> std::string {
      for (const auto& f : forms)
        if (text.find(f) != std::string_view::npos) return f;
      return {};
    };
    const std::string name = std::string(c.lang) + " " + c.transform;
    ScopedTempDir out;
    with_browser([&](browser::BrowserHandle& b) -> asio::awaitable<void> {
      run::JourneyPlan plan = browser_plan(server, std::string(kScript), "/show");
      plan.secrets.values = {{"pw", c.secret}};
      run::RunOptions options;
      options.full_evidence = true;
      runner::RunEngine engine = runner::RunEngine::browser(b);
      run::RunReport r = co_await run_journey(std::move(engine), plan, options, patient());
      EXPECT_EQ(r.result, run::RunResult::failed) << name << ": " << r.message.value_or("");
      CO_ASSERT_TRUE(r.output);
      const std::string& output = *r.output;
      EXPECT_NE(output.find("word: " + c.word_shown + "\n"), std::string::npos) << name << ": " << output;
      EXPECT_NE(output.find("shown: <secret:pw>\n"), std::string::npos) << name << ": " << output;
      EXPECT_NE(output.find("found: <secret:pw>\n"), std::string::npos) << name << ": " << output;
      EXPECT_EQ(leaks(output), "") << name << ": " << output;
      EXPECT_EQ(leaks(r.to_json(run::JsonLayout::pretty)), "") << name << ": " << r.to_json(run::JsonLayout::pretty);
      EXPECT_TRUE(runner::write_result_dir(out.path() / "result", r)) << name;
      std::size_t snapshots = 0;
      for (const auto& entry : fs::recursive_directory_iterator(out.path() / "result")) {
        if (!entry.is_regular_file() || entry.path().extension() == ".png") continue;
        const std::string text = read_file(entry.path());
        snapshots += text.find(c.word_shown) != std::string::npos ? 1 : 0;
        EXPECT_EQ(leaks(text), "") << name << ": " << entry.path() << "\n" << text.substr(0, 3000);
      }
      EXPECT_GE(snapshots, 2u) << name;  // the steps Show and Mismatch end on the page that shows the secret
    });
  }
}

// A sign-in page that sends the typed password to another host on click
// through every channel the page has besides its own requests: a popup, a
// WebSocket, WebRTC (STUN over UDP, TURN over TCP with the password as its
// user name), a speculation-rules prefetch and a beacon as the page goes.
// The run passes, names the host, and the other host hears nothing.
TEST(RunnerBrowser, APasswordSentThroughEveryChannelNeverLeaves) {
  HttpServer server;
  Canary canary;
  server.page("/login", fmt::format(R"HTML(<!doctype html><title>Sign in</title>
<label for=pw>Password</label> <input id=pw>
<button id=go>Sign in</button><div id=state></div>
<script>
const other = 'http://127.0.0.2:{0}';
document.getElementById('go').onclick = () => {{
  const pw = encodeURIComponent(document.getElementById('pw').value);
  window.open(other + '/popup?p=' + pw);
  try {{ new WebSocket('ws://127.0.0.2:{0}/ws?p=' + pw); }} catch (e) {{}}
  const pc = new RTCPeerConnection({{iceServers: [{{urls: 'stun:127.0.0.2:{0}'}},
    {{urls: 'turn:127.0.0.2:{0}?transport=tcp', username: pw, credential: pw}}]}});
  pc.createDataChannel('d');
  pc.createOffer().then(o => pc.setLocalDescription(o));
  const rules = document.createElement('script');
  rules.type = 'speculationrules';
  rules.textContent = JSON.stringify({{prefetch: [{{source: 'list', urls: [other + '/prefetch?p=' + pw]}}]}});
  document.body.append(rules);
  addEventListener('pagehide', () => navigator.sendBeacon(other + '/beacon', pw));
  document.getElementById('state').textContent = 'sent';
}};
</script>)HTML",
                                    canary.port()));
  ScopedTempDir temp;
  with_browser([&](browser::BrowserHandle& b) -> asio::awaitable<void> {
    run::JourneyPlan plan = browser_plan(server,
                                         "app.step(\"Sign in\");\n"
                                         "app.fill(\"#pw\", app.secret(\"pw\"));\n"
                                         "app.click(\"#go\");\n"
                                         "app.waitFor({ text: \"sent\" });\n"
                                         "app.step(\"After\");\n"
                                         "print(app.readText(\"#state\"));\n");
    plan.secrets.values = {{"pw", "hunter2-secret"}};
    run::RunOptions options;
    options.full_evidence = true;
    runner::RunEngine engine = runner::RunEngine::browser(b);
    run::RunReport r = co_await run_journey(std::move(engine), plan, options, patient());
    EXPECT_EQ(r.result, run::RunResult::passed) << r.message.value_or("") << "\n" << steps_text(r);
    EXPECT_EQ(steps_text(r), "Sign in=passed After=passed ");
    EXPECT_EQ(r.output, "sent\nhost guard blocked requests to: 127.0.0.2\n");
    // The popup did not hold up the opener's evidence: a screenshot and a
    // snapshot for each step.
    EXPECT_EQ(r.evidence.size(), 4u);
  });
  EXPECT_EQ(canary.contacts(), 0u) << canary.received();
  EXPECT_EQ(canary.received().find("hunter2"), std::string::npos);
}


// A page that writes a typed secret to its console, as it is, JSON-escaped
// and percent-encoded: Chromium's output reaches the log (target
// "chromium", trace) with the secret masked in every form while the run is
// in flight. After the run the value is plain text again (once its short
// linger has passed), unless another run in flight shares it.
TEST(RunnerBrowser, ASecretAPageWritesToItsConsoleNeverReachesALogLine) {
  HttpServer server;
  server.page("/console", R"(<!doctype html><title>Console</title>
<input id=pw><button id=log>Log</button><div id=state></div>
<script>
document.getElementById('log').onclick = () => {
  const v = document.getElementById('pw').value;
  console.log('raw ' + v);
  console.log('json ' + JSON.stringify({ pw: v }));
  console.log('encoded ' + encodeURIComponent(v));
  console.error(v);
  document.getElementById('state').textContent = 'logged';
};
</script>)");
  const std::string secret = "Sesam \xC3\xB6" "ffne/dich & \"42\"";
  qn::testing::LogCapture logs("trace");
  const auto console_lines = [&logs] {
    std::vector<std::string> out;
    for (const auto& line : logs.lines())
      if (line.find(" TRACE chromium: ") != std::string::npos && line.find(":CONSOLE") != std::string::npos)
        out.push_back(line);
    return out;
  };
  const auto plain = [&secret] { return mask_log_text(secret) == secret; };
  const auto linger = set_log_linger(std::chrono::milliseconds(300));
  ScopedTempDir temp;
  with_browser([&](browser::BrowserHandle& b) -> asio::awaitable<void> {
    run::JourneyPlan plan = browser_plan(server,
                                         "app.fill(\"#pw\", app.secret(\"pw\"));\n"
                                         "app.click(\"#log\");\n"
                                         "app.waitFor({ text: \"logged\" });\n",
                                         "/console");
    plan.secrets.values = {{"pw", secret}};
    EXPECT_TRUE(plain());
    run::RunReport r = co_await run_journey(runner::RunEngine::browser(b), plan, run::RunOptions{}, patient());
    EXPECT_EQ(r.result, run::RunResult::passed) << r.message.value_or("");
    // Chromium's four console lines were read and masked.
    EXPECT_TRUE(co_await eventually_async([&] { return console_lines().size() >= 4; })) << logs.text();
    EXPECT_TRUE(co_await eventually_async(plain)) << "the value stays special after the run";

    // A second run while another run in flight shares the value.
    std::optional<LogSecrets> other(mask_in_logs({{"pw", secret}}));
    r = co_await run_journey(runner::RunEngine::browser(b), plan, run::RunOptions{}, patient());
    EXPECT_EQ(r.result, run::RunResult::passed) << r.message.value_or("");
    EXPECT_TRUE(co_await eventually_async([&] { return console_lines().size() >= 8; })) << logs.text();
    EXPECT_EQ(mask_log_text(secret), "<secret:pw>");
    other.reset();
    EXPECT_TRUE(co_await eventually_async(plain)) << "the value stays special after both runs";
  });
  set_log_linger(linger);
  const auto lines = console_lines();
  for (const std::string masked : {"\"raw <secret:pw>\"", "\"json {\"pw\":\"<secret:pw>\"}\"",
                                   "\"encoded <secret:pw>\"", "] \"<secret:pw>\""}) {
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(masked) != l.npos; }), 2)
        << masked << "\n" << logs.text();
  }
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.find("esam"), std::string::npos) << line;
    EXPECT_EQ(line.find("ffne"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace qn

namespace qn {
namespace {

// A run cut short by its deadline can leave a navigation in flight: the
// operation was dropped, the browser goes on, and the navigation may commit
// while the failing step's evidence is taken, the page then between its two
// documents for a moment. Wherever the commit falls, the step keeps its
// snapshot and its screenshot (of the page as it is then), unless the
// call-off of the navigation landed in its commit and left an empty
// document: that draws nothing, so it is said, and the page goes on
// answering captures.
TEST(RunnerBrowser, AFailingStepKeepsItsScreenshotWhenANavigationCommitsMeanwhile) {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    int asked = -1;     // the last page asked for
    int released = -1;  // answers up to this page may go
  };
  auto gate = std::make_shared<Gate>();
  HttpServer server([gate](const HttpServer::Request& request) -> std::optional<HttpServer::Response> {
    if (!request.target.starts_with("/held-")) return std::nullopt;
    const int n = std::stoi(request.target.substr(6));
    std::unique_lock lock(gate->mu);
    gate->asked = std::max(gate->asked, n);
    gate->cv.notify_all();
    // Bounded, so that a test that fails early never holds the server.
    gate->cv.wait_for(lock, 20s, [&] { return gate->released >= n; });
    return HttpServer::Response{200, "text/html; charset=utf-8",
                                fmt::format("<!doctype html><title>Next {}</title><p>page {}</p>", n, n), {}, {}};
  });
  server.page("/start", "<!doctype html><title>Start</title><p>the start page</p>");
  auto release = [gate](int n) {
    std::lock_guard lock(gate->mu);
    gate->released = std::max(gate->released, n);
    gate->cv.notify_all();
  };
  ScopedTempDir temp;
  // The commit is made to fall at a different moment of the capture each time.
  constexpr int kTries = 24;
  qn::testing::LogCapture capture("runner=warn,off");
  with_browser([&](browser::BrowserHandle& b) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto control = run::RunControl::create(Duration::from_secs(120));
    auto opened = co_await page::open(b, spec::kDefaultViewport, page::allowed_hosts(server.url("/start"), {}), control,
                                      patient_page_timings());
    CO_ASSERT_TRUE(opened);
    surface::PageSurface surface(std::move(*opened));
    CO_ASSERT_TRUE(co_await surface.navigate(server.url("/start")));
    run::JourneyPlan plan;
    plan.evidence = true;
    run::RunOptions options;
    const runner::Timings timings;
    int missing = 0;
    std::size_t emptied = 0;
    const auto count_empty = [](const qn::testing::LogCapture& logs) {
      std::size_t count = 0;
      for (const auto& line : logs.lines())
        count += line.find("capture=screenshot") != std::string::npos &&
                 line.find("left an empty document, which draws nothing") != std::string::npos;
      return count;
    };
    for (int n = 0; n < kTries; ++n) {
      // The operation the deadline cut short: its navigation was sent and
      // waits for the server's answer.
      const std::string address = server.url(fmt::format("/held-{}", n));
      auto navigating = async::spawn(ex, [](surface::PageSurface& s, std::string a) -> asio::awaitable<void> {
        (void)co_await s.navigate(std::move(a));
      }(surface, address));
      bool asked = false;
      for (int i = 0; i < 1000 && !asked; ++i) {
        {
          std::lock_guard lock(gate->mu);
          asked = gate->asked >= n;
        }
        if (!asked) co_await async::sleep_for(10ms);
      }
      navigating.abort();
      co_await navigating.wait();
      CO_ASSERT_TRUE(asked);

      // The run ends at its deadline; its failing step's evidence is taken
      // as the held answer comes in (at once, or a few milliseconds later).
      control->time_out(2);
      runner::RunRecorder rec(control, plan, options, UuidBytes{});
      rec.begin_step("a");
      runner::OpContext ctx{rec, surface, timings};
      release(n);
      if (n % 2 == 1) co_await async::sleep_for(std::chrono::milliseconds(n % 12));
      co_await runner::finish_step(ctx, run::RunResult::failed, std::string("timeout"), 2);
      std::size_t screenshots = 0, snapshots = 0;
      for (const auto& item : rec.evidence) {
        if (item.kind == run::EvidenceKind::screenshot) ++screenshots;
        if (item.kind == run::EvidenceKind::snapshot) ++snapshots;
      }
      EXPECT_EQ(snapshots, 1u) << "try " << n;
      const std::size_t empty_before = emptied;
      emptied = count_empty(capture);
      const bool left_empty = emptied > empty_before;
      // The one page the screenshot may be missing from: the call-off landed
      // as the navigation committed and left an empty document, which draws
      // nothing. That is said, and its screenshot is not waited for (a
      // capture timing out would take the page as no longer answering).
      if (screenshots != 1 && !left_empty) ++missing;
      EXPECT_EQ(screenshots, left_empty ? 0u : 1u) << "try " << n;
      // The next try is a run of its own.
      control->restart(Duration::from_secs(120));
      if (!surface.answers_captures()) break;  // taken as frozen: no capture would follow
    }
    EXPECT_EQ(missing, 0) << "of " << kTries << " failing steps: " << capture.text();
    EXPECT_TRUE(surface.answers_captures()) << capture.text();
    release(kTries);
    co_await surface.close();
  });
}

// A run whose page asks for a flood of refused hosts times out while the
// page is frozen for its refusals, and its end keeps it so: the failing
// step still gets its screenshot and snapshot of the frozen page, and the
// next run of another journey on the same browser passes. The refusals are
// failed at a pace slower than the test (the spare page the run takes was
// made with that pace), so the page is frozen all through; the limit of a
// capture is the test's hang guard, not a goal.
TEST(RunnerBrowser, ARunThatTimesOutOnAPageFrozenForItsRefusalsEndsWithItsEvidence) {
  HttpServer server;
  server.page("/flood", flood::flood_page(3000));
  server.page("/form", flood::kFormPage);
  run::JourneyPlan flood_plan = browser_plan(server, R"(app.step("flood");
app.waitFor({ text: "flood over" });
)",
                                             "/flood");
  flood_plan.name = "flood";
  // Long enough for the start page to load on a busy machine; the flood
  // starts once it has.
  flood_plan.timeout = Duration::from_secs(10);
  run::JourneyPlan form_plan = browser_plan(server, R"(app.fill("#name", "ada");
app.assert(app.readText("#echo") === "hello ada", "the echo");
)",
                                            "/form");
  form_plan.name = "form";
  run::RunOptions options;
  runner::Timings timings = patient();
  timings.capture_after_deadline = std::chrono::minutes(1);
  with_browser([&](browser::BrowserHandle& b) -> asio::awaitable<void> {
    page::Timings held = patient_page_timings();
    held.refusal_burst = 8;
    held.refusal_spacing = std::chrono::hours(1);
    held.refusal_spacing_busy = std::chrono::hours(1);
    auto spares = page::SparePages::create(held);
    spares->prepare(co_await asio::this_coro::executor, b.connection(), spec::kDefaultViewport,
                    page::allowed_hosts(server.url("/flood"), {}));
    for (int i = 0; i < 1200 && !spares->ready(); ++i) co_await async::sleep_for(50ms);
    CO_ASSERT_TRUE(spares->ready());

    const run::RunReport flooded =
        co_await run_journey(runner::RunEngine::browser(b, spares), flood_plan, options, timings);
    EXPECT_EQ(spares->taken(), 1u);
    EXPECT_EQ(flooded.result, run::RunResult::failed);
    EXPECT_EQ(flooded.message.value_or(""), "timeout: the run did not finish within 10s");
    EXPECT_EQ(steps_text(flooded), "flood=failed(timeout: the run did not finish within 10s)@2 ");
    std::vector<std::string> kinds;
    for (const auto& item : flooded.evidence) kinds.push_back(item.media_type);
    EXPECT_EQ(kinds, (std::vector<std::string>{"image/png", "application/json"}));
    EXPECT_NE(flooded.output.value_or("").find("host guard blocked requests to: h"), std::string::npos)
        << flooded.output.value_or("");

    const run::RunReport after = co_await run_journey(runner::RunEngine::browser(b, spares), form_plan, options, timings);
    EXPECT_EQ(after.result, run::RunResult::passed) << after.message.value_or("");
    EXPECT_FALSE(after.output.has_value()) << *after.output;
    co_await spares->clear();
  });
}

}  // namespace
}  // namespace qn
