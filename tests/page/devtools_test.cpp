// The page driver against a stand-in for Chromium's end of the DevTools pipes: the
// exact commands of the open, the event loop's answers, and the failure roads
// a real browser rarely takes (commands that fail, answers without members,
// a connection that ends mid-operation).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>

#include "support/browser_test_support.hpp"
#include "core/async/timeout.hpp"
#include "page/page.hpp"
#include "page/proxy.hpp"
#include "support/op_text.hpp"
#include "support/co_assert.hpp"
#include "support/devtools_peer.hpp"
#include "support/fake_devtools.hpp"

namespace qn {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace asio = boost::asio;
using testing::op_text;
using testing::run_on_runtime;
using testing::FakeDevTools;
using testing::with_connection;

const spec::Viewport kSmall{800, 600};

asio::awaitable<Result<page::Page, run::OpError>> open_fake(std::shared_ptr<browser::CdpConnection> c, std::shared_ptr<run::RunControl> rc,
                                               std::vector<std::string> hosts = {}) {
  co_return co_await page::open_on(std::move(c), kSmall, std::move(hosts), std::move(rc));
}

TEST(PageDevTools, OpenSendsTheCommandsInOrder) {
  FakeDevTools fake;
  with_connection(fake, [&](std::shared_ptr<browser::CdpConnection> c) -> asio::awaitable<void> {
    auto page = co_await open_fake(c, run::RunControl::create(Duration::from_secs(30)));
    EXPECT_TRUE(page.has_value());
    if (!page) co_return;
    EXPECT_EQ(page->session_id, "S1");
    EXPECT_EQ(page->browser_context_id, "C1");
    EXPECT_EQ(page->target_id, "T1");
    std::vector<std::string> lines;
    for (auto& cmd : fake.commands()) {
      cmd.erase("id");
      lines.push_back(cmd.dump());
    }
    // The context is made with the page's guard proxy, on loopback.
    const std::string proxy = page->proxy ? page->proxy->server() : std::string("none");
    EXPECT_EQ(proxy.rfind("socks5://127.0.0.1:", 0), 0u) << proxy;
    const std::vector<std::string> expected{
        R"({"method":"Target.createBrowserContext","params":{"disposeOnDetach":true,"proxyBypassList":"<-loopback>","proxyServer":")" +
            proxy + R"("}})",
        R"({"method":"Browser.setDownloadBehavior","params":{"behavior":"deny","browserContextId":"C1"}})",
        R"({"method":"Target.createTarget","params":{"browserContextId":"C1","height":600,"url":"about:blank","width":800}})",
        R"({"method":"Target.attachToTarget","params":{"flatten":true,"targetId":"T1"}})",
        R"({"method":"Page.enable","params":{},"sessionId":"S1"})",
        R"({"method":"Page.setLifecycleEventsEnabled","params":{"enabled":true},"sessionId":"S1"})",
        R"({"method":"DOM.enable","params":{},"sessionId":"S1"})",
        R"({"method":"Accessibility.enable","params":{},"sessionId":"S1"})",
        R"({"method":"Emulation.setDeviceMetricsOverride","params":{"deviceScaleFactor":1,"height":600,"mobile":false,"width":800},"sessionId":"S1"})",
        R"({"method":"Fetch.enable","params":{"patterns":[{"requestStage":"Request","urlPattern":"*"}]},"sessionId":"S1"})",
        R"({"method":"Target.setAutoAttach","params":{"autoAttach":true,"flatten":true,"waitForDebuggerOnStart":true},"sessionId":"S1"})",
        R"({"method":"Preload.enable","params":{},"sessionId":"S1"})",
    };
    EXPECT_EQ(lines, expected);
  });
}

TEST(PageDevTools, MissingIdsReadAsEmpty) {
  FakeDevTools fake;
  fake.answer("Target.createBrowserContext", FakeDevTools::Answer::with(json::object()));
  fake.answer("Target.createTarget", FakeDevTools::Answer::with(json{{"targetId", 7}}));
  with_connection(fake, [&](std::shared_ptr<browser::CdpConnection> c) -> asio::awaitable<void> {
    auto page = co_await open_fake(c, run::RunControl::create(Duration::from_secs(30)));
    EXPECT_TRUE(page.has_value());
    auto create = fake.commands("Target.createTarget");
    EXPECT_EQ(create.at(0)["params"]["browserContextId"], "");
    EXPECT_EQ(fake.commands("Target.attachToTarget").at(0)["params"]["targetId"], "");
  });
}

// A failed open leaves nothing behind: the route is removed and the target
// and context it made are disposed of.
TEST(PageDevTools, FailedOpenDisposesOfWhatItMade) {
  struct Row {
    const char* failing;
    const char* text;
    bool target_made;
  };
  const Row rows[] = {
      {"Browser.setDownloadBehavior", "error: browser: Browser.setDownloadBehavior: boom", true},
      {"Target.createTarget", "error: browser: Target.createTarget: boom", false},
      {"Target.attachToTarget", "error: browser: Target.attachToTarget: boom", true},
      {"Emulation.setDeviceMetricsOverride", "error: browser: Emulation.setDeviceMetricsOverride: boom", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.failing);
    FakeDevTools fake;
    fake.answer(row.failing, FakeDevTools::Answer::fail("boom"));
    with_connection(fake, [&](std::shared_ptr<browser::CdpConnection> c) -> asio::awaitable<void> {
      auto page = co_await open_fake(c, run::RunControl::create(Duration::from_secs(30)));
      EXPECT_FALSE(page.has_value());
      if (page) co_return;
      EXPECT_EQ(op_text(page.error()), row.text);
      EXPECT_TRUE(fake.wait_for("Target.disposeBrowserContext"));
      EXPECT_EQ(fake.commands("Target.disposeBrowserContext").at(0)["params"], json::parse(R"({"browserContextId":"C1"})"));
      EXPECT_EQ(fake.commands("Target.closeTarget").size(), row.target_made ? 1u : 0u);
      EXPECT_EQ(browser::cdp::stats(*c).routes, 0u);
    });
  }
}

// The commands that need no earlier answer go out together: an answer that
// never comes does not hold back the commands after it (the open then ends
// at its limit), and the speculative-load reports are the only optional step.
TEST(PageDevTools, OpenSendsCommandsTogetherAndChecksEachAnswer) {
  struct Row {
    const char* method;
    FakeDevTools::Answer answer;
    const char* still_sent;  // a later command that arrives all the same
    const char* outcome;
  };
  const Row rows[] = {
      {"Browser.setDownloadBehavior", FakeDevTools::Answer::never(), "Target.createTarget",
       "error: browser: opening a page timed out"},
      {"Page.enable", FakeDevTools::Answer::never(), "Preload.enable", "error: browser: opening a page timed out"},
      {"Page.enable", FakeDevTools::Answer::fail("boom"), "Preload.enable", "error: browser: Page.enable: boom"},
      {"Fetch.enable", FakeDevTools::Answer::fail("boom"), "Preload.enable", "error: browser: Fetch.enable: boom"},
      {"Preload.enable", FakeDevTools::Answer::fail("'Preload.enable' wasn't found"), "Preload.enable", "ok"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method);
    FakeDevTools fake;
    fake.answer(row.method, row.answer);
    with_connection(fake, [&](std::shared_ptr<browser::CdpConnection> c) -> asio::awaitable<void> {
      page::Timings timings;
      timings.open_limit = 1s;
      timings.dispose_limit = 300ms;
      auto page = co_await page::open_on(c, kSmall, std::vector<std::string>(),
                                         run::RunControl::create(Duration::from_secs(30)), timings);
      EXPECT_EQ(page ? std::string("ok") : op_text(page.error()), row.outcome);
      EXPECT_EQ(fake.commands(row.still_sent).size(), 1u);
      if (page) co_await page::close(*page);
    });
  }
}

// The lifecycle events of about:blank that arrive while the page is prepared
// (here just before the last answer) are handled before the page is handed
// over: a navigation that starts right after the open never takes them for
// its own load.
TEST(PageDevTools, OpenHandlesThePreparationsEventsBeforeHandingOver) {
  FakeDevTools fake;
  FakeDevTools::Answer lifecycle;
  // Events of another frame first, so that the loop is still busy when the
  // answers are in.
  for (int i = 0; i < 3000; ++i)
    lifecycle.events_before.push_back(
        json{{"method", "Page.lifecycleEvent"}, {"params", {{"frameId", "F2"}, {"name", "load"}}}});
  for (const char* name : {"init", "DOMContentLoaded", "load"})
    lifecycle.events_before.push_back(
        json{{"method", "Page.lifecycleEvent"}, {"params", {{"frameId", "T1"}, {"name", name}}}});
  fake.answer("Preload.enable", lifecycle);
  with_connection(fake, [&](std::shared_ptr<browser::CdpConnection> c) -> asio::awaitable<void> {
    auto page = co_await open_fake(c, run::RunControl::create(Duration::from_secs(30)));
    EXPECT_TRUE(page.has_value());
    if (!page) co_return;
    EXPECT_EQ(page->state->load_signal.get(), 1u);
    EXPECT_FALSE(page->state->loading.load());
  });
}

TEST(PageDevTools, OpenOnAClosedConnectionFailsAtOnce) {
  FakeDevTools fake;
  with_connection(fake, [&](std::shared_ptr<browser::CdpConnection> c) -> asio::awaitable<void> {
    browser::cdp::shutdown(*c);
    for (int i = 0; i < 200 && !browser::cdp::is_closed(*c); ++i) co_await async::sleep_for(10ms);
    auto page = co_await open_fake(c, run::RunControl::create(Duration::from_secs(30)));
    EXPECT_FALSE(page.has_value());
    if (!page) {
      EXPECT_EQ(op_text(page.error()), "error: browser: browser connection closed");
    }
    EXPECT_EQ(browser::cdp::stats(*c).routes, 0u);
  });
}

// A browser that never answers: the open gives up at its limit, and the
// context created meanwhile is still disposed of once its id is known.
TEST(PageDevTools, AnOpenThatTimesOutStillDisposesOfItsContext) {
  FakeDevTools fake;
  fake.answer("Target.createTarget", FakeDevTools::Answer::never());
  with_connection(fake, [&](std::shared_ptr<browser::CdpConnection> c) -> asio::awaitable<void> {
    page::Timings timings;
    timings.open_limit = 200ms;
    timings.dispose_limit = 300ms;
    auto page = co_await page::open_on(c, kSmall, std::vector<std::string>(),
                                       run::RunControl::create(Duration::from_secs(30)), timings);
    EXPECT_FALSE(page.has_value());
    if (!page) {
      EXPECT_EQ(op_text(page.error()), "error: browser: opening a page timed out");
    }
    // The target's answer never comes; once the last-resort bound ends the
    // task, the context is disposed of.
    EXPECT_TRUE(fake.wait_for("Target.disposeBrowserContext", 1, 15s));
  });
}

// The event loop: paused requests, load state, dialogs, crashes, children.
TEST(PageDevTools, EventLoopAnswersEveryPausedRequest) {
  FakeDevTools fake;
  with_connection(fake, [&](std::shared_ptr<browser::CdpConnection> c) -> asio::awaitable<void> {
    auto rc = run::RunControl::create(Duration::from_secs(30));
    std::vector<std::string> hosts{"example.com", "*.cdn.example"};
    auto page = co_await open_fake(c, rc, hosts);
    EXPECT_TRUE(page.has_value());
    if (!page) co_return;
    auto paused = [&](json id, std::string url, std::string type, std::string frame, std::string session) {
      fake.event("Fetch.requestPaused",
                 json{{"requestId", id}, {"request", {{"url", url}}}, {"resourceType", type}, {"frameId", frame}},
                 session);
    };
    paused("r1", "https://example.com/", "Document", "T1", "S1");
    paused("r2", "https://img.cdn.example/a.png", "Image", "T1", "S1");
    paused("r3", "https://evil.example/x.png", "Image", "T1", "S1");
    paused("r4", "https://evil.example/y.png", "Image", "T1", "S1");
    paused(5, "data:text/plain,hi", "Other", "T1", "S1");
    paused("r6", "https://10.0.0.1/", "Document", "CHILDFRAME", "S1");  // another frame's document
    paused("r7", "https://evil.example/", "Document", "T1", "S1");      // the main frame's
    paused("r8", "https://other.example/", "Document", "T1", "S1");     // a second one
    fake.event("Fetch.requestPaused", json{{"request", {{"url", 3}}}}, "S1");  // no id, no URL
    EXPECT_TRUE(fake.wait_for("Fetch.continueRequest", 3));
    EXPECT_TRUE(fake.wait_for("Fetch.failRequest", 6));
    std::map<std::string, std::string> answers;
    for (auto& cmd : fake.commands()) {
      if (cmd["method"] == "Fetch.continueRequest" || cmd["method"] == "Fetch.failRequest") {
        EXPECT_EQ(cmd["sessionId"], "S1");
        const std::string id = cmd["params"]["requestId"].dump();
        answers[id] = cmd["method"];
        if (cmd["method"] == "Fetch.failRequest") {
          // A navigation of the main frame is called off, so the page keeps
          // its document; any other refused request is blocked.
          const bool main_navigation = id == "\"r7\"" || id == "\"r8\"";
          EXPECT_EQ(cmd["params"]["errorReason"], main_navigation ? "Aborted" : "BlockedByClient") << id;
        }
      }
    }
    const std::map<std::string, std::string> expected{
        {"\"r1\"", "Fetch.continueRequest"}, {"\"r2\"", "Fetch.continueRequest"}, {"\"r3\"", "Fetch.failRequest"},
        {"\"r4\"", "Fetch.failRequest"},     {"5", "Fetch.continueRequest"},      {"\"r6\"", "Fetch.failRequest"},
        {"\"r7\"", "Fetch.failRequest"},     {"\"r8\"", "Fetch.failRequest"},     {"null", "Fetch.failRequest"},
    };
    EXPECT_EQ(answers, expected);
    EXPECT_EQ(rc->blocked_hosts(), (std::vector<std::string>{"evil.example", "10.0.0.1", ""}));
    auto failure = rc->failure();
    EXPECT_TRUE(failure.has_value());
    if (failure) {
      EXPECT_EQ(failure->message, "host guard: navigation to evil.example is outside allowHosts (https://evil.example/)");
      EXPECT_EQ(failure->result, run::RunResult::error);
    }
  });
}

// A page's refused requests are failed a burst at once and then one per
// spacing, so that a page asking for thousands of refused hosts cannot fill
// the browser's shared work; its allowed requests and main-frame
// navigations are answered at once all the same. While a burst's worth
// waits, the page is frozen, and it is thawed once they are failed. While
// a command of another page waits for the browser's answer, the pace is the
// busy one; the page's own failures waiting for theirs do not slow it.
TEST(PageDevTools, RefusedRequestsAreFailedAtAPace) {
  struct Case {
    const char* what;
    std::size_t burst;
    std::chrono::microseconds spacing;
    std::chrono::microseconds busy_spacing;
    bool other_waits;         // another page's command waits for its answer meanwhile
    bool failures_unanswered; // the browser never answers the failures
    std::size_t failed_soon;  // blocked requests failed at once, of 8
    bool frozen;              // the page was frozen (and thawed when all are failed)
  };
  using std::chrono::microseconds;
  const microseconds hour = std::chrono::hours(1);
  const std::vector<Case> cases{
      {"a burst, then a pace longer than the test", 3, hour, hour, false, false, 3, true},
      {"no pace", 1, microseconds(0), microseconds(0), false, false, 8, false},
      {"a short pace lets all through in time", 2, std::chrono::milliseconds(200), microseconds(0), false, false, 8,
       true},
      {"another page's command waits: a burst, then the busy pace", 3, microseconds(1), hour, true, false, 3, true},
      {"the page's own failures wait: the steady pace", 2, std::chrono::milliseconds(200), hour, false, true, 8,
       true},
  };
  for (const auto& c : cases) {
    FakeDevTools fake;
    if (c.other_waits) fake.answer("Runtime.evaluate", FakeDevTools::Answer::never(), "S2");
    if (c.failures_unanswered) fake.answer("Fetch.failRequest", FakeDevTools::Answer::never());
    with_connection(fake, [&](std::shared_ptr<browser::CdpConnection> conn) -> asio::awaitable<void> {
      auto rc = run::RunControl::create(Duration::from_secs(30));
      page::Timings timings;
      timings.refusal_burst = c.burst;
      timings.refusal_spacing = c.spacing;
      timings.refusal_spacing_busy = c.busy_spacing;
      const std::vector<std::string> hosts{"example.com"};
      auto page = co_await page::open_on(conn, kSmall, hosts, rc, timings);
      EXPECT_TRUE(page.has_value()) << c.what;
      if (!page) co_return;
      if (c.other_waits) {
        // Another page's command, which the browser keeps waiting until the
        // connection ends.
        auto ex = co_await asio::this_coro::executor;
        // (The connection is a parameter, kept in the coroutine's frame.)
        auto waiting = [](std::shared_ptr<browser::CdpConnection> c) -> asio::awaitable<void> {
          (void)co_await browser::cdp::send_command(*c, "Runtime.evaluate", json::object(), std::string("S2"));
        };
        async::spawn(ex, waiting(conn)).detach();
        EXPECT_TRUE(fake.wait_for("Runtime.evaluate")) << c.what;
      }
      auto paused = [&](std::string id, std::string url, std::string type) {
        fake.event("Fetch.requestPaused",
                   json{{"requestId", id}, {"request", {{"url", url}}}, {"resourceType", type}, {"frameId", "T1"}},
                   "S1");
      };
      for (int i = 0; i < 8; ++i) paused(fmt::format("b{}", i), fmt::format("https://h{}.evil.example/", i), "Image");
      paused("ok", "https://example.com/a.png", "Image");
      paused("nav", "https://evil.example/", "Document");
      EXPECT_TRUE(fake.wait_for("Fetch.continueRequest", 1)) << c.what;
      // The blocked ones due now and the main frame's navigation.
      EXPECT_TRUE(fake.wait_for("Fetch.failRequest", c.failed_soon + 1)) << c.what;
      // No more while the pace holds them (a broken pace sends them at once).
      if (c.failed_soon < 8) {
        EXPECT_FALSE(fake.wait_for("Fetch.failRequest", c.failed_soon + 2, 1s)) << c.what;
      }
      std::size_t blocked = 0, aborted = 0;
      for (auto& cmd : fake.commands("Fetch.failRequest")) {
        const bool nav = cmd["params"]["requestId"] == "nav";
        EXPECT_EQ(cmd["params"]["errorReason"], nav ? "Aborted" : "BlockedByClient") << c.what;
        (nav ? aborted : blocked) += 1;
      }
      EXPECT_EQ(blocked, c.failed_soon) << c.what;
      EXPECT_EQ(aborted, 1u) << c.what;
      // Every refused host is recorded at once, whenever its failure goes.
      EXPECT_EQ(rc->blocked_hosts().size(), 8u) << c.what;
      // Frozen on the page's session while a burst's worth waits; thawed
      // when they are failed (the pace of the first case never gets there,
      // so it stays frozen).
      if (c.frozen && c.failed_soon == 8) {
        std::function<bool()> thawed = [&] {
          const auto sent = fake.commands("Page.setWebLifecycleState");
          return !sent.empty() && sent.back()["params"]["state"] == "active";
        };
        const bool thawed_in_time = co_await testing::eventually_async(std::move(thawed), 10s);
        EXPECT_TRUE(thawed_in_time) << c.what;
      }
      std::vector<std::string> states;
      for (auto& cmd : fake.commands("Page.setWebLifecycleState")) {
        EXPECT_EQ(cmd["sessionId"], "S1") << c.what;
        states.push_back(cmd["params"]["state"]);
      }
      if (!c.frozen) {
        EXPECT_TRUE(states.empty()) << c.what;
      } else {
        // Frozen and thawed in turns (the drain may catch up between two
        // requests), ending frozen while refusals wait and thawed once all
        // are failed.
        EXPECT_FALSE(states.empty()) << c.what;
        for (std::size_t i = 0; i < states.size(); ++i) {
          EXPECT_EQ(states[i], i % 2 == 0 ? "frozen" : "active") << c.what << " " << i;
        }
        EXPECT_EQ(states.size() % 2, c.failed_soon < 8 ? 1u : 0u) << c.what;
      }
      co_await page::close(*page);
    });
  }
}

// Once its run is over, a page frozen because its refusals pile up, now or
// earlier in the run, is stopped where it stands (its scripts no longer
// run) and then thawed for good, so that the evidence and the close that
// end the run find a page that answers and asks for nothing more; one whose
// refusals pile up after the end is stopped rather than frozen; any other
// page is left as it is.
// Its state says when the browser has been told. A run not over: frozen,
// then thawed once its refusals are failed.
TEST(PageDevTools, AtTheEndOfItsRunAPageFrozenForItsRefusalsIsStoppedAndThawed) {
  enum class End { never, before_the_refusals, after_the_freeze, after_the_thaw };
  struct Case {
    const char* what;
    End end;
    int refused;                      // of which 3 are failed at once
    std::vector<std::string> sent;    // the page's stop and lifecycle states, in order
    // The others are failed one an hour, slower than the test: the page is
    // still frozen when its run ends, however busy the machine.
    bool held = false;
  };
  const std::vector<Case> cases{
      {"a run not over: frozen, then thawed once all are failed", End::never, 10, {"frozen", "active"}},
      {"frozen, then the run ends: stopped, then thawed", End::after_the_freeze, 10, {"frozen", "stopped", "active"},
       true},
      {"frozen and thawed, then the run ends: stopped", End::after_the_thaw, 10, {"frozen", "active", "stopped"}},
      {"the run ends, then the refusals pile up: stopped, never frozen", End::before_the_refusals, 10, {"stopped"}},
      {"the run ends with a few refusals: left as it is", End::before_the_refusals, 2, {}},
  };
  for (const auto& c : cases) {
    FakeDevTools fake;
    with_connection(fake, [&](std::shared_ptr<browser::CdpConnection> conn) -> asio::awaitable<void> {
      auto rc = run::RunControl::create(Duration::from_secs(30));
      page::Timings timings;
      timings.refusal_burst = 3;
      timings.refusal_spacing = c.held ? std::chrono::milliseconds(std::chrono::hours(1)) : 50ms;
      timings.refusal_spacing_busy = timings.refusal_spacing;
      const std::vector<std::string> hosts{"example.com"};
      auto page = co_await page::open_on(conn, kSmall, hosts, rc, timings);
      EXPECT_TRUE(page.has_value()) << c.what;
      if (!page) co_return;
      auto at_rest = page->state->at_rest.subscribe();
      const auto end = [&] {
        rc->time_out(std::nullopt);
        page::end_run(*page);
      };
      if (c.end == End::before_the_refusals) {
        end();
        EXPECT_TRUE(co_await page::events_handled(*page, 10s)) << c.what;
      }
      for (int i = 0; i < c.refused; ++i) {
        fake.refused_image(i);
      }
      // The state the page was last told, once every refusal has come.
      const auto comes_to = [&](std::string state) -> asio::awaitable<bool> {
        std::function<bool()> there = [&, state] {
          const auto states = fake.page_states();
          return rc->blocked_hosts().size() == static_cast<std::size_t>(c.refused) && !states.empty() &&
                 states.back() == state;
        };
        co_return co_await testing::eventually_async(std::move(there), 10s);
      };
      if (c.end == End::after_the_freeze) {
        EXPECT_TRUE(co_await comes_to("frozen")) << c.what;
        end();
      }
      // Every refusal is failed (a thaw goes as the last one is taken), or
      // the burst of a held page, and the end has been told.
      EXPECT_TRUE(fake.wait_for("Fetch.failRequest", static_cast<std::size_t>(c.held ? 3 : c.refused))) << c.what;
      if (c.end == End::after_the_thaw || c.end == End::never) {
        EXPECT_TRUE(co_await comes_to("active")) << c.what;
      }
      if (c.end == End::after_the_thaw) end();
      if (c.end != End::never) {
        auto rest = co_await async::with_timeout(10s, at_rest.wait_until([](bool r) { return r; }));
        EXPECT_TRUE(rest && *rest) << c.what;
      }
      // Whatever else would be sent is sent by now.
      co_await async::sleep_for(300ms);
      for (auto& cmd : fake.commands()) {
        if (cmd["method"] == "Emulation.setScriptExecutionDisabled") {
          EXPECT_EQ(cmd["sessionId"], "S1") << c.what;
          EXPECT_EQ(cmd["params"], (json{{"value", true}})) << c.what;
        } else if (cmd["method"] == "Page.setWebLifecycleState") {
          EXPECT_EQ(cmd["sessionId"], "S1") << c.what;
        }
      }
      EXPECT_EQ(fake.page_states(c.sent.size()), c.sent) << c.what;
      co_await page::close(*page);
    });
  }
}

// Closing a page drops the refusals still waiting for their failure: the
// close cancels their requests, and no failure is sent for them after it.
TEST(PageDevTools, TheCloseOfAPageDropsTheRefusalsStillWaiting) {
  FakeDevTools fake;
  with_connection(fake, [&](std::shared_ptr<browser::CdpConnection> conn) -> asio::awaitable<void> {
    auto rc = run::RunControl::create(Duration::from_secs(30));
    page::Timings timings;
    timings.refusal_burst = 3;
    // Slow enough that refusals still wait at the close, fast enough that
    // one failed after it would be seen.
    timings.refusal_spacing = std::chrono::milliseconds(200);
    timings.refusal_spacing_busy = std::chrono::milliseconds(200);
    const std::vector<std::string> hosts{"example.com"};
    auto page = co_await page::open_on(conn, kSmall, hosts, rc, timings);
    EXPECT_TRUE(page.has_value());
    if (!page) co_return;
    constexpr std::size_t kRefused = 40;
    for (std::size_t i = 0; i < kRefused; ++i) {
      fake.refused_image(i);
    }
    EXPECT_TRUE(fake.wait_for("Fetch.failRequest", 3));
    // Every refusal has come to the page's queue.
    std::function<bool()> all_came = [&] { return rc->blocked_hosts().size() == kRefused; };
    EXPECT_TRUE(co_await testing::eventually_async(std::move(all_came), 10s));
    co_await page::close(*page);
    const std::size_t at_close = fake.commands("Fetch.failRequest").size();
    CO_ASSERT_TRUE(at_close < kRefused);  // refusals wait at the close, or the test shows nothing
    co_await async::sleep_for(1500ms);
    // (One whose token was taken as the close came may still go.)
    EXPECT_LE(fake.commands("Fetch.failRequest").size(), at_close + 1);
  });
}

TEST(PageDevTools, EventLoopKeepsTheLoadStateAndAcceptsDialogs) {
  FakeDevTools fake;
  with_connection(fake, [&](std::shared_ptr<browser::CdpConnection> c) -> asio::awaitable<void> {
    auto rc = run::RunControl::create(Duration::from_secs(30));
    auto page = co_await open_fake(c, rc);
    EXPECT_TRUE(page.has_value());
    if (!page) co_return;
    auto& state = *page->state;
    auto seen = state.load_signal.subscribe();
    auto lifecycle = [&](std::string name, std::string frame) {
      fake.event("Page.lifecycleEvent", json{{"frameId", frame}, {"name", name}}, "S1");
    };
    lifecycle("init", "OTHER");
    lifecycle("init", "T1");
    auto changed = [&]() -> asio::awaitable<bool> {
      auto r = co_await async::with_timeout(10s, seen.changed());
      co_return r && *r;
    };
    // Events are handled in order; a bump after them tells they were seen.
    fake.event("Page.loadEventFired", json::object(), "S1");
    EXPECT_TRUE(co_await changed());
    EXPECT_TRUE(state.loading.load());
    lifecycle("DOMContentLoaded", "T1");
    lifecycle("load", "OTHER");
    lifecycle("load", "T1");
    EXPECT_TRUE(co_await changed());
    EXPECT_FALSE(state.loading.load());
    EXPECT_EQ(state.load_signal.get(), 2u);
    fake.event("Page.frameStartedLoading", json{{"frameId", "T1"}}, "S1");
    fake.event("Page.loadEventFired", json::object(), "S1");
    EXPECT_TRUE(co_await changed());
    EXPECT_TRUE(state.loading.load());
    fake.event("Page.frameStoppedLoading", json{{"frameId", "OTHER"}}, "S1");
    fake.event("Page.frameStoppedLoading", json{{"frameId", "T1"}}, "S1");
    fake.event("Page.loadEventFired", json::object(), "S1");
    EXPECT_TRUE(co_await changed());
    EXPECT_FALSE(state.loading.load());

    fake.event("Page.javascriptDialogOpening", json{{"message", "hi"}}, "S1");
    EXPECT_TRUE(fake.wait_for("Page.handleJavaScriptDialog"));
    auto accept = fake.commands("Page.handleJavaScriptDialog").at(0);
    EXPECT_EQ(accept["params"], json::parse(R"({"accept":true})"));
    EXPECT_EQ(accept["sessionId"], "S1");

    // A crash of an attached child marks the page and fails the run.
    fake.event("Target.attachedToTarget",
               json{{"sessionId", "K1"}, {"targetInfo", {{"targetId", "KT"}, {"type", "iframe"}, {"url", "https://x/"}}}},
               "S1");
    EXPECT_TRUE(fake.wait_for("Runtime.runIfWaitingForDebugger"));
    fake.event("Inspector.targetCrashed", json::object(), "K1");
    fake.event("Page.loadEventFired", json::object(), "S1");
    EXPECT_TRUE(co_await changed());
    EXPECT_TRUE(state.crashed.load());
    EXPECT_TRUE(rc->failure().has_value());
    if (rc->failure()) {
      EXPECT_EQ(rc->failure()->message, "the page crashed");
    }
  });
}

// Each method the event loop follows reaches its own handler, and a method
// it does not follow changes nothing (not even through a handler whose name
// sorts next to it).
TEST(PageDevTools, EventLoopRoutesEachMethodToItsHandler) {
  struct Case {
    const char* name = "";
    std::string method = {};
    json params = json::object();
    std::string session = "S1";  // empty: an event of the browser, on no session
    bool unloaded_before = false;  // the page was unloaded under the guard first
    bool crashed = false;
    std::vector<std::string> blocked = {};
    bool detached = false;
    bool left = false;
    std::optional<std::string> command = std::nullopt;  // a command the loop sends in answer
  };
  const json popup = json{{"targetInfos", json::array({json{{"browserContextId", "C1"}, {"type", "page"},
                                                            {"targetId", "P2"}}})}};
  const std::vector<Case> cases = {
      {.name = "the page's crash", .method = "Target.targetCrashed", .crashed = true},
      {.name = "the inspector's crash", .method = "Inspector.targetCrashed", .crashed = true},
      {.name = "speculative loads",
       .method = "Preload.preloadingAttemptSourcesUpdated",
       .params = json{{"preloadingAttemptSources",
                       json::array({json{{"key", {{"url", "https://evil.example/p"}}}},
                                    json{{"key", {{"url", "https://example.com/q"}}}}})}},
       .blocked = {"evil.example"}},
      {.name = "a window opened",
       .method = "Page.windowOpen",
       .params = json{{"url", "https://evil.example/w"}},
       .blocked = {"evil.example"},
       .command = "Target.closeTarget"},
      {.name = "the page's session ended",
       .method = "Target.detachedFromTarget",
       .params = json{{"sessionId", "S1"}},
       .session = "",
       .detached = true},
      {.name = "a child's session ended", .method = "Target.detachedFromTarget", .params = json{{"sessionId", "K9"}}},
      {.name = "an unloaded page shows about:blank",
       .method = "Page.frameNavigated",
       .params = json{{"frame", {{"id", "T1"}, {"url", "about:blank"}}}},
       .unloaded_before = true,
       .left = true},
      {.name = "a page not unloaded shows about:blank",
       .method = "Page.frameNavigated",
       .params = json{{"frame", {{"id", "T1"}, {"url", "about:blank"}}}}},
      {.name = "a method the loop does not follow", .method = "Page.frameResized", .params = json{{"frameId", "T1"}}},
      {.name = "a method past every route", .method = "Tracing.dataCollected", .params = json{{"frameId", "T1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDevTools fake;
    fake.answer("Target.getTargets", FakeDevTools::Answer::with(popup));
    with_connection(fake, [&](std::shared_ptr<browser::CdpConnection> conn) -> asio::awaitable<void> {
      auto rc = run::RunControl::create(Duration::from_secs(30));
      std::vector<std::string> hosts{"example.com"};
      auto page = co_await open_fake(conn, rc, hosts);
      EXPECT_TRUE(page.has_value());
      if (!page) co_return;
      auto& state = *page->state;
      state.unloaded.store(c.unloaded_before);
      const bool loading = state.loading.load();
      const std::uint64_t loads = state.load_signal.get();
      auto seen = state.load_signal.subscribe();
      if (c.session.empty()) {
        fake.peer()->send_text(json{{"method", c.method}, {"params", c.params}}.dump());
      } else {
        fake.event(c.method, c.params, c.session);
      }
      // Events are handled in order, each to its end: the second load after
      // the case's event tells that it and the first load were handled.
      fake.event("Page.loadEventFired", json::object(), "S1");
      fake.event("Page.loadEventFired", json::object(), "S1");
      auto handled =
          co_await async::with_timeout(10s, seen.wait_until([&](std::uint64_t n) { return n >= loads + 2; }));
      EXPECT_TRUE(handled && *handled) << c.name;
      EXPECT_EQ(state.crashed.load(), c.crashed) << c.name;
      EXPECT_EQ(rc->failure().has_value(), c.crashed) << c.name;
      if (c.crashed && rc->failure()) {
        EXPECT_EQ(rc->failure()->message, "the page crashed");
      }
      EXPECT_EQ(rc->blocked_hosts(), c.blocked) << c.name;
      EXPECT_EQ(state.detached.get(), c.detached) << c.name;
      EXPECT_EQ(state.left.get(), c.left) << c.name;
      EXPECT_EQ(state.loading.load(), loading) << c.name;
      if (c.command) {
        EXPECT_TRUE(fake.wait_for(*c.command)) << c.name;
        auto sent = fake.commands(*c.command);
        if (!sent.empty()) {
          EXPECT_EQ(sent.at(0)["params"]["targetId"], "P2");
        }
      }
    });
  }
}

// A child that cannot be intercepted is never resumed: it is closed and its
// host recorded; a dedicated worker, intercepted at its frame, runs on.
TEST(PageDevTools, ChildrenWithoutInterceptionAreClosedNotResumed) {
  FakeDevTools fake;
  fake.answer("Fetch.enable", FakeDevTools::Answer::fail("'Fetch.enable' wasn't found"), "K1");
  fake.answer("Fetch.enable", FakeDevTools::Answer::fail("'Fetch.enable' wasn't found"), "W1");
  with_connection(fake, [&](std::shared_ptr<browser::CdpConnection> c) -> asio::awaitable<void> {
    auto rc = run::RunControl::create(Duration::from_secs(30));
    auto page = co_await open_fake(c, rc);
    EXPECT_TRUE(page.has_value());
    if (!page) co_return;
    fake.event("Target.attachedToTarget",
               json{{"sessionId", "K1"},
                    {"targetInfo", {{"targetId", "KT"}, {"type", "iframe"}, {"url", "https://evil.example/frame"}}},
                    {"waitingForDebugger", true}},
               "S1");
    EXPECT_TRUE(fake.wait_for("Target.closeTarget"));
    auto close = fake.commands("Target.closeTarget").at(0);
    EXPECT_EQ(close["params"], json::parse(R"({"targetId":"KT"})"));
    EXPECT_FALSE(close.contains("sessionId"));
    EXPECT_EQ(rc->blocked_hosts(), std::vector<std::string>{"evil.example"});
    EXPECT_FALSE(rc->failure().has_value());

    fake.event("Target.attachedToTarget",
               json{{"sessionId", "W1"},
                    {"targetInfo", {{"targetId", "WT"}, {"type", "worker"}, {"url", "https://example.com/w.js"}}}},
               "S1");
    fake.event("Target.attachedToTarget",
               json{{"sessionId", "F1"}, {"targetInfo", {{"targetId", "FT"}, {"type", "iframe"}, {"url", "https://a/"}}}},
               "S1");
    EXPECT_TRUE(fake.wait_for("Runtime.runIfWaitingForDebugger", 2));
    std::vector<std::string> resumed;
    for (auto& cmd : fake.commands("Runtime.runIfWaitingForDebugger")) resumed.push_back(cmd["sessionId"]);
    std::sort(resumed.begin(), resumed.end());
    EXPECT_EQ(resumed, (std::vector<std::string>{"F1", "W1"}));
    for (auto& cmd : fake.commands("Target.setAutoAttach"))
      EXPECT_EQ(cmd["params"], json::parse(R"({"autoAttach":true,"flatten":true,"waitForDebuggerOnStart":true})"));
    EXPECT_EQ(fake.commands("Target.closeTarget").size(), 1u);
  });
}

// Pointer input: an error answer about the element means it has no box; a
// connection that ends is an error of the operation, not a failed expectation.
TEST(PageDevTools, PointerInputTellsAMissingBoxFromABrokenConnection) {
  FakeDevTools fake;
  with_connection(fake, [&](std::shared_ptr<browser::CdpConnection> c) -> asio::awaitable<void> {
    auto page = co_await open_fake(c, run::RunControl::create(Duration::from_secs(30)));
    EXPECT_TRUE(page.has_value());
    if (!page) co_return;
    fake.answer("DOM.getContentQuads", FakeDevTools::Answer::with(json{{"quads", json::parse(R"([[1,2,3],"x",[0,0,10,0,10,"y",0,20]])")}}));
    auto centre = co_await page::element_center(*page, "E1");
    EXPECT_TRUE(centre.has_value());
    if (centre) {
      EXPECT_EQ(*centre, (page::Point{5, 5}));
    }
    fake.answer("DOM.getContentQuads", FakeDevTools::Answer::with(json{{"quads", json::array()}}));
    EXPECT_EQ(op_text((co_await page::element_center(*page, "E1")).error()), "failed: the element is not visible");
    fake.answer("DOM.getContentQuads", FakeDevTools::Answer::fail("Could not compute content quads."));
    EXPECT_EQ(op_text((co_await page::click_element(*page, "E1", 1)).error()), "failed: the element is not visible");
    EXPECT_TRUE(fake.commands("Input.dispatchMouseEvent").empty());

    // Mouse events carry exactly their parameters.
    fake.answer("DOM.getContentQuads", FakeDevTools::Answer::with(json{{"quads", json::parse("[[0,0,10,0,10,10,0,10]]")}}));
    EXPECT_TRUE(co_await page::click_element(*page, "E1", 2));
    std::vector<std::string> events;
    for (auto& cmd : fake.commands("Input.dispatchMouseEvent")) events.push_back(cmd["params"].dump());
    const std::vector<std::string> expected{
        R"({"button":"none","type":"mouseMoved","x":5.0,"y":5.0})",
        R"({"button":"left","clickCount":1,"type":"mousePressed","x":5.0,"y":5.0})",
        R"({"button":"left","clickCount":1,"type":"mouseReleased","x":5.0,"y":5.0})",
        R"({"button":"left","clickCount":2,"type":"mousePressed","x":5.0,"y":5.0})",
        R"({"button":"left","clickCount":2,"type":"mouseReleased","x":5.0,"y":5.0})",
    };
    EXPECT_EQ(events, expected);
    EXPECT_TRUE(co_await page::dispatch_mouse(*page, "mouseMoved", std::numeric_limits<double>::infinity(), 1, 0));
    EXPECT_EQ(fake.commands("Input.dispatchMouseEvent").back()["params"]["x"], json());

    // A drag is thirteen events.
    const auto before = fake.commands("Input.dispatchMouseEvent").size();
    EXPECT_TRUE(co_await page::drag(*page, "A", "B"));
    EXPECT_EQ(fake.commands("Input.dispatchMouseEvent").size() - before, 13u);

    browser::cdp::shutdown(*c);
    for (int i = 0; i < 200 && !browser::cdp::is_closed(*c); ++i) co_await async::sleep_for(10ms);
    EXPECT_EQ(op_text((co_await page::element_center(*page, "E1")).error()), "error: browser: browser connection closed");
    EXPECT_EQ(op_text((co_await page::click_at(*page, 1, 2)).error()), "error: browser: browser connection closed");
  });
}

TEST(PageDevTools, DragReleasesTheButtonWhenAMoveFails) {
  FakeDevTools fake;
  with_connection(fake, [&](std::shared_ptr<browser::CdpConnection> c) -> asio::awaitable<void> {
    auto page = co_await open_fake(c, run::RunControl::create(Duration::from_secs(30)));
    EXPECT_TRUE(page.has_value());
    if (!page) co_return;
    fake.answer("DOM.getContentQuads", FakeDevTools::Answer::with(json{{"quads", json::parse("[[0,0,10,0,10,10,0,10]]")}}));
    // The fourth move after the press fails.
    fake.hook([moves = 0](const json& command) mutable -> std::optional<FakeDevTools::Answer> {
      if (command["method"] != "Input.dispatchMouseEvent") return std::nullopt;
      if (command["params"]["type"] == "mousePressed") moves = 0;
      if (command["params"]["type"] == "mouseMoved" && ++moves == 4)
        return FakeDevTools::Answer::fail("no");
      return std::nullopt;
    });
    auto dragged = co_await page::drag(*page, "A", "B");
    EXPECT_EQ(op_text(dragged.error()), "error: browser: Input.dispatchMouseEvent: no");
    std::vector<std::string> types;
    for (auto& cmd : fake.commands("Input.dispatchMouseEvent")) types.push_back(cmd["params"]["type"]);
    const std::vector<std::string> expected{"mouseMoved", "mousePressed", "mouseMoved", "mouseMoved",
                                            "mouseMoved", "mouseMoved", "mouseReleased"};
    EXPECT_EQ(types, expected);
  });
}

TEST(PageDevTools, NavigationFailuresClearTheLoadingState) {
  FakeDevTools fake;
  fake.answer("Runtime.evaluate", FakeDevTools::Answer::with(json::parse(R"({"result":{"type":"string","value":"https://example.com/a"}})")));
  with_connection(fake, [&](std::shared_ptr<browser::CdpConnection> c) -> asio::awaitable<void> {
    auto rc = run::RunControl::create(Duration::from_secs(30));
    std::vector<std::string> hosts{"example.com"};
    auto page = co_await open_fake(c, rc, hosts);
    EXPECT_TRUE(page.has_value());
    if (!page) co_return;
    fake.answer("Page.navigate", FakeDevTools::Answer::fail("Cannot navigate to invalid URL"));
    auto r = co_await page::navigate(*page, "/b");
    EXPECT_EQ(op_text(r.error()), "error: browser: Page.navigate: Cannot navigate to invalid URL");
    EXPECT_FALSE(page->state->loading.load());
    EXPECT_EQ(fake.commands("Page.navigate").at(0)["params"], json::parse(R"({"url":"https://example.com/b"})"));

    fake.answer("Page.navigate", FakeDevTools::Answer::with(json{{"errorText", "net::ERR_NAME_NOT_RESOLVED"}, {"loaderId", "L"}}));
    r = co_await page::navigate(*page, "https://example.com/c");
    EXPECT_EQ(op_text(r.error()), "failed: navigation to https://example.com/c failed: net::ERR_NAME_NOT_RESOLVED");
    EXPECT_FALSE(page->state->loading.load());

    fake.answer("Page.navigate", FakeDevTools::Answer::with(json{{"frameId", "T1"}}));  // same document: no loader
    EXPECT_TRUE(co_await page::navigate(*page, "#x"));
    EXPECT_FALSE(page->state->loading.load());

    // A load that comes: the wait ends at it.
    fake.answer("Page.navigate", FakeDevTools::Answer::with(json{{"frameId", "T1"}, {"loaderId", "L2"}}));
    auto ex = co_await asio::this_coro::executor;
    auto nav = async::spawn(ex, page::navigate(*page, "https://example.com/d"));
    EXPECT_TRUE(fake.wait_for("Page.navigate", 4));
    fake.event("Page.lifecycleEvent", json{{"frameId", "T1"}, {"loaderId", "L2"}, {"name", "load"}}, "S1");
    auto done = co_await async::with_timeout(10s, nav.join());
    EXPECT_TRUE(done && *done);

    // With the run's failure recorded (the host guard in the event loop), an
    // error text ends the navigation as aborted.
    rc->set_failure(run::RunFailure{"host guard: navigation to x is outside allowHosts (x)", std::nullopt, false,
                                    run::RunResult::error});
    fake.answer("Page.navigate", FakeDevTools::Answer::with(json{{"errorText", "net::ERR_BLOCKED_BY_CLIENT"}, {"loaderId", "L3"}}));
    EXPECT_EQ(op_text((co_await page::navigate(*page, "https://example.com/e")).error()), "aborted");
  });
}

json lifecycle_event(const char* name, const char* loader) {
  return json{{"method", "Page.lifecycleEvent"}, {"params", {{"frameId", "T1"}, {"loaderId", loader}, {"name", name}}}};
}

json navigating_event(const char* loader) {
  return json{{"method", "Page.frameStartedNavigating"},
              {"params", {{"frameId", "T1"}, {"loaderId", loader}, {"navigationType", "differentDocument"}}}};
}

// A navigation waits for its own document's load. The load events of the
// document before it can reach the page's event loop after the navigation
// was asked for (the loop handles events on its own, and lags under load):
// they must not end the wait, or the next step meets the old document.
TEST(PageDevTools, ANavigationEndsAtItsOwnLoadNotAtAnEarlierDocuments) {
  FakeDevTools fake;
  with_connection(fake, [&](std::shared_ptr<browser::CdpConnection> c) -> asio::awaitable<void> {
    auto rc = run::RunControl::create(Duration::from_secs(30));
    std::vector<std::string> hosts{"example.com"};
    auto page = co_await open_fake(c, rc, hosts);
    EXPECT_TRUE(page.has_value());
    if (!page) co_return;
    auto ex = co_await asio::this_coro::executor;
    // Every event the browser sent before its answer to a command, handled.
    auto handled = [&]() -> asio::awaitable<void> {
      (void)co_await page::evaluate(*page, "1");
      EXPECT_TRUE(co_await page::events_handled(*page, 10s));
    };
    auto ended = [&](async::Task<Result<void, run::OpError>>& nav) -> asio::awaitable<std::string> {
      auto done = co_await async::with_timeout(10s, nav.join());
      co_return done ? op_text(*done) : std::string("still waiting");
    };

    // The old document (L1) still loading, its load events come in the
    // answer's wake; then the new one's (L2) beginning, and the load event
    // without a loader, which cannot tell whose it is.
    fake.answer("Page.navigate",
                FakeDevTools::Answer{json{{"frameId", "T1"}, {"loaderId", "L2"}}, std::nullopt, false,
                                     {lifecycle_event("init", "L1"), navigating_event("L2")}});
    auto nav = async::spawn(ex, page::navigate(*page, "https://example.com/b"));
    EXPECT_TRUE(fake.wait_for("Page.navigate"));
    co_await handled();  // the answer went out first
    fake.event("Page.loadEventFired", json::object(), "S1");
    fake.event("Page.lifecycleEvent", lifecycle_event("load", "L1")["params"], "S1");
    fake.event("Page.lifecycleEvent", lifecycle_event("init", "L2")["params"], "S1");
    fake.event("Page.loadEventFired", json::object(), "S1");
    co_await handled();
    co_await async::sleep_for(200ms);  // room for a wrong end, which the wait would show
    EXPECT_FALSE(nav.done()) << "ended at another document's load";
    fake.event("Page.lifecycleEvent", lifecycle_event("load", "L2")["params"], "S1");
    EXPECT_EQ(co_await ended(nav), "ok");

    // A navigation that another one replaced before it loaded (a script of
    // the old document moved on): the later one's load ends the wait.
    fake.answer("Page.navigate", FakeDevTools::Answer{json{{"frameId", "T1"}, {"loaderId", "L3"}}, std::nullopt,
                                                      false, {navigating_event("L3")}});
    nav = async::spawn(ex, page::navigate(*page, "https://example.com/c"));
    EXPECT_TRUE(fake.wait_for("Page.navigate", 2));
    co_await handled();  // the answer went out first
    fake.event("Page.frameStartedNavigating", navigating_event("L4")["params"], "S1");
    fake.event("Page.lifecycleEvent", lifecycle_event("init", "L4")["params"], "S1");
    fake.event("Page.lifecycleEvent", lifecycle_event("load", "L4")["params"], "S1");
    EXPECT_EQ(co_await ended(nav), "ok");

    // A load over before its answer is handled ends the wait at once.
    fake.answer("Page.navigate",
                FakeDevTools::Answer{json{{"frameId", "T1"}, {"loaderId", "L5"}}, std::nullopt, false,
                                     {navigating_event("L5"), lifecycle_event("init", "L5"), lifecycle_event("load", "L5")}});
    nav = async::spawn(ex, page::navigate(*page, "https://example.com/d"));
    EXPECT_EQ(co_await ended(nav), "ok");
  });
}

// The answer of the input barrier can reach the settle before the page's
// event loop has handled the load start the browser sent ahead of it: the
// settle still waits for that load.
TEST(PageDevTools, ASettleWaitsForALoadStartedAheadOfTheBarriersAnswer) {
  FakeDevTools fake;
  with_connection(fake, [&](std::shared_ptr<browser::CdpConnection> c) -> asio::awaitable<void> {
    auto rc = run::RunControl::create(Duration::from_secs(30));
    std::vector<std::string> hosts{"example.com"};
    auto page = co_await open_fake(c, rc, hosts);
    EXPECT_TRUE(page.has_value());
    if (!page) co_return;
    EXPECT_FALSE(page->state->loading.load());
    // Ahead of the start of the load, requests that keep the loop busy (each
    // one is answered), so that the barrier's answer is sure to overtake it.
    std::vector<json> ahead;
    for (int i = 0; i < 2000; ++i)
      ahead.push_back(json{{"method", "Fetch.requestPaused"},
                           {"params", {{"requestId", fmt::format("R{}", i)}, {"frameId", "T1"},
                                       {"resourceType", "Image"}, {"request", {{"url", "https://example.com/i.png"}}}}}});
    ahead.push_back(json{{"method", "Page.frameStartedLoading"}, {"params", {{"frameId", "T1"}}}});
    ahead.push_back(navigating_event("L7"));
    fake.answer("Runtime.evaluate",
                FakeDevTools::Answer{json{{"result", {{"type", "undefined"}}}}, std::nullopt, false, std::move(ahead)});
    auto ex = co_await asio::this_coro::executor;
    // The loop's work ahead is given all the time it needs, whatever the load.
    page::Timings patient;
    patient.barrier_limit = 60s;
    auto settled = async::spawn(ex, page::settle(*page, patient));
    EXPECT_TRUE(fake.wait_for("Runtime.evaluate"));
    // Once the loop has reached the start of the load, the settle has had
    // the barrier's answer long since.
    EXPECT_TRUE(co_await testing::eventually_async([&] { return page->state->loading.load(); }, 60s));
    co_await async::sleep_for(200ms);  // room for a wrong end, which the wait would show
    EXPECT_FALSE(settled.done()) << "settled while the page loads";
    fake.event("Page.lifecycleEvent", lifecycle_event("init", "L7")["params"], "S1");
    fake.event("Page.lifecycleEvent", lifecycle_event("load", "L7")["params"], "S1");
    auto done = co_await async::with_timeout(10s, settled.join());
    EXPECT_TRUE(done && *done);
    EXPECT_FALSE(page->state->loading.load());
  });
}

// Before the evidence of a run that has ended, the page is held as it is:
// the call-off is sent even when the page is not known to load, and a
// document the call-off cut off at its commit (no root element: it draws
// nothing) is told apart from one that can be captured.
TEST(PageDevTools, HoldingThePageStillTellsADocumentCutOffAtItsCommit) {
  struct Case {
    const char* name;
    FakeDevTools::Answer probe;  // the answer to the look at the document
    page::Held held;
  };
  const Case cases[] = {
      {"a document", FakeDevTools::Answer::with(json::parse(R"({"result":{"type":"boolean","value":false}})")),
       page::Held::as_it_was},
      {"no root element", FakeDevTools::Answer::with(json::parse(R"({"result":{"type":"boolean","value":true}})")),
       page::Held::empty_document},
      {"a refused look", FakeDevTools::Answer::fail("Execution context was destroyed."), page::Held::as_it_was},
      {"an answer of another shape", FakeDevTools::Answer::with(json::parse(R"({"result":{"type":"string","value":"true"}})")),
       page::Held::as_it_was},
      {"no answer", FakeDevTools::Answer::never(), page::Held::as_it_was},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDevTools fake;
    with_connection(fake, [&](std::shared_ptr<browser::CdpConnection> connection) -> asio::awaitable<void> {
      auto page = co_await open_fake(connection, run::RunControl::create(Duration::from_secs(30)));
      EXPECT_TRUE(page.has_value());
      if (!page) co_return;
      EXPECT_FALSE(page->state->loading.load());
      fake.answer("Runtime.evaluate", c.probe);
      EXPECT_EQ(co_await page::stop_navigation(*page, 300ms), c.held);
      EXPECT_EQ(fake.commands("Page.stopLoading").size(), 1u);
      auto looks = fake.commands("Runtime.evaluate");
      EXPECT_EQ(looks.size(), 1u);
      if (!looks.empty()) {
        EXPECT_EQ(looks.back()["params"]["expression"], "document.documentElement === null");
      }
    });
  }

  // A commit under way is waited for until the page no longer loads, and
  // only then looked at.
  FakeDevTools fake;
  with_connection(fake, [&](std::shared_ptr<browser::CdpConnection> connection) -> asio::awaitable<void> {
    auto page = co_await open_fake(connection, run::RunControl::create(Duration::from_secs(30)));
    EXPECT_TRUE(page.has_value());
    if (!page) co_return;
    fake.answer("Runtime.evaluate", FakeDevTools::Answer::with(json::parse(R"({"result":{"type":"boolean","value":false}})")));
    page->state->loading.store(true);
    auto ex = co_await asio::this_coro::executor;
    auto held = async::spawn(ex, page::stop_navigation(*page, 10s));
    EXPECT_TRUE(fake.wait_for("Page.stopLoading"));
    co_await async::sleep_for(100ms);
    EXPECT_TRUE(fake.commands("Runtime.evaluate").empty());
    fake.event("Page.frameStoppedLoading", json{{"frameId", "T1"}}, "S1");
    auto done = co_await async::with_timeout(5s, held.join());
    EXPECT_TRUE(done.has_value());
    if (done) {
      EXPECT_EQ(*done, page::Held::as_it_was);
    }
    EXPECT_EQ(fake.commands("Runtime.evaluate").size(), 1u);
  });
}

TEST(PageDevTools, ScreenshotsNeedImageData) {
  FakeDevTools fake;
  with_connection(fake, [&](std::shared_ptr<browser::CdpConnection> c) -> asio::awaitable<void> {
    auto page = co_await open_fake(c, run::RunControl::create(Duration::from_secs(30)));
    EXPECT_TRUE(page.has_value());
    if (!page) co_return;
    fake.answer("Page.captureScreenshot", FakeDevTools::Answer::with(json::object()));
    EXPECT_EQ(op_text((co_await page::screenshot(*page, std::nullopt)).error()),
              "error: screenshot: the browser sent no image data");
    fake.answer("Page.captureScreenshot", FakeDevTools::Answer::with(json{{"data", "iVBO!w=="}}));
    EXPECT_EQ(op_text((co_await page::screenshot(*page, 60u)).error()).rfind("error: screenshot: ", 0), 0u);
    fake.answer("Page.captureScreenshot", FakeDevTools::Answer::with(json{{"data", "AAEC"}}));
    auto bytes = co_await page::screenshot(*page, 60u);
    EXPECT_TRUE(bytes.has_value());
    if (bytes) {
      EXPECT_EQ(*bytes, (std::vector<std::uint8_t>{0, 1, 2}));
    }
    auto shots = fake.commands("Page.captureScreenshot");
    EXPECT_EQ(shots.at(0)["params"], json::parse(R"({"format":"png"})"));
    EXPECT_EQ(shots.at(1)["params"], json::parse(R"({"format":"jpeg","quality":60})"));
  });
}

TEST(PageDevTools, KeysSendDownAndUp) {
  FakeDevTools fake;
  with_connection(fake, [&](std::shared_ptr<browser::CdpConnection> c) -> asio::awaitable<void> {
    auto page = co_await open_fake(c, run::RunControl::create(Duration::from_secs(30)));
    EXPECT_TRUE(page.has_value());
    if (!page) co_return;
    EXPECT_TRUE(co_await page::press(*page, "Enter"));
    EXPECT_TRUE(co_await page::press(*page, "Control+Enter"));
    EXPECT_TRUE(co_await page::press(*page, "Tab"));
    std::vector<std::string> sent;
    for (auto& cmd : fake.commands("Input.dispatchKeyEvent")) sent.push_back(cmd["params"].dump());
    const std::vector<std::string> expected{
        R"({"code":"Enter","key":"Enter","modifiers":0,"text":"\r","type":"keyDown","unmodifiedText":"\r","windowsVirtualKeyCode":13})",
        R"({"code":"Enter","key":"Enter","modifiers":0,"type":"keyUp","windowsVirtualKeyCode":13})",
        R"({"code":"Enter","key":"Enter","modifiers":2,"type":"rawKeyDown","windowsVirtualKeyCode":13})",
        R"({"code":"Enter","key":"Enter","modifiers":2,"type":"keyUp","windowsVirtualKeyCode":13})",
        R"({"code":"Tab","key":"Tab","modifiers":0,"type":"rawKeyDown","windowsVirtualKeyCode":9})",
        R"({"code":"Tab","key":"Tab","modifiers":0,"type":"keyUp","windowsVirtualKeyCode":9})",
    };
    EXPECT_EQ(sent, expected);
    fake.answer("Input.dispatchKeyEvent", FakeDevTools::Answer::fail("no"));
    EXPECT_EQ(op_text((co_await page::press(*page, "a")).error()), "error: browser: Input.dispatchKeyEvent: no");
    EXPECT_EQ(fake.commands("Input.dispatchKeyEvent").size(), 7u);  // no key-up after a failed key-down
  });
}

}  // namespace
}  // namespace qn
