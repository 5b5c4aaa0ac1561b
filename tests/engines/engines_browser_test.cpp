// The browser engine with real headless Chromium: journeys borrowing the one
// shared browser at once, each in a browser context of its own; a crashed
// browser replaced at the next borrow; the shutdown.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "engines/fakes.hpp"
#include "runner/runner.hpp"
#include "support/browser_test_support.hpp"
#include "support/http_server.hpp"

namespace qn::engines {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using async::testing::eventually;
using async::testing::run_main;
using namespace std::chrono_literals;

// The page shows what this browser context has stored from earlier visits,
// then stores a value and a cookie of its own.
constexpr std::string_view kPage = R"(<!doctype html><title>Store</title>
<p id=seen></p>
<script>
const seen = document.getElementById('seen');
seen.textContent = (localStorage.getItem('k') || 'none') + '|' + (document.cookie || 'none');
localStorage.setItem('k', 'v');
document.cookie = 'c=1; path=/';
seen.className = 'done';
</script>)";

// Everything under a folder, one path a line, for a failure's message.
std::string listing(const fs::path& folder) {
  std::string out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    out += it->path().string() + "\n";
  }
  return out;
}

// Profile folders of the agent's browsers (a killed Chromium may leave
// folders of its own beside them, removed with the test's folder).
std::size_t profiles(const qn::testing::ScopedTempDir& temp) { return qn::testing::profile_folders(temp.path()).size(); }

browser::LaunchOptions headless() {
  browser::LaunchOptions options;
  options.no_sandbox = true;  // tests run as root in CI
  // Not Chromium's account, where this computer has one: its profile folders
  // would lie outside the test's temporary folder.
  options.account.clear();
  return options;
}

// A loaded machine opens pages slowly: the runs here wait longer than the
// system's limit for a page to open.
runner::Timings patient() {
  runner::Timings t;
  t.page_open = std::chrono::seconds(90);
  return t;
}

run::JourneyPlan store_journey(const qn::testing::HttpServer& server) {
  run::JourneyPlan plan;
  plan.name = "store";
  plan.script = fmt::format(R"(app.step("Fresh");
app.waitFor("#seen.done");
const first = app.readText("#seen");
app.assert(first === "none|none", "a fresh context, saw " + first);
app.step("Again");
app.navigate("{}");
app.waitFor("#seen.done");
const second = app.readText("#seen");
app.assert(second === "v|c=1", "the run's own storage, saw " + second);
)",
                            server.url("/"));
  plan.script_hash = std::string(64, 'a');
  spec::Browser target;
  target.start_url = server.url("/");
  plan.target.target = target;
  // The run's limit only ends a run a fault left hanging: several browsers
  // at once on a busy machine run it many times slower than alone.
  plan.timeout = Duration::from_secs(600);
  plan.evidence = false;
  return plan;
}

// Options that let a run take the plan's whole limit, past the 60 s every
// caller's run is held to.
run::RunOptions patient_options() {
  run::RunOptions options;
  options.max_timeout = Duration::from_secs(600);
  return options;
}

asio::awaitable<run::RunReport> borrow_and_run(std::shared_ptr<Engines> engines, const run::JourneyPlan* plan,
                                               std::shared_ptr<std::vector<browser::BrowserHandle*>> seen,
                                               std::shared_ptr<std::mutex> seen_mutex) {
  auto browser = co_await engines->browser();
  if (!browser) co_return run::RunReport::error(*plan, "browser: " + browser.error().message);
  {
    std::lock_guard lock(*seen_mutex);
    seen->push_back(browser->get());
  }
  const run::RunOptions options = patient_options();
  co_return co_await runner::run(runner::RunEngine::browser(**browser), *plan, options, patient());
}

std::string failures(const run::RunReport& report) {
  std::string out = report.message.value_or("");
  for (const auto& step : report.steps) {
    if (step.error) out += " / " + step.name + ": " + *step.error;
  }
  return out;
}

TEST(EnginesBrowser, JourneysShareOneChromiumButNoStorage) {
  qn::testing::HttpServer server;
  server.page("/", std::string(kPage));
  qn::testing::ScopedTempDir temp;
  run_main([&]() -> asio::awaitable<void> {
    auto engines = Engines::create(headless(), 4, DesktopMode::off("none"), {});
    const run::JourneyPlan plan = store_journey(server);
    auto seen = std::make_shared<std::vector<browser::BrowserHandle*>>();
    auto seen_mutex = std::make_shared<std::mutex>();
    auto ex = co_await asio::this_coro::executor;
    std::vector<async::Task<run::RunReport>> runs;
    for (int i = 0; i < 4; ++i) runs.push_back(async::spawn(ex, borrow_and_run(engines, &plan, seen, seen_mutex)));
    for (auto& run : runs) {
      run::RunReport report = co_await run.join();
      EXPECT_EQ(report.result, run::RunResult::passed) << failures(report);
    }
    CO_ASSERT_TRUE(seen->size() == 4u);
    for (auto* b : *seen) EXPECT_EQ(b, seen->front());
    const auto health = engines->browser_health();
    EXPECT_TRUE(health.available);
    EXPECT_TRUE(health.version && !health.version->empty());
    EXPECT_EQ(health.concurrency, 4u);
    // Later journeys on the same browser still start with empty storage.
    run::RunReport later = co_await borrow_and_run(engines, &plan, seen, seen_mutex);
    EXPECT_EQ(later.result, run::RunResult::passed) << failures(later);
    EXPECT_EQ(seen->back(), seen->front());
    co_await engines->shutdown();
  });
}

TEST(EnginesBrowser, CrashedChromiumIsReplacedAtTheNextBorrow) {
  qn::testing::HttpServer server;
  server.page("/", std::string(kPage));
  qn::testing::ScopedTempDir temp;
  run_main([&]() -> asio::awaitable<void> {
    auto engines = Engines::create(headless(), 1, DesktopMode::off("none"), {});
    auto first = co_await engines->browser();
    CO_ASSERT_TRUE(first) << first.error().message;
    const auto pid = (*first)->process().pid();
    CO_ASSERT_TRUE(pid > 0);
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    EXPECT_TRUE(co_await eventually([&] { return !browser::is_alive(**first); }, 20000ms));
    // The facts say available until someone borrows again.
    EXPECT_TRUE(engines->browser_health().available);
    first->reset();
    auto second = co_await engines->browser();
    CO_ASSERT_TRUE(second) << second.error().message;
    EXPECT_NE((*second)->process().pid(), pid);
    EXPECT_GE(profiles(temp), 1u);
    EXPECT_TRUE(browser::is_alive(**second));
    EXPECT_TRUE(engines->browser_health().available);
    const run::JourneyPlan plan = store_journey(server);
    const run::RunOptions options = patient_options();
    run::RunReport report = co_await runner::run(runner::RunEngine::browser(**second), plan, options, patient());
    EXPECT_EQ(report.result, run::RunResult::passed) << failures(report);
    second->reset();
    co_await engines->shutdown();
  });
  // Both browsers' profile folders are gone with them.
  EXPECT_TRUE(qn::testing::eventually([&] { return profiles(temp) == 0; }, 20000ms)) << listing(temp.path());
}

TEST(EnginesBrowser, ShutdownEndsTheBrowserNobodyHolds) {
  qn::testing::ScopedTempDir temp;
  std::int64_t pid = -1;
  run_main([&temp, &pid]() -> asio::awaitable<void> {
    auto engines = Engines::create(headless(), 1, DesktopMode::off("none"), {});
    {
      auto browser = co_await engines->browser();
      CO_ASSERT_TRUE(browser) << browser.error().message;
      pid = (*browser)->process().pid();
      EXPECT_EQ(profiles(temp), 1u);  // the folder the check below sees go
    }
    co_await engines->shutdown();
    EXPECT_TRUE(co_await eventually([&] { return testing::process_gone(pid); }, 20000ms));
  });
  EXPECT_TRUE(qn::testing::eventually([&] { return profiles(temp) == 0; }, 20000ms)) << listing(temp.path());
}

}  // namespace
}  // namespace qn::engines
