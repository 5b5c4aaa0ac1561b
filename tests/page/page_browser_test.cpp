// The page driver in real headless Chromium, against pages served on
// 127.0.0.1 by the test itself ("localhost" serves as a second site, so an
// iframe from it runs in a process of its own and is auto-attached).
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <iostream>

#include "core/async/timeout.hpp"
#include "core/json_member.hpp"
#include "core/url.hpp"
#include "support/canary.hpp"
#include "support/page_browser_support.hpp"
#include "support/proc.hpp"
#include "support/url_cases.hpp"

namespace qn {
namespace {

using namespace qn::testing;
using namespace std::chrono_literals;
using nlohmann::json;
namespace asio = boost::asio;

// Braced lists cannot appear inside a co_await (a compiler fault), so the
// viewports of the tests are named here.
const spec::Viewport kDefaultSize{1280, 800};
const spec::Viewport kSmall{800, 600};
const spec::Viewport kTiny{400, 300};
const spec::Viewport kOdd{640, 480};

// Opens a page allowed to reach the start URL's host and `extra`.
asio::awaitable<Result<page::Page, run::OpError>> open_page(browser::BrowserHandle& browser, std::string start,
                                               std::vector<std::string> extra, std::shared_ptr<run::RunControl> rc,
                                               spec::Viewport viewport = kDefaultSize) {
  auto hosts = page::allowed_hosts(start, extra);
  co_return co_await page::open(browser, viewport, std::move(hosts), std::move(rc), patient_page_timings());
}

// Evaluates and gives the value, or the error text as a JSON string "error: ...".
asio::awaitable<json> eval(const page::Page& page, std::string expression) {
  auto v = co_await page::evaluate(page, expression);
  if (!v) co_return json("error: " + v.error().message());
  co_return *v;
}

asio::awaitable<std::optional<std::string>> find(const page::Page& page, api::Selector selector) {
  auto found = co_await page::query(page, selector);
  // A query that fails (rather than finding nothing) says why, for the
  // check that then fails on the missing element.
  if (!found) std::cerr << "query " << api::describe_selector(selector) << ": " << op_text(found) << "\n";
  if (!found || !*found) co_return std::nullopt;
  co_return (*found)->object_id;
}

api::Selector css(std::string s) { return api::Selector{api::Selector::Css{std::move(s)}}; }
api::Selector xpath(std::string s) { return api::Selector{api::Selector::XPath{std::move(s)}}; }
api::Selector pierce(std::string s) { return api::Selector{api::Selector::Pierce{std::move(s)}}; }
api::Selector text_sel(std::string s) { return api::Selector{api::Selector::Text{std::move(s)}}; }
api::Selector role_name(std::optional<std::string> role, std::optional<std::string> name) {
  return api::Selector{api::Selector::RoleName{std::move(role), std::move(name)}};
}

// Waits (at most 10 s) for a condition the test cannot be told about by an
// event, without holding the thread the browser's events may be handled on.
asio::awaitable<bool> wait_until(std::function<bool()> done) { return eventually_async(std::move(done), 10s); }

// ---- open, close, viewport ---------------------------------------------------

// A page's browser context is its own and goes with it: the browser starts
// no renderer ahead for a next page of that context, which would only be
// thrown away with it.
TEST(PageBrowser, StartsNoRendererAheadOfAPage) {
  HttpServer server;
  server.page("/a.html", "<html><body>a</body></html>");
  with_browser([&](browser::BrowserHandle& b) -> asio::awaitable<void> {
    auto renderers = [&] {
      int n = 0;
      for (pid_t pid : process_group(static_cast<pid_t>(b.process().pid())))
        if (read_proc_file("/proc/" + std::to_string(pid) + "/cmdline").find("--type=renderer") != std::string::npos)
          ++n;
      return n;
    };
    auto rc = run_control();
    auto page = co_await open_page(b, server.url("/"), std::vector<std::string>(), rc);
    CO_ASSERT_TRUE(page.has_value());
    EXPECT_EQ(op_text(co_await page::navigate(*page, server.url("/a.html"))), "ok");
    // A renderer started ahead comes right after a navigation commits.
    co_await async::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(renderers(), 1);
    co_await page::close(*page);
  });
}

TEST(PageBrowser, OpensAnIsolatedPageAndClosesIt) {
  HttpServer server;
  server.page("/a.html", "<html><body><script>document.cookie='k=v'</script>a</body></html>");
  with_browser([&](browser::BrowserHandle& b) -> asio::awaitable<void> {
    auto rc = run_control();
    auto first = co_await open_page(b, server.url("/"), std::vector<std::string>(), rc, kSmall);
    CO_ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(first->session_id.empty());
    EXPECT_FALSE(first->browser_context_id.empty());
    EXPECT_FALSE(first->target_id.empty());
    EXPECT_EQ(co_await eval(*first, "[innerWidth, innerHeight, devicePixelRatio]"), json::parse("[800,600,1]"));
    EXPECT_EQ(co_await eval(*first, "location.href"), "about:blank");
    auto nav = co_await page::navigate(*first, server.url("/a.html"));
    EXPECT_EQ(op_text(nav), "ok");
    EXPECT_EQ(co_await eval(*first, "document.cookie"), "k=v");

    // A second page has a context of its own: no cookie of the first.
    auto second = co_await open_page(b, server.url("/"), std::vector<std::string>(), rc);
    CO_ASSERT_TRUE(second.has_value());
    EXPECT_NE(second->browser_context_id, first->browser_context_id);
    EXPECT_EQ(op_text(co_await page::navigate(*second, server.url("/a.html?second"))), "ok");
    EXPECT_EQ(co_await eval(*second, "[innerWidth, innerHeight]"), json::parse("[1280,800]"));

    // Closing removes the target and the context.
    co_await page::close(*first);
    auto contexts = co_await browser::cdp::send_command(b.cdp(), "Target.getBrowserContexts", json::object());
    CO_ASSERT_TRUE(contexts.has_value());
    auto ids = (*contexts)["browserContextIds"];
    EXPECT_EQ(std::count(ids.begin(), ids.end(), json(first->browser_context_id)), 0);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), json(second->browser_context_id)), 1);
    auto gone = co_await page::evaluate(*first, "1");
    EXPECT_TRUE(op_text(gone).rfind("error: browser: ", 0) == 0) << op_text(gone);
    co_await page::close(*second);
  });
}

// An open abandoned part-way (its time ran out) leaves no browser context behind.
TEST(PageBrowser, AbandonedOpenDisposesOfWhatItCreated) {
  with_browser([&](browser::BrowserHandle& b) -> asio::awaitable<void> {
    auto before = co_await browser::cdp::send_command(b.cdp(), "Target.getBrowserContexts", json::object());
    CO_ASSERT_TRUE(before.has_value());
    const auto count_before = (*before)["browserContextIds"].size();
    // Short limits so the open is abandoned at different steps.
    const std::array<std::chrono::milliseconds, 4> limits{1ms, 20ms, 60ms, 150ms};
    for (auto limit : limits) {
      page::Timings timings;
      timings.open_limit = limit;
      std::vector<std::string> hosts;
      auto opened = co_await page::open(b, kOdd, hosts, run_control(), timings);
      if (opened) {
        co_await page::close(*opened);
      } else {
        EXPECT_EQ(op_text(opened), "error: browser: opening a page timed out");
      }
    }
    // Disposal runs on tasks of its own; wait until the browser lists no extra context.
    std::size_t now = 0;
    for (int i = 0; i < 100; ++i) {
      auto after = co_await browser::cdp::send_command(b.cdp(), "Target.getBrowserContexts", json::object());
      CO_ASSERT_TRUE(after.has_value());
      now = (*after)["browserContextIds"].size();
      if (now == count_before) break;
      co_await async::sleep_for(100ms);
    }
    EXPECT_EQ(now, count_before);
    auto targets = co_await browser::cdp::send_command(b.cdp(), "Target.getTargets", json::object());
    CO_ASSERT_TRUE(targets.has_value());
    for (const auto& t : (*targets)["targetInfos"]) EXPECT_NE(t.value("browserContextId", ""), "") << t.dump();
  });
}

// Polls (at most 10 s) without holding the thread the browser's events need.
asio::awaitable<bool> soon(std::function<bool()> done) {
  for (int i = 0; i < 200 && !done(); ++i) co_await async::sleep_for(50ms);
  co_return done();
}

// The ids of the browser's contexts.
asio::awaitable<json> context_ids(browser::BrowserHandle& b) {
  auto contexts = co_await browser::cdp::send_command(b.cdp(), "Target.getBrowserContexts", json::object());
  co_return contexts ? (*contexts)["browserContextIds"] : json::array();
}

// A page made ahead of its run: only a run with its browser, allowed hosts
// and viewport takes it; its guard (request interception and proxy alike)
// serves the run that took it; it holds nothing of an earlier run; a spare
// whose page has gone is not handed out; one made for other hosts is replaced
// only once runs have passed it over; clear() leaves no context behind.
TEST(PageBrowser, SparePagesServeTheRunThatTakesThem) {
  HttpServer server;
  Canary canary;
  const std::string other = server.url("/", "localhost");
  server.page("/spare.html", fmt::format(R"HTML(<html><body><img src="{0}bad.png"><script>
    document.cookie = 'k=v';
    window.ended = Promise.all([
      new Promise(r => {{ const i = document.images[0]; if (i.complete) r(); i.onload = i.onerror = () => r(); }}),
      new Promise(r => {{ const s = new WebSocket('{1}'); s.onopen = s.onerror = s.onclose = () => r(); }})])
      .then(() => true);
    </script></body></html>)HTML",
                                         other, canary.url("ws", "/socket")));
  server.page("/plain.html", "<html><body>plain</body></html>");
  with_browser([&](browser::BrowserHandle& b) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto spares = page::SparePages::create();
    const auto hosts = page::allowed_hosts(server.url("/"), std::vector<std::string>());
    const auto other_hosts = page::allowed_hosts(other, std::vector<std::string>());
    const auto contexts_before = (co_await context_ids(b)).size();
    EXPECT_FALSE(spares->take(b.connection(), kSmall, hosts, run_control()).has_value());  // none made yet

    spares->prepare(ex, b.connection(), kSmall, hosts);
    CO_ASSERT_TRUE(co_await soon([&] { return spares->ready(); }));
    EXPECT_FALSE(spares->take(b.connection(), kTiny, hosts, run_control()).has_value());
    EXPECT_FALSE(spares->take(b.connection(), kSmall, other_hosts, run_control()).has_value());
    EXPECT_TRUE(spares->ready());  // still there for its own run

    auto rc = run_control();
    auto page = spares->take(b.connection(), kSmall, hosts, rc);
    CO_ASSERT_TRUE(page.has_value());
    EXPECT_EQ(spares->taken(), 1u);
    EXPECT_FALSE(spares->ready());
    EXPECT_EQ(page->run_control, rc);
    EXPECT_EQ(co_await eval(*page, "[innerWidth, innerHeight, location.href]"),
              json::parse(R"([800, 600, "about:blank"])"));
    EXPECT_EQ(op_text(co_await page::navigate(*page, server.url("/spare.html"))), "ok");
    EXPECT_EQ(co_await eval(*page, "ended"), true);
    auto blocked = rc->blocked_hosts();
    std::sort(blocked.begin(), blocked.end());
    EXPECT_EQ(blocked, (std::vector<std::string>{"127.0.0.2", "localhost"}));
    EXPECT_EQ(server.count("/bad.png"), 0u);
    EXPECT_FALSE(rc->failure().has_value());
    co_await page::close(*page);

    // The next spare is a new context: no cookie of the run before.
    spares->prepare(ex, b.connection(), kSmall, hosts);
    CO_ASSERT_TRUE(co_await soon([&] { return spares->ready(); }));
    auto rc2 = run_control();
    auto second = spares->take(b.connection(), kSmall, hosts, rc2);
    CO_ASSERT_TRUE(second.has_value());
    EXPECT_NE(second->browser_context_id, page->browser_context_id);
    EXPECT_EQ(op_text(co_await page::navigate(*second, server.url("/plain.html"))), "ok");
    EXPECT_EQ(co_await eval(*second, "document.cookie"), "");
    co_await page::close(*second);

    // A spare whose page was closed under it is not handed out.
    spares->prepare(ex, b.connection(), kSmall, hosts);
    CO_ASSERT_TRUE(co_await soon([&] { return spares->ready(); }));
    auto targets = co_await browser::cdp::send_command(b.cdp(), "Target.getTargets", json::object());
    CO_ASSERT_TRUE(targets.has_value());
    int closed = 0;
    for (const auto& t : (*targets)["targetInfos"]) {
      if (t.value("type", "") != "page" || t.value("browserContextId", "").empty()) continue;
      json params{{"targetId", t["targetId"]}};
      co_await browser::cdp::send_command(b.cdp(), "Target.closeTarget", std::move(params));
      ++closed;
    }
    EXPECT_EQ(closed, 1);
    bool refused = false;
    for (int i = 0; i < 200 && !refused; ++i) {
      auto taken = spares->take(b.connection(), kSmall, hosts, run_control());
      refused = !taken && !spares->ready();
      if (taken) co_await page::close(*taken);
      if (!refused) co_await async::sleep_for(50ms);
    }
    EXPECT_TRUE(refused);

    // Journeys of other hosts taking turns: the spare stays until two runs in
    // a row have passed it over, then the next prepare replaces it.
    spares->prepare(ex, b.connection(), kSmall, hosts);
    CO_ASSERT_TRUE(co_await soon([&] { return spares->ready(); }));
    EXPECT_FALSE(spares->take(b.connection(), kSmall, other_hosts, run_control()).has_value());
    spares->prepare(ex, b.connection(), kSmall, other_hosts);
    EXPECT_TRUE(spares->ready());  // kept, nothing being made
    EXPECT_FALSE(spares->take(b.connection(), kSmall, other_hosts, run_control()).has_value());
    spares->prepare(ex, b.connection(), kSmall, other_hosts);
    EXPECT_FALSE(spares->ready());  // replaced, the new one under way
    CO_ASSERT_TRUE(co_await soon([&] { return spares->ready(); }));
    auto turned = spares->take(b.connection(), kSmall, other_hosts, run_control());
    CO_ASSERT_TRUE(turned.has_value());
    co_await page::close(*turned);

    // clear() disposes of the spare and no later prepare makes one.
    spares->prepare(ex, b.connection(), kSmall, hosts);
    CO_ASSERT_TRUE(co_await soon([&] { return spares->ready(); }));
    co_await spares->clear();
    EXPECT_FALSE(spares->ready());
    spares->prepare(ex, b.connection(), kSmall, hosts);
    co_await async::sleep_for(300ms);
    EXPECT_FALSE(spares->ready());
    std::size_t contexts_after = 0;
    for (int i = 0; i < 100; ++i) {
      contexts_after = (co_await context_ids(b)).size();
      if (contexts_after == contexts_before) break;
      co_await async::sleep_for(50ms);
    }
    EXPECT_EQ(contexts_after, contexts_before);
    EXPECT_EQ(canary.contacts(), 0u) << canary.received();
  });
}

// ---- host guard in the page ------------------------------------------------------

TEST(PageBrowser, HostGuardRefusesOtherHostsAndFailsOnlyMainFrameNavigations) {
  HttpServer server;
  const std::string other = server.url("/", "localhost");
  server.page("/guard.html", fmt::format(R"(<html><body>
    <img src="/ok.png"><img src="{0}bad.png"><img src="{0}bad.png?again">
    <a id="out" href="{0}away.html">away</a>
    <script>window.settled = Promise.all([...document.images].map(i => new Promise(r => {{
      if (i.complete) r(); i.onload = i.onerror = () => r(); }})));</script></body></html>)",
                                         other));
  server.page("/ok.png", HttpServer::Response{200, "image/png", "", {}, {}});
  with_browser([&](browser::BrowserHandle& b) -> asio::awaitable<void> {
    auto rc = run_control();
    auto page = co_await open_page(b, server.url("/guard.html"), std::vector<std::string>(), rc);
    CO_ASSERT_TRUE(page.has_value());
    EXPECT_EQ(op_text(co_await page::navigate(*page, server.url("/guard.html"))), "ok");
    EXPECT_EQ(co_await eval(*page, "settled.then(() => true)"), true);
    EXPECT_EQ(rc->blocked_hosts(), std::vector<std::string>{"localhost"});
    EXPECT_EQ(server.count("/bad.png"), 0u);
    EXPECT_EQ(server.count("/ok.png"), 1u);
    EXPECT_FALSE(rc->failure().has_value());

    // A link to another host: the main frame's document is refused and the run fails.
    auto link = co_await find(*page, css("#out"));
    CO_ASSERT_TRUE(link.has_value());
    EXPECT_EQ(op_text(co_await page::click_element(*page, *link, 1)), "ok");
    EXPECT_TRUE(co_await wait_until([&] { return rc->failure().has_value(); }));
    auto failure = rc->failure();
    CO_ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->message,
              fmt::format("host guard: navigation to localhost is outside allowHosts ({}away.html)", other));
    EXPECT_EQ(failure->result, run::RunResult::error);
    EXPECT_EQ(failure->line, std::nullopt);
    EXPECT_EQ(server.count("/away.html"), 0u);
    // The browser shows its error page for the refused document; the page still answers.
    EXPECT_EQ(co_await eval(*page, "1 + 1"), 2);

    // navigate() checks before it sends anything.
    auto rc2 = run_control();
    auto second = co_await open_page(b, server.url("/"), std::vector<std::string>(), rc2);
    CO_ASSERT_TRUE(second.has_value());
    auto refused = co_await page::navigate(*second, other + "x.html");
    EXPECT_EQ(op_text(refused), "aborted");
    CO_ASSERT_TRUE(rc2->failure().has_value());
    EXPECT_EQ(rc2->failure()->message, "host guard: navigation to localhost is outside allowHosts");
    EXPECT_EQ(server.count("/x.html"), 0u);
    // Bypass shapes resolve to the host the browser would load.
    auto rc3 = run_control();
    auto third = co_await open_page(b, server.url("/"), std::vector<std::string>(), rc3);
    CO_ASSERT_TRUE(third.has_value());
    const std::string sneaky = fmt::format("http://127.0.0.1:{}\\@localhost/y.html", server.port());
    EXPECT_EQ(op_text(co_await page::navigate(*third, sneaky)), "ok");
    EXPECT_EQ(co_await eval(*third, "location.host"), fmt::format("127.0.0.1:{}", server.port()));
    const std::string hex = fmt::format("http://0x7f.1:{}/z.html", server.port());
    EXPECT_EQ(op_text(co_await page::navigate(*third, hex)), "ok");
    EXPECT_EQ(server.count("/z.html"), 1u);
    EXPECT_FALSE(rc3->failure().has_value());
  });
}

TEST(PageBrowser, FramesOfAnotherSiteAreAttachedAndIntercepted) {
  HttpServer server;
  const std::string third_party = fmt::format("http://127.0.0.2:{}/", server.port());
  server.page("/outer.html", fmt::format(R"(<html><body>
    <script>window.framed = new Promise(r => addEventListener('message', e => r(e.data)));</script>
    <iframe src="{}"></iframe></body></html>)",
                                         server.url("/inner.html", "localhost")));
  server.page("/inner.html", fmt::format(R"(<html><body>inner
    <img id="tp" src="{}tp.png">
    <script>
      const img = document.getElementById('tp');
      const imgDone = new Promise(r => {{ if (img.complete) r(); img.onload = img.onerror = () => r(); }});
      Promise.all([fetch('/frame-ping').then(r => r.text()), imgDone]).then(([t]) => parent.postMessage(t, '*'));
    </script></body></html>)",
                                         third_party));
  server.page("/frame-ping", HttpServer::Response{200, "text/plain", "pong", {}, {}});
  with_browser([&](browser::BrowserHandle& b) -> asio::awaitable<void> {
    auto rc = run_control();
    std::vector<std::string> extra{"localhost"};
    auto page = co_await open_page(b, server.url("/"), extra, rc);
    CO_ASSERT_TRUE(page.has_value());
    EXPECT_EQ(op_text(co_await page::navigate(*page, server.url("/outer.html"))), "ok");
    EXPECT_EQ(co_await eval(*page, "framed"), "pong");
    // The frame ran in a process of its own, as a target attached under the page.
    auto targets = co_await browser::cdp::send_command(b.cdp(), "Target.getTargets", json::object());
    CO_ASSERT_TRUE(targets.has_value());
    bool oopif = false;
    for (const auto& t : (*targets)["targetInfos"])
      oopif = oopif || (t.value("type", "") == "iframe" && t.value("url", "").find("/inner.html") != std::string::npos);
    EXPECT_TRUE(oopif);
    // Its own subresource of a third host was paused in its session and refused.
    EXPECT_EQ(rc->blocked_hosts(), std::vector<std::string>{"127.0.0.2"});
    EXPECT_EQ(server.count("/tp.png"), 0u);
    EXPECT_EQ(server.count("/frame-ping"), 1u);
    EXPECT_FALSE(rc->failure().has_value());

    // Without localhost allowed the frame's document is refused; the run goes on.
    auto rc2 = run_control();
    auto second = co_await open_page(b, server.url("/"), std::vector<std::string>(), rc2);
    CO_ASSERT_TRUE(second.has_value());
    const auto inner_before = server.count("/inner.html");
    EXPECT_EQ(op_text(co_await page::navigate(*second, server.url("/outer.html?2"))), "ok");
    EXPECT_TRUE(co_await wait_until([&] { return !rc2->blocked_hosts().empty(); }));
    EXPECT_EQ(rc2->blocked_hosts(), std::vector<std::string>{"localhost"});
    EXPECT_EQ(server.count("/inner.html"), inner_before);
    EXPECT_FALSE(rc2->failure().has_value());
  });
}

// A dedicated worker has no interception of its own; its requests are paused
// at its frame, so it is let run and stays inside the allowed hosts.
TEST(PageBrowser, DedicatedWorkersRunAndTheirRequestsAreGuarded) {
  HttpServer server;
  const std::string other = server.url("/", "localhost");
  server.page("/w.html", R"(<html><body><script>
    window.done = new Promise(r => { const w = new Worker('/w.js'); w.onmessage = e => r(e.data); });
  </script></body></html>)");
  server.page("/w.js", HttpServer::Response{
                           200, "text/javascript",
                           fmt::format("Promise.all([fetch('/worker-ok').then(r => r.text()), "
                                       "fetch('{}worker-bad').then(() => 'reached', () => 'refused')])"
                                       ".then(v => postMessage(v.join(',')));",
                                       other),
                           {}, {}});
  server.page("/worker-ok", HttpServer::Response{200, "text/plain", "ok", {}, {}});
  with_browser([&](browser::BrowserHandle& b) -> asio::awaitable<void> {
    auto rc = run_control();
    auto page = co_await open_page(b, server.url("/"), std::vector<std::string>(), rc);
    CO_ASSERT_TRUE(page.has_value());
    EXPECT_EQ(op_text(co_await page::navigate(*page, server.url("/w.html"))), "ok");
    EXPECT_EQ(co_await eval(*page, "done"), "ok,refused");
    EXPECT_EQ(server.count("/worker-bad"), 0u);
    EXPECT_EQ(rc->blocked_hosts(), std::vector<std::string>{"localhost"});
  });
}

// ---- host guard below the page: channels the request interception does not see ----

// Pages of a browser context other than the page itself (popups left open).
asio::awaitable<std::size_t> other_pages(browser::BrowserHandle& b, const page::Page& page) {
  auto targets = co_await browser::cdp::send_command(b.cdp(), "Target.getTargets", json::object());
  if (!targets) co_return 0;
  std::size_t n = 0;
  for (const auto& t : (*targets)["targetInfos"])
    if (t.value("browserContextId", "") == page.browser_context_id && t.value("type", "") == "page" &&
        t.value("targetId", "") != page.target_id)
      ++n;
  co_return n;
}

bool lists(const std::shared_ptr<run::RunControl>& rc, const std::string& host) {
  auto hosts = rc->blocked_hosts();
  return std::find(hosts.begin(), hosts.end(), host) != hosts.end();
}

// Windows a page opens: window.open, a link with target=_blank, the same from
// a frame. Each is closed at once and its host named; nothing reaches the
// other host, and the opener keeps answering (its screenshots too).
TEST(PageBrowser, PopupsAreClosedAndTheirHostsNamed) {
  HttpServer server;
  Canary canary;
  server.page("/opener.html", fmt::format(R"HTML(<html><body>
    <button id="open" onclick="window.open('{0}')">open</button>
    <a id="blank" href="{0}?link" target="_blank">blank</a>
    <a id="noopener" href="{0}?noopener" target="_blank" rel="noopener">noopener</a>
    <iframe id="f" src="/frame.html"></iframe></body></html>)HTML",
                                          canary.url("http", "/popup")));
  server.page("/frame.html", fmt::format(R"HTML(<html><body>
    <a id="framed" href="{}" target="_blank">from the frame</a></body></html>)HTML",
                                         canary.url("http", "/from-frame")));
  with_browser([&](browser::BrowserHandle& b) -> asio::awaitable<void> {
    struct Case {
      const char* name;
      const char* how;  // a script that opens the window
    };
    const Case cases[] = {
        {"window.open", "document.getElementById('open').click()"},
        {"target=_blank", "document.getElementById('blank').click()"},
        {"rel=noopener", "document.getElementById('noopener').click()"},
        {"from a frame", "document.getElementById('f').contentDocument.getElementById('framed').click()"},
    };
    for (const auto& c : cases) {
      auto rc = run_control();
      auto page = co_await open_page(b, server.url("/"), std::vector<std::string>(), rc, kSmall);
      CO_ASSERT_TRUE(page.has_value());
      EXPECT_EQ(op_text(co_await page::navigate(*page, server.url("/opener.html"))), "ok");
      EXPECT_EQ(co_await eval(*page, std::string(c.how) + ", 1"), 1);
      EXPECT_TRUE(co_await wait_until([&] { return lists(rc, "127.0.0.2"); })) << c.name;
      // The window is closed: no page of the context but the opener.
      std::size_t left = 1;
      for (int i = 0; i < 200 && left != 0; ++i) {
        left = co_await other_pages(b, *page);
        if (left) co_await async::sleep_for(25ms);
      }
      EXPECT_EQ(left, 0u) << c.name;
      // The opener still answers, its screenshot included.
      auto shot = co_await async::with_timeout(10s, page::screenshot(*page, std::nullopt));
      EXPECT_TRUE(shot && *shot) << c.name;
      EXPECT_EQ(co_await eval(*page, "document.visibilityState"), "visible") << c.name;
      EXPECT_FALSE(rc->failure().has_value()) << c.name;
      co_await page::close(*page);
    }
    EXPECT_EQ(canary.contacts(), 0u);
  });
}

// WebSockets, speculative loads, WebRTC and a beacon sent while the page is
// closed: none reaches the other host, each names it.
TEST(PageBrowser, ChannelsAroundTheRequestsMeetTheGuard) {
  HttpServer server;
  Canary canary;
  server.page("/ws.html", fmt::format(R"HTML(<html><body><script>
    window.ended = new Promise(r => {{ const s = new WebSocket('{}');
      s.onopen = () => r('open'); s.onerror = s.onclose = () => r('refused'); }});
    </script></body></html>)HTML",
                                      canary.url("ws", "/socket")));
  server.page("/prefetch.html", fmt::format(R"HTML(<html><body>
    <script type="speculationrules">{{"prefetch": [{{"source": "list", "urls": ["{0}", "/to-canary"],
      "eagerness": "immediate"}}], "prerender": [{{"source": "list", "urls": ["{1}"]}}]}}</script>
    <a href="{0}">next</a></body></html>)HTML",
                                            canary.url("http", "/prefetched"), canary.url("http", "/prerendered")));
  server.page("/to-canary", HttpServer::Response{302, "text/plain", "", {{"Location", canary.url("http", "/moved")}}, {}});
  server.page("/rtc.html", fmt::format(R"HTML(<html><body><script>
    window.gathered = (async () => {{
      const pc = new RTCPeerConnection({{iceServers: [
        {{urls: 'stun:127.0.0.2:{0}'}},
        {{urls: 'turn:127.0.0.2:{0}?transport=tcp', username: 'u', credential: 'p'}},
        {{urls: 'turn:127.0.0.2:{0}?transport=udp', username: 'u', credential: 'p'}}]}});
      pc.createDataChannel('d');
      const done = new Promise(r => {{
        pc.onicegatheringstatechange = () => {{ if (pc.iceGatheringState === 'complete') r(); }}; }});
      await pc.setLocalDescription(await pc.createOffer());
      await done;
      return 'complete';
    }})();
    </script></body></html>)HTML",
                                       canary.port()));
  // Whatever goes as the page goes: a beacon from its pagehide handler (met
  // by the request interception before the page's session ends), a keepalive
  // fetch from its unload handler, a fetchLater the browser would send for it,
  // and a beacon from a frame of another site (another renderer, unloaded
  // after the page's session). None reaches the canary.
  server.page("/beacon.html", fmt::format(R"HTML(<html><body><script>
    addEventListener('pagehide', () => navigator.sendBeacon('{0}', 'left'));
    addEventListener('unload', () => fetch('{2}', {{method: 'POST', keepalive: true, body: 'x'}}));
    if (window.fetchLater) fetchLater('{3}', {{method: 'POST', body: 'x'}});
    </script><iframe src="{1}"></iframe></body></html>)HTML",
                                          canary.url("http", "/beacon"), server.url("/frame-beacon.html", "localhost"),
                                          canary.url("http", "/kept"), canary.url("http", "/later")));
  server.page("/ask.html", fmt::format(R"HTML(<html><body style="height: 100vh"><script>
    addEventListener('beforeunload', (e) => {{ e.preventDefault(); e.returnValue = 'stay'; }});
    addEventListener('pagehide', () => navigator.sendBeacon('{}', 'left'));
    </script></body></html>)HTML",
                                         canary.url("http", "/asked")));
  server.page("/frame-beacon.html", fmt::format(R"HTML(<html><body><script>
    addEventListener('pagehide', () => navigator.sendBeacon('{}', 'left'));
    </script></body></html>)HTML",
                                                canary.url("http", "/frame")));
  with_browser([&](browser::BrowserHandle& b) -> asio::awaitable<void> {
    {
      const char* what = "WebSocket";
      auto rc = run_control();
      auto page = co_await open_page(b, server.url("/"), std::vector<std::string>(), rc);
      CO_ASSERT_TRUE(page.has_value());
      EXPECT_EQ(op_text(co_await page::navigate(*page, server.url("/ws.html"))), "ok");
      EXPECT_EQ(co_await eval(*page, "ended"), "refused") << what;
      EXPECT_EQ(rc->blocked_hosts(), std::vector<std::string>{"127.0.0.2"}) << what;
      co_await page::close(*page);
    }
    {
      const char* what = "speculation rules";
      auto rc = run_control();
      auto page = co_await open_page(b, server.url("/"), std::vector<std::string>(), rc);
      CO_ASSERT_TRUE(page.has_value());
      EXPECT_EQ(op_text(co_await page::navigate(*page, server.url("/prefetch.html"))), "ok");
      EXPECT_TRUE(co_await wait_until([&] { return lists(rc, "127.0.0.2"); })) << what;
      EXPECT_FALSE(rc->failure().has_value()) << what;
      co_await page::close(*page);
    }
    {
      const char* what = "WebRTC";
      auto rc = run_control();
      auto page = co_await open_page(b, server.url("/"), std::vector<std::string>(), rc);
      CO_ASSERT_TRUE(page.has_value());
      EXPECT_EQ(op_text(co_await page::navigate(*page, server.url("/rtc.html"))), "ok");
      EXPECT_EQ(co_await eval(*page, "gathered"), "complete") << what;
      EXPECT_EQ(rc->blocked_hosts(), std::vector<std::string>{"127.0.0.2"}) << what;
      co_await page::close(*page);
    }
    // The unload takes the page off its document and keeps the guard: what
    // was sent as the page went has met it when the unload returns. A page
    // that asks before it is left (and may ask: it was clicked) still leaves,
    // its question answered.
    struct Leaving {
      const char* what;
      const char* path;
      bool clicked;
    };
    const Leaving leaving[] = {{"beacon at close", "/beacon.html", false},
                               {"page that asks before leaving", "/ask.html", true}};
    // The leave is what is checked here, not its half second: a busy machine
    // under a sanitizer took longer, and the target was then closed instead.
    page::Timings patient_leave;
    patient_leave.unload_leave = std::chrono::minutes(1);
    patient_leave.unload_limit = std::chrono::minutes(2);
    for (const Leaving& c : leaving) {
      auto rc = run_control();
      auto page = co_await open_page(b, server.url("/"), std::vector<std::string>(1, std::string("localhost")), rc);
      CO_ASSERT_TRUE(page.has_value());
      EXPECT_EQ(op_text(co_await page::navigate(*page, server.url(c.path))), "ok") << c.what;
      if (c.clicked) {
        EXPECT_EQ(op_text(co_await page::click_at(*page, 10, 10)), "ok") << c.what;
      }
      EXPECT_TRUE(rc->blocked_hosts().empty()) << c.what;
      co_await page::unload(*page, patient_leave);
      EXPECT_TRUE(lists(rc, "127.0.0.2")) << c.what;
      EXPECT_EQ(co_await eval(*page, "location.href"), "about:blank") << c.what;
      co_await page::close(*page);
    }
    {
      // A page whose main thread never yields cannot leave its document: its
      // target is closed instead, within the unload's bounds.
      const char* what = "hung page";
      auto rc = run_control();
      auto page = co_await open_page(b, server.url("/"), std::vector<std::string>(1, std::string("localhost")), rc);
      CO_ASSERT_TRUE(page.has_value());
      EXPECT_EQ(op_text(co_await page::navigate(*page, server.url("/beacon.html"))), "ok");
      EXPECT_EQ(co_await eval(*page, "setTimeout(() => { for (;;) {} }, 0), 1"), 1);
      // It answers no more.
      EXPECT_FALSE(co_await async::with_timeout(300ms, eval(*page, "2"))) << what;
      const auto started = std::chrono::steady_clock::now();
      co_await page::unload(*page);
      const auto took = std::chrono::steady_clock::now() - started;
      EXPECT_GE(took, page::Timings{}.unload_leave) << what;
      EXPECT_LT(took, page::Timings{}.unload_limit) << what;
      // Its target was closed: the end of its session comes (the unload
      // waits for it a moment only, which a busy machine may pass).
      EXPECT_TRUE(co_await soon([&] { return page->state->detached.get(); })) << what;
      co_await page::close(*page);
    }
    EXPECT_EQ(canary.contacts(), 0u) << canary.received();
  });
}

// A page cannot download: nothing is written, no Downloads folder appears.
TEST(PageBrowser, DownloadsAreRefused) {
  HttpServer server;
  ScopedTempDir home_dir;  // the browser's home folder for this test
  const char* old_home = std::getenv("HOME");
  const std::string saved_home = old_home ? old_home : "";
  const auto home = std::filesystem::temp_directory_path() / "home";  // inside the scoped TMPDIR
  std::filesystem::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  server.page("/file.bin", HttpServer::Response{200, "application/octet-stream", std::string(4096, 'x'),
                                                 {{"Content-Disposition", "attachment; filename=file.bin"}}, {}});
  server.page("/dl.html", R"HTML(<html><body><a id="a" href="/file.bin" download>get</a>
    <a id="b" href="data:application/octet-stream;base64,AAAA" download="data.bin">data</a></body></html>)HTML");
  server.page("/after.html", "<html><body>after</body></html>");
  with_browser([&](browser::BrowserHandle& b) -> asio::awaitable<void> {
    auto rc = run_control();
    auto page = co_await open_page(b, server.url("/"), std::vector<std::string>(), rc);
    CO_ASSERT_TRUE(page.has_value());
    EXPECT_EQ(op_text(co_await page::navigate(*page, server.url("/dl.html"))), "ok");
    EXPECT_EQ(co_await eval(*page, "document.getElementById('a').click(), document.getElementById('b').click(), 1"),
              1);
    EXPECT_TRUE(co_await wait_until([&] { return server.count("/file.bin") > 0; }));
    // Navigations after the clicks: the downloads, had they been let through,
    // were started before these complete.
    EXPECT_EQ(op_text(co_await page::navigate(*page, server.url("/after.html"))), "ok");
    EXPECT_EQ(op_text(co_await page::navigate(*page, server.url("/after.html?2"))), "ok");
    co_await page::close(*page);
  });
  std::vector<std::string> written;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home)) {
    const auto name = entry.path().filename().string();
    if (name == "Downloads" || name.find("file.bin") != std::string::npos || name.find("data.bin") != std::string::npos)
      written.push_back(entry.path().string());
  }
  EXPECT_TRUE(written.empty()) << written.front();
  if (saved_home.empty()) {
    ::unsetenv("HOME");
  } else {
    ::setenv("HOME", saved_home.c_str(), 1);
  }
}

// ---- dialogs, crashes, scripts -----------------------------------------------------

TEST(PageBrowser, AcceptsDialogsAndReportsCrashes) {
  HttpServer server;
  server.page("/d.html", R"(<html><body><button id="b" onclick="alert('a'); window.answer = confirm('b');
    window.typed = prompt('c', 'dflt'); document.title = 'after'">go</button></body></html>)");
  with_browser([&](browser::BrowserHandle& b) -> asio::awaitable<void> {
    auto rc = run_control();
    auto page = co_await open_page(b, server.url("/"), std::vector<std::string>(), rc);
    CO_ASSERT_TRUE(page.has_value());
    EXPECT_EQ(op_text(co_await page::navigate(*page, server.url("/d.html"))), "ok");
    auto button = co_await find(*page, css("#b"));
    CO_ASSERT_TRUE(button.has_value());
    EXPECT_EQ(op_text(co_await page::click_element(*page, *button, 1)), "ok");
    EXPECT_EQ(co_await eval(*page, "[document.title, window.answer, window.typed]"),
              json::parse(R"(["after", true, ""])"));
    EXPECT_FALSE(rc->failure().has_value());

    // A crash of the renderer marks the page and fails the run.
    auto ex = co_await asio::this_coro::executor;
    async::spawn(ex, page::call(*page, "Page.crash", json::object())).detach();
    auto state = page->state;
    auto crashed = [state] { return state->crashed.load(); };  // named: see async.hpp on g++ 12
    EXPECT_TRUE(co_await wait_until(std::move(crashed)));
    CO_ASSERT_TRUE(rc->failure().has_value());
    EXPECT_EQ(rc->failure()->message, "the page crashed");
    EXPECT_EQ(rc->failure()->result, run::RunResult::error);
  });
}

TEST(PageBrowser, EvaluatesScriptsAndCallsFunctionsOnElements) {
  HttpServer server;
  server.page("/e.html", "<html><body><p id='p'>text</p></body></html>");
  with_browser([&](browser::BrowserHandle& b) -> asio::awaitable<void> {
    auto page = co_await open_page(b, server.url("/"), std::vector<std::string>(), run_control());
    CO_ASSERT_TRUE(page.has_value());
    EXPECT_EQ(op_text(co_await page::navigate(*page, server.url("/e.html"))), "ok");
    EXPECT_EQ(co_await eval(*page, "1 + 1"), 2);
    EXPECT_EQ(co_await eval(*page, "undefined"), json());
    EXPECT_EQ(co_await eval(*page, "({b: [1, 'x'], a: null})"), json::parse(R"({"a":null,"b":[1,"x"]})"));
    EXPECT_EQ(co_await eval(*page, "new Promise(r => setTimeout(() => r('later'), 10))"), "later");
    EXPECT_EQ(co_await eval(*page, "Promise.reject(new Error('nope'))"), "error: page script: Error: nope");
    EXPECT_EQ(co_await eval(*page, "throw new TypeError('boom')"), "error: page script: TypeError: boom");
    EXPECT_EQ(co_await eval(*page, "(() => { throw 'plain'; })()"), "error: page script: Uncaught");
    EXPECT_EQ(co_await eval(*page, "this is not js"), "error: page script: SyntaxError: Unexpected identifier 'is'");
    auto url = co_await page::current_url(*page);
    EXPECT_EQ(url ? *url : "", server.url("/e.html"));

    auto p = co_await find(*page, css("#p"));
    CO_ASSERT_TRUE(p.has_value());
    std::vector<json> args{json("a"), json(2)};
    auto joined = co_await page::call_function_on(*page, *p, "function (a, b) { return this.id + a + b; }", args);
    EXPECT_EQ(joined ? *joined : json(), "pa2");
    auto none = co_await page::call_function_on(*page, *p, "function () { return arguments.length; }",
                                                std::vector<json>());
    EXPECT_EQ(none ? *none : json(), 0);
    auto threw = co_await page::call_function_on(*page, *p, "function () { null.x; }", std::vector<json>());
    EXPECT_EQ(op_text(threw).rfind("error: page script: TypeError", 0), 0u) << op_text(threw);
    auto bad = co_await page::call_function_on(*page, "no-such-object", "function () {}", std::vector<json>());
    EXPECT_EQ(op_text(bad).rfind("error: browser: Runtime.callFunctionOn: ", 0), 0u) << op_text(bad);
  });
}

// ---- element query ------------------------------------------------------------------

constexpr const char* kQueryPage = R"(<html><head><style>.gone{display:none}.hid{visibility:hidden}
  .col{visibility:collapse}</style></head><body>
  <div class="three gone">one</div><div class="three" id="second">two</div><div class="three">three</div>
  <div class="none gone">x</div><div class="none hid">y</div>
  <span class="col" id="collapsed">collapsed</span>
  <div id="box"><button id="save">Save</button></div>
  <div id="wrapper"><span>Send <b>now</b></span></div>
  <script>var s = 'Save';</script><noscript>Save</noscript>
  <p id="para">some text</p><p id="attr" data-x="1">attr</p>
  <div id="host"></div>
  <nav><button>Autosave</button><button>Save as</button><button aria-label="  Saving   all  ">x</button></nav>
  <script>
    const outer = document.getElementById('host').attachShadow({mode: 'open'});
    outer.innerHTML = '<span class="deep">level1</span><div id="inner-host"></div>';
    const inner = outer.getElementById('inner-host').attachShadow({mode: 'open'});
    inner.innerHTML = '<span class="deep" id="deepest">level2</span>';
  </script></body></html>)";

TEST(PageBrowser, QueriesByCssXPathPierceAndText) {
  HttpServer server;
  server.page("/q.html", kQueryPage);
  with_browser([&](browser::BrowserHandle& b) -> asio::awaitable<void> {
    auto page = co_await open_page(b, server.url("/"), std::vector<std::string>(), run_control());
    CO_ASSERT_TRUE(page.has_value());
    EXPECT_EQ(op_text(co_await page::navigate(*page, server.url("/q.html"))), "ok");
    // The text or id of what a selector finds, and its visibility: "text/visible".
    auto probe = [&](api::Selector s) -> asio::awaitable<std::string> {
      auto found = co_await page::query(*page, s);
      if (!found) co_return op_text(found);
      if (!*found) co_return "none";
      auto text = co_await page::call_function_on(*page, (*found)->object_id,
                                                  "function () { return this.id || this.textContent; }",
                                                  std::vector<json>());
      co_return (text ? text.value().get<std::string>() : op_text(text)) + ((*found)->visible ? "/visible" : "/hidden");
    };
    EXPECT_EQ(co_await probe(css(".three")), "second/visible");
    EXPECT_EQ(co_await probe(css(".none")), "x/hidden");
    EXPECT_EQ(co_await probe(css(".nothing")), "none");
    EXPECT_EQ(co_await probe(css("#collapsed")), "collapsed/hidden");
    EXPECT_EQ(co_await probe(css("[")),
              "error: invalid selector { css: \"[\" }: SyntaxError: Failed to execute 'querySelectorAll' on "
              "'Document': '[' is not a valid selector.");
    EXPECT_EQ(co_await probe(xpath("//p[@id='para']/text()")), "para/visible");
    EXPECT_EQ(co_await probe(xpath("//p[@id='attr']/@data-x")), "none");
    EXPECT_EQ(co_await probe(xpath("//*[@class='three']")), "second/visible");
    EXPECT_EQ((co_await probe(xpath("//["))).rfind("error: invalid selector { xpath: \"//[\" }: ", 0),
              0u);
    EXPECT_EQ(co_await probe(pierce(".deep")), "level1/visible");
    EXPECT_EQ(co_await probe(pierce("#deepest")), "deepest/visible");
    EXPECT_EQ(co_await probe(css("#deepest")), "none");
    EXPECT_EQ(co_await probe(text_sel("  Save ")), "save/visible");
    EXPECT_EQ(co_await probe(text_sel("send now")), "Send now/visible");
    EXPECT_EQ(co_await probe(text_sel("OME TEX")), "para/visible");
    EXPECT_EQ(co_await probe(text_sel("var s")), "none");
    // A description gives the tag and the text of what was found.
    auto save = co_await find(*page, css("#wrapper span"));
    CO_ASSERT_TRUE(save.has_value());
    const SecretValues no_secrets;
    auto described = co_await page::describe(*page, *save, no_secrets);
    CO_ASSERT_TRUE(described.has_value());
    EXPECT_EQ((*described)["tag"], "span");
    EXPECT_EQ((*described)["text"], "Send now");
    api::Selector::Desktop desktop;
    desktop.automationId = "x";
    api::Selector desktop_selector{desktop};
    EXPECT_EQ(co_await probe(desktop_selector), "error: { automationId: \"x\" } is a desktop selector");
  });
}

TEST(PageBrowser, QueriesByRoleAndName) {
  HttpServer server;
  server.page("/q.html", kQueryPage);
  server.page("/only.html", "<html><body><button>Autosave</button><button>Save as</button></body></html>");
  with_browser([&](browser::BrowserHandle& b) -> asio::awaitable<void> {
    auto page = co_await open_page(b, server.url("/"), std::vector<std::string>(), run_control());
    CO_ASSERT_TRUE(page.has_value());
    EXPECT_EQ(op_text(co_await page::navigate(*page, server.url("/q.html"))), "ok");
    auto text_of = [&](std::optional<std::string> role,
                       std::optional<std::string> name) -> asio::awaitable<std::string> {
      api::Selector selector = role_name(role, name);
      auto found = co_await page::query(*page, selector);
      if (!found) co_return op_text(found);
      if (!*found) co_return "none";
      auto text = co_await page::call_function_on(*page, (*found)->object_id,
                                                  "function () { return this.id || this.textContent; }",
                                                  std::vector<json>());
      co_return text ? text.value().get<std::string>() : op_text(text);
    };
    EXPECT_EQ(co_await text_of("button", "Save"), "save");
    EXPECT_EQ(co_await text_of("button", "saving all"), "x");
    EXPECT_EQ(co_await text_of(std::nullopt, "Save as"), "Save as");
    EXPECT_EQ(co_await text_of("button", "nothing like it"), "none");
    EXPECT_EQ(co_await text_of("paragraph", std::nullopt), "para");
    EXPECT_EQ(op_text(co_await page::navigate(*page, server.url("/only.html"))), "ok");
    EXPECT_EQ(co_await text_of("button", "Save"), "Autosave");
  });
}

// ---- role script against the accessibility tree ---------------------------------

// The roles the role script tells by itself.
constexpr std::array<const char*, 67> kScriptRoles{
    "button", "link", "heading", "textbox", "searchbox", "combobox", "spinbutton", "slider", "checkbox", "radio",
    "listbox", "option", "image", "listitem", "list", "table", "row", "cell", "gridcell", "columnheader",
    "rowheader", "navigation", "main", "banner", "contentinfo", "complementary", "region", "form", "dialog",
    "group", "paragraph", "separator", "progressbar", "meter", "figure", "article", "search", "status", "term",
    "definition", "blockquote", "alert", "alertdialog", "application", "document", "feed", "grid", "log",
    "marquee", "math", "menu", "menubar", "menuitem", "menuitemcheckbox", "menuitemradio", "note", "radiogroup",
    "scrollbar", "switch", "tab", "tablist", "tabpanel", "timer", "toolbar", "tooltip", "tree", "treegrid"};

struct RoleFixture {
  const char* what;
  const char* html;
  std::vector<std::string> unsure;  // roles the script declines on this page
};

const std::vector<RoleFixture>& role_fixtures() {
  static const std::vector<RoleFixture> fixtures{
      {"implicit roles",
       R"(<button>Save</button><input type=submit><input type=reset><input type=button><input type=image alt=Go>
       <input type=image><a href=#>link</a><a>no link</a><h2>Head</h2><input><input type=password><input type=email>
       <textarea></textarea><input list=dl><datalist id=dl><option>x</option></datalist><input type=search>
       <input type=number><input type=range><input type=checkbox><input type=radio><input type=color>
       <select><option>One</option><optgroup label=G><option>Two</option></optgroup></select>
       <select multiple><option>A</option></select><select size=3><option>B</option></select>
       <img alt=Pic><img alt="" src="data:,"><img alt="" title=T><img alt="" aria-label=Named>
       <svg width=9 height=9><title>Drawn</title></svg><svg width=9 height=9></svg><svg width=9 height=9 aria-label=L></svg>
       <ul><li>Li</li></ul><li>Orphan</li><ol><li>o</li></ol><menu><li>m</li></menu><ul role=none><li>plain</li></ul>
       <nav>n</nav><main>m</main><header>h</header><footer>f</footer><aside>a</aside><section>s</section>
       <section aria-label=S>s</section><form>f</form><form aria-label=F>f</form><dialog open>d</dialog>
       <fieldset><legend>Legend</legend>x</fieldset><details open><summary>Sum</summary>x</details><address>ad</address>
       <p>para</p><hr><progress></progress><meter></meter><figure>fg<figcaption>cap</figcaption></figure>
       <article>art</article><search>se</search><output>o</output><dl><dt>t</dt><dd>d</dd></dl><dfn>df</dfn>
       <blockquote>b</blockquote><div contenteditable>edit</div>)",
       {}},
      {"explicit roles",
       R"(<div role=tab>tab</div><div role=menuitem>mi</div><div role="foo button">fb</div><div role="  LINK  button">lb</div>
       <div role=img aria-label=x>i</div><div role=region>unnamed</div><div role=region aria-label=R>r</div>
       <div role=form>unnamed</div><div role=form aria-label=F>f</div><div role=presentation tabindex=0>pt</div>
       <button role=none>bn</button><a href=# role=presentation>pl</a><div role=switch>sw</div><div role=checkbox aria-label=box>inner</div>
       <div role=option>loose</div><div role=listbox><div role=option>in box</div></div><div role=treeitem>loose</div>
       <div role=tree><div role=treeitem>in tree</div></div><div role=listitem>loose</div><div role=list><span><div role=listitem>nested</div></span></div>
       <div role=directory><div role=listitem>dir</div></div><div role=textbox contenteditable>ed</div><div role=sectionhead>sh</div>
       <div role=alert>al</div><div role=alertdialog>ad</div><div role=application>ap</div><div role=document>doc</div>
       <div role=feed>fe</div><div role=log>lg</div><div role=marquee>mq</div><div role=math>ma</div>
       <div role=menu><div role=menuitemcheckbox>mc</div><div role=menuitemradio>mr</div></div><div role=menubar>mb</div>
       <div role=note>no</div><div role=radiogroup>rg</div><div role=scrollbar>sb</div><div role=tablist>tl</div>
       <div role=tabpanel>tp</div><div role=timer>ti</div><div role=toolbar>tb</div><div role=tooltip>tt</div>
       <div role=treegrid>tg</div><div role=grid>gr</div><div role=row>row</div><div role=cell>c</div>
       <div role=heading>hd</div><div role=searchbox>sbx</div><div role=spinbutton>sp</div><div role=slider>sl</div>
       <div role=combobox>cb</div><div role=radio>ra</div><div role=button>bt</div><div role=link>lk</div>
       <div role=doc-chapter>chapter</div><div role=graphics-document>gd</div><button role=generic>bg</button>
       <a href=# role=generic>ag</a><h2 role=generic>hg</h2><ul><li role=none>ln</li></ul><nav role=none>nn</nav>
       <input role=none><h3 role=none>h3n</h3><h3 role=none aria-label=L>h3l</h3><div role="none button">nb</div>
       <p role=heading>ph</p>)",
       {}},
      {"names",
       R"(<input placeholder=ph><input placeholder=ph aria-label=AL><label for=a3>Lab</label><input id=a3 placeholder=ph title=ti>
       <input placeholder=ph title=ti><label>Wrap <input value=v> after</label><label>Outer <select><option>o</option></select></label>
       <button title=tt></button><button title=tt>content</button><button aria-labelledby="x1 x2">c</button>
       <span id=x1>Hello</span><span id=x2 hidden>Hidden</span><button><img alt=icon> Del</button>
       <button><span aria-hidden=true>X</span>Close</button><button><span style=display:none>X</span>Close2</button>
       <button><span style=visibility:hidden>X</span>Close3</button><button><span style=opacity:0>op</span>x</button>
       <button>A<br>B</button><button><span aria-label=Lbl>txt</span></button><a href=# title=lt></a>
       <a href=#><img alt=""></a><label for=a16>L1</label><label for=a16>L2</label><input id=a16 type=checkbox>
       <label id=lb17>Pre <input type=text value=inner> post</label><input aria-labelledby=lb17>
       <button>Mix <input value=val> <select><option>s1</option><option selected>s2</option></select>
       <input type=range value=30> <input type=checkbox></button><h1><span>Big</span> <em>title</em></h1>
       <button aria-label="  ">c22</button><button aria-labelledby=missing>c23</button><input type=submit value="Go now">
       <input type=image title=imgt><input type=reset value=""><button><div>a</div>b<span>c</span><p>d</p></button>
       <button><div style="display:inline-block">ib</div>t</button><button><span style="display:block">sb</span>t</button>
       <button><svg><title>svgt</title></svg></button><button>&nbsp;sp&nbsp;ace&nbsp;</button><a href=#><div>blk</div><div>two</div></a>
       <button aria-labelledby=self aria-label=me id=self>self</button><input aria-labelledby="x1 own" value=myval id=own>
       <label><input type=checkbox aria-label=AL> txt</label><label for=tl>Outer <input aria-label=Emb value=EV></label><input id=tl>
       <label id=lbl2>Name:</label><input aria-labelledby=lbl2 placeholder=pp><h2 title=ht></h2><h2 aria-label=ha>content</h2>
       <ul><li tabindex=0>focus li</li></ul><p tabindex=0>para focus</p><fieldset><legend>Leg <b>end</b></legend></fieldset>
       <div role=button>Press <span hidden>X</span><i style=display:none>Y</i> <span aria-hidden=true>Z</span>me</div>
       <button>★ Star</button><a href=#><img alt=Logo></a><a href=#><img alt=Logo2> text</a>
       <button>x<input type=checkbox title=cbt></button><button><span>a</span><span style="display:inline-flex">b</span></button>
       <select><option label=Lab>text</option><option label="">empty label</option></select><button>a<wbr>b</button>
       <label for=bb>For label</label><button id=bb>content</button><label>wrapping <button>btn</button></label>
       <img alt=A aria-label=B><input type=button value=V aria-label=AL><a href=# aria-label=AL>content</a>
       <input type=checkbox role=switch aria-label=sw><a href=# role=button>link button</a><output id=ou>out</output>
       <label for=ou>OutLabel</label><label><input type=radio> Radio A</label><input aria-label="  " title=T placeholder=P>
       <button><span role=img aria-label=Star>*</span> Rate</button><h4><abbr title="World Health Organization">WHO</abbr></h4>
       <table><caption>T cap</caption><tr><th>x</th></tr></table><figure><img alt=f><figcaption>Fig cap</figcaption></figure>)",
       {}},
      {"tables",
       R"(<table><caption>Cap</caption><tr tabindex=0><th>H1</th><th>H2</th></tr><tr><th>R</th><td>v</td></tr></table>
       <table><thead><tr><td>h</td></tr></thead><tr><td>b</td></tr></table>
       <table><tr><th scope=row>Row</th><td>v</td><th scope=col>col</th></tr></table>
       <table role=grid><tr><td>g1</td><td>g2</td></tr></table><table role=presentation><tr><th>t</th></tr></table>
       <table role=table><tr><td>explicit</td></tr></table>)",
       {}},
      {"landmarks, shadow roots and hidden parts",
       R"(<main><header>hm</header><aside>am</aside><footer>fm</footer></main><section><aside aria-label=named>x</aside></section>
       <nav><header>hn</header></nav><article><aside>a2</aside><header>in article</header></article>
       <div role=region aria-label=R><header>in region</header></div><div role=main><footer>f</footer></div>
       <div id=h1></div><div id=h2><span>slotted</span></div><button style="display:contents">dcb</button>
       <div style="display:none"><button style="display:contents">dcn</button></div>
       <div aria-hidden=true><div id=h3></div><button>ah</button></div><div inert><button>inert</button></div>
       <button hidden>hid</button><button style="visibility:hidden">vh</button><button style="opacity:0">op</button>
       <div style="visibility:hidden"><button style="visibility:visible">vv</button></div><button aria-hidden=false>ahf</button>
       <details><summary>S2</summary><button>closed details</button></details>
       <select><option hidden>hidopt</option><option>vis</option></select><div style="display:none"><select><option>x</option></select></div>
       <script>
         const r1 = document.getElementById('h1').attachShadow({mode: 'open'});
         r1.innerHTML = '<button>Shadow</button><label for=si>SL</label><input id=si><div id=inner></div>' +
             '<div style="display:contents"><button>dc</button></div>';
         r1.getElementById('inner').attachShadow({mode: 'open'}).innerHTML = '<a href=#>deeper</a>';
         document.getElementById('h2').attachShadow({mode: 'open'}).innerHTML = '<button>In <slot></slot></button>';
         document.getElementById('h3').attachShadow({mode: 'open'}).innerHTML = '<button>under hidden</button>';
       </script>)",
       {}},
      {"generated content and case",
       R"(<style>.bf::before{content:"Be "}.bf::after{content:" Af"}.up{text-transform:uppercase}
       .cap{text-transform:capitalize}.shout{text-transform:uppercase}:is(.bang)::after{content:"!"}
       .icon::before{content:"\2605 "}*,*::before{box-sizing:border-box}.clear::after{content:""}</style>
       <button class=bf>pse</button><button class=up>up</button><button class="cap clear">hello world-wide</button>
       <button style="text-transform:lowercase">LOW</button><a href=# class=bf><span class=up>in</span> link</a>
       <div class=shout><button>inherited</button><a href=#><b>deep</b>er</a></div><button class=bang>wow</button>
       <button><i class=icon></i>Starred</button><button class=icon>Self</button><button>plain</button>)",
       {}},
      {"a sign-in form, menus and hidden text",
       R"(<style>.sr-only{position:absolute;width:1px;height:1px;margin:-1px;overflow:hidden;clip:rect(0,0,0,0)}</style>
       <form><label for=email>Email address</label><input type=email id=email placeholder="you@example.com">
       <label for=pw>Password</label><input type=password id=pw><input type=checkbox id=rem><label for=rem>Remember me</label>
       <button type=submit>Sign in</button></form><button><span class=sr-only>Close</span><span aria-hidden=true>&times;</span></button>
       <label>Button label <button>inner</button></label><a href=#><svg viewBox="0 0 9 9"><title>Home</title></svg></a>
       <a href=# title=Profile><img alt=""> Me</a><h1><img alt=Logo> Company</h1><h2><a href=#>Linked heading</a></h2>
       <button>Send<input type=hidden value=kept></button><nav><ul><li><a href=#>About <span>3</span></a></li></ul></nav>
       <select aria-label=Country><option>France</option><option selected>Italy</option></select>
       <label>Size <select><option>S</option><option selected>M</option></select></label>
       <div role=tablist><button role=tab>First tab</button></div><label>Agree <input type=checkbox> to terms</label>
       <button><span style="visibility:hidden"><span style="visibility:visible">shown</span> not</span>x</button>
       <ul role=menu><li role=menuitem>Cut</li><li role=menuitem><a href=#>Copy</a></li></ul>
       <textarea aria-label=Comment>typed</textarea><input value=prefilled aria-labelledby=lblx><span id=lblx>Search <b>here</b></span>
       <input type=range value=4 aria-valuetext=four aria-label=Level><button>Level <input type=range value=4 aria-valuetext=four></button>
       <p>Para with <a href=#>inline link</a> and <button>inline button</button>.</p><dialog><button>In closed dialog</button></dialog>
       <button disabled>Disabled</button><a href=#>  spaced
          text  </a><a href=#><span>Multi</span><span>Part</span></a>
       <button aria-labelledby=hv>x</button><div id=hv style="visibility:hidden">Hidden <span>child</span> <b style="display:none">none</b></div>
       <button aria-labelledby=hd>y</button><div id=hd hidden>Gone <span>child</span> <i aria-hidden=true>ah</i></div>
       <button aria-labelledby=vis>w</button><div id=vis>Seen <span hidden>unseen</span> <span aria-hidden=true>no</span></div>)",
       {}},
      {"widgets and what their names take from descendants",
       R"(<div role=combobox aria-expanded=true aria-controls=lb1 aria-label=Fruit><input aria-label=typed></div>
       <ul role=listbox id=lb1><li role=option aria-selected=true>Apple</li><li role=group><span role=option>Grouped</span></li></ul>
       <div role=menu><div role=group><div role=menuitem>G item</div></div><div role=menuitemcheckbox aria-checked=true>Check</div></div>
       <ul role=tree><li role=treeitem aria-expanded=true>Parent<ul role=group><li role=treeitem>Child</li></ul></li></ul>
       <div role=list><div role=none><div role=listitem>through none</div></div><div role=generic><div role=listitem>through generic</div></div></div>
       <div role=listbox><div role=presentation><div role=option>via pres</div></div><div><div role=option>via div</div></div></div>
       <ol><li><ul role=presentation><li>nested pres</li></ul></li></ol><ul><template><li>tpl</li></template><li>real</li></ul>
       <div role=grid><div role=row><div role=gridcell>gc1</div><div role=columnheader>colh</div></div></div>
       <div role=table><div role=rowgroup><div role=row><div role=cell>tc</div></div></div></div>
       <div role=tablist><div role=tab tabindex=0>Tab <b>one</b></div></div><div role=dialog aria-labelledby=dh><h2 id=dh>Dialog title</h2></div>
       <button>Btn <ul role=group><li>in group</li></ul></button><button>Btn2 <ul><li>in list</li></ul></button>
       <div role=tree><div role=treeitem>T2 <span>span</span> <div>div</div> <div role=group>grp</div> <div role=tree>sub</div></div></div>
       <div role=menu><div role=menuitem>MI <div role=menu><div role=menuitem>sub</div></div></div></div>
       <a href=#>Link <div role=group>g</div> <span role=list>l</span> <div role=region aria-label=x>reg</div></a>
       <button><h3>head in btn</h3><a href=#>link in btn</a><input type=checkbox></button>
       <div id=each></div>
       <script>
         // A link around an element of each role, with and without a name of its own.
         const roles = ('alert alertdialog application article banner blockquote button caption cell checkbox code ' +
             'columnheader combobox complementary contentinfo definition deletion dialog directory document emphasis ' +
             'feed figure form generic grid gridcell group heading img insertion link list listbox listitem log main ' +
             'mark marquee math menu menubar menuitem meter navigation none note option paragraph progressbar radio ' +
             'radiogroup region row rowgroup rowheader scrollbar search searchbox separator slider spinbutton status ' +
             'strong switch tab table tablist tabpanel term textbox time timer toolbar tooltip tree treegrid treeitem').split(' ');
         document.getElementById('each').innerHTML = roles.map((r) =>
             `<a href=#>L <span role=${r}>C${r}</span></a><a href=#>L <span role=${r} aria-label=N${r}>C${r}</span></a>`).join('');
       </script>)",
       {}},
      {"undecided tables and built-in pickers",
       R"(<table><tr><td>layout</td><td>cell</td></tr></table><input type=date><input type=file><button>b</button>
       <a href=#>decided</a>)",
       {"button", "cell", "gridcell", "row", "table"}},
  };
  return fixtures;
}

// The role and name of every element of the script's roles, "role: name"
// by "number tag#id", as the accessibility tree gives them and as the role
// script does; the roles the script declined.
struct RoleNames {
  std::map<std::string, std::string> tree, script;
  std::vector<std::string> declined;
};

asio::awaitable<RoleNames> role_names(const page::Page& page) {
  RoleNames out;
  // Every element (also in open shadow roots) gets a number to meet again.
  co_await eval(page, R"((() => { let i = 0; const walk = (root) => { for (const e of root.querySelectorAll('*')) {
      e.setAttribute('data-qk', String(i++)); if (e.shadowRoot) walk(e.shadowRoot); } }; walk(document); return i; })())");
  const auto is_script_role = [](const std::string& role) {
    return std::find(kScriptRoles.begin(), kScriptRoles.end(), role) != kScriptRoles.end();
  };
  auto tree = co_await page::call(page, "Accessibility.getFullAXTree", json::object());
  if (!tree) {
    out.tree["error"] = op_text(tree);
    co_return out;
  }
  for (const auto& node : (*tree)["nodes"]) {
    if (node.value("ignored", false) || !node.contains("backendDOMNodeId")) continue;
    const std::string role = node["role"].value("value", "");
    if (!is_script_role(role)) continue;
    json params{{"backendNodeId", node["backendDOMNodeId"]}};
    auto described = co_await page::call(page, "DOM.describeNode", std::move(params));
    if (!described) continue;
    const json& dom = (*described)["node"];
    std::string key, id;
    const json attributes = dom.value("attributes", json::array());
    for (std::size_t i = 0; i + 1 < attributes.size(); i += 2) {
      if (attributes[i] == "data-qk") key = attributes[i + 1];
      if (attributes[i] == "id") id = attributes[i + 1];
    }
    if (key.empty()) continue;  // the browser's own parts of a control
    std::string tag = dom.value("localName", "");
    const json* name = member_at(node, "/name/value");
    out.tree[key + " " + tag + "#" + id] =
        role + ": " + page::normalize_name(name && name->is_string() ? name->get<std::string>() : std::string());
  }
  for (const char* role : kScriptRoles) {
    auto listed = co_await eval(page, fmt::format(
        "(() => {{ const r = ({})({}, null, true); return r && r.map(([e, n]) => "
        "[e.getAttribute('data-qk') + ' ' + e.localName + '#' + e.id, n]); }})()",
        page::ROLE_FUNCTION, json(role).dump()));
    if (listed.is_null()) {
      out.declined.emplace_back(role);
      continue;
    }
    if (!listed.is_array()) {
      out.script["error " + std::string(role)] = listed.dump();
      continue;
    }
    for (const auto& entry : listed) {
      auto& slot = out.script[entry[0].get<std::string>()];
      slot += (slot.empty() ? "" : " | ") + std::string(role) + ": " + entry[1].get<std::string>();
    }
  }
  std::sort(out.declined.begin(), out.declined.end());
  // Elements of a role the script declined are not compared.
  for (auto it = out.tree.begin(); it != out.tree.end();) {
    const std::string role = it->second.substr(0, it->second.find(':'));
    if (std::find(out.declined.begin(), out.declined.end(), role) != out.declined.end()) it = out.tree.erase(it);
    else ++it;
  }
  co_return out;
}

TEST(PageBrowser, RoleScriptGivesTheRolesAndNamesOfTheAccessibilityTree) {
  HttpServer server;
  const auto& fixtures = role_fixtures();
  for (std::size_t i = 0; i < fixtures.size(); ++i)
    server.page(fmt::format("/f{}.html", i), fmt::format("<!doctype html><html><body>{}</body></html>", fixtures[i].html));
  with_browser([&](browser::BrowserHandle& b) -> asio::awaitable<void> {
    auto page = co_await open_page(b, server.url("/"), std::vector<std::string>(), run_control());
    CO_ASSERT_TRUE(page.has_value());
    for (std::size_t i = 0; i < fixtures.size(); ++i) {
      EXPECT_EQ(op_text(co_await page::navigate(*page, server.url(fmt::format("/f{}.html", i)))), "ok");
      const RoleNames seen = co_await role_names(*page);
      EXPECT_FALSE(seen.tree.empty()) << fixtures[i].what;
      EXPECT_EQ(seen.script, seen.tree) << fixtures[i].what;
      EXPECT_EQ(seen.declined, fixtures[i].unsure) << fixtures[i].what;
    }
  });
}

constexpr const char* kRoleRulesPage = R"(<!doctype html><html><body>
  <button id=save-as>Save as</button><button id=save>Save</button>
  <button id=tiny style="width:0;height:0;padding:0;border:0;overflow:hidden">Go</button><button id=go>Go</button>
  <button id=only-tiny style="width:0;height:0;padding:0;border:0;overflow:hidden">Lonely</button>
  <button id=gone style="display:none">Next</button><div aria-hidden=true><button id=muted>Next</button></div>
  <div inert><button id=inert>Next</button></div><button id=next-page>Next page</button>
  <details open><summary id=sum>More</summary>text</details><div id=closed-host></div>
  <table><tr><td id=layout-cell>spread</td></tr></table>
  <script>
    document.getElementById('closed-host').attachShadow({mode: 'closed'}).innerHTML = '<button>Sealed</button>';
  </script></body></html>)";

// Role selectors: the role script's answer and the query's, "id/visible"
// (or "none"), for each rule.
TEST(PageBrowser, RoleQueriesPreferExactNamesVisibleElementsAndFallBackToTheTree) {
  HttpServer server;
  server.page("/rules.html", kRoleRulesPage);
  server.page("/other.html", "<html><body><a href=/rules.html id=back>Back</a><button id=stay>Stay</button></body></html>");
  with_browser([&](browser::BrowserHandle& b) -> asio::awaitable<void> {
    auto page = co_await open_page(b, server.url("/"), std::vector<std::string>(), run_control());
    CO_ASSERT_TRUE(page.has_value());
    EXPECT_EQ(op_text(co_await page::navigate(*page, server.url("/rules.html"))), "ok");
    const auto show = [&](Result<std::optional<page::PageElement>, run::OpError> found) -> asio::awaitable<std::string> {
      if (!found) co_return op_text(found);
      if (!*found) co_return "none";
      auto text = co_await page::call_function_on(*page, (*found)->object_id,
                                                  "function () { return this.id || this.textContent; }",
                                                  std::vector<json>());
      co_return (text ? text->get<std::string>() : op_text(text)) + ((*found)->visible ? "/visible" : "/hidden");
    };
    // What the script alone finds and what the query finds.
    const auto both = [&](std::string role, std::optional<std::string> name) -> asio::awaitable<std::string> {
      const api::Selector::RoleName selector{role, name};
      const api::Selector whole{selector};
      const std::string alone = co_await show(co_await page::query_role_script(*page, selector));
      const std::string queried = co_await show(co_await page::query(*page, whole));
      co_return alone + " " + queried;
    };
    struct Case {
      std::string role;
      std::optional<std::string> name;
      std::string expected;
    };
    const std::vector<Case> cases{
        // An exact name wins over one that only holds the text.
        {"button", "Save", "save/visible save/visible"},
        {"button", "save", "save-as/visible save-as/visible"},
        {"button", "  Save   AS ", "save-as/visible save-as/visible"},
        // A visible element wins; an element that is not visible is still found.
        {"button", "Go", "go/visible go/visible"},
        {"button", "Lonely", "only-tiny/hidden only-tiny/hidden"},
        // What the tree leaves out is not found, whatever its name.
        {"button", "Next", "next-page/visible next-page/visible"},
        // A role without a name: its first element.
        {"button", std::nullopt, "save-as/visible save-as/visible"},
        // Nothing of the role holds the name; nothing for the tree either.
        {"link", "Save", "none none"},
        // Roles the script does not know, elements it cannot see and tables it
        // cannot judge: the tree answers.
        {"DisclosureTriangle", "More", "none sum/visible"},
        {"button", "Sealed", "none Sealed/visible"},
        {"LayoutTableCell", "spread", "none layout-cell/visible"},
    };
    for (const auto& c : cases) EXPECT_EQ(co_await both(c.role, c.name), c.expected) << c.role << " " << c.name.value_or("-");

    // The script's function is kept by the page; a new document makes it again.
    EXPECT_EQ(op_text(co_await page::navigate(*page, server.url("/other.html"))), "ok");
    EXPECT_EQ(co_await both("button", "Stay"), "stay/visible stay/visible");
    EXPECT_EQ(co_await both("link", "back"), "back/visible back/visible");
    EXPECT_EQ(op_text(co_await page::navigate(*page, server.url("/rules.html"))), "ok");
    EXPECT_EQ(co_await both("button", "Save"), "save/visible save/visible");
  });
}

// `zeros` buttons of no size, zz1, zz2, ..., then a visible one, zz-real;
// with `declined`, a file input after them, whose buttons the role script
// cannot tell, so that the accessibility tree answers a role query.
std::string zero_size_buttons_page(int zeros, bool declined) {
  std::string body;
  for (int i = 1; i <= zeros; ++i) {
    body += fmt::format(
        "<button id=zz{0} style=\"width:0;height:0;padding:0;border:0;overflow:hidden\">zz{0}</button>", i);
  }
  body += "<button id=zz-real>zz-real</button>";
  if (declined) body += "<input type=file id=upload>";
  return "<html><body>" + body + "</body></html>";
}

// A query by role and name looks at the first 50 matches for a visible one,
// on either road: past them, a visible match is not looked for, and the
// first match is found, not visible.
TEST(PageBrowser, RoleQueriesLookAtTheFirstFiftyMatchesOnEitherRoad) {
  struct Layout {
    int zeros;
    bool declined;
  };
  const std::vector<Layout> layouts{{49, false}, {50, false}, {55, false}, {49, true}, {50, true}, {55, true}};
  HttpServer server;
  const auto path = [](const Layout& l) { return fmt::format("/z{}-{}.html", l.zeros, l.declined ? "tree" : "script"); };
  for (const auto& l : layouts) server.page(path(l), zero_size_buttons_page(l.zeros, l.declined));
  with_browser([&](browser::BrowserHandle& b) -> asio::awaitable<void> {
    auto page = co_await open_page(b, server.url("/"), std::vector<std::string>(), run_control());
    CO_ASSERT_TRUE(page.has_value());
    const auto show = [&](Result<std::optional<page::PageElement>, run::OpError> found) -> asio::awaitable<std::string> {
      if (!found) co_return op_text(found);
      if (!*found) co_return "none";
      auto text = co_await page::call_function_on(*page, (*found)->object_id,
                                                  "function () { return this.id || this.textContent; }",
                                                  std::vector<json>());
      co_return (text ? text->get<std::string>() : op_text(text)) + ((*found)->visible ? "/visible" : "/hidden");
    };
    // What the role script alone finds and what the query finds.
    const auto both = [&](std::string role, std::optional<std::string> name) -> asio::awaitable<std::string> {
      const api::Selector::RoleName selector{role, name};
      const api::Selector whole{selector};
      const std::string alone = co_await show(co_await page::query_role_script(*page, selector));
      const std::string queried = co_await show(co_await page::query(*page, whole));
      co_return alone + " " + queried;
    };
    for (const auto& l : layouts) {
      const std::string where = path(l);
      EXPECT_EQ(op_text(co_await page::navigate(*page, server.url(where))), "ok") << where;
      // The visible button is the 50th match, or later.
      const std::string first = l.zeros < 50 ? "zz-real/visible" : "zz1/hidden";
      const std::string script = l.declined ? "none" : first;
      EXPECT_EQ(co_await both("button", std::nullopt), script + " " + first) << where;
      EXPECT_EQ(co_await both("button", "zz"), script + " " + first) << where;
      // The limit counts the matches of the name, not every element of the role.
      const std::string real = l.declined ? "none zz-real/visible" : "zz-real/visible zz-real/visible";
      EXPECT_EQ(co_await both("button", "zz-real"), real) << where;
      EXPECT_EQ(co_await both("button", "REAL"), real) << where;
      // A name alone asks the tree's every role.
      EXPECT_EQ(co_await show(co_await page::query(*page, role_name(std::nullopt, "zz"))), first) << where;
      // Other selectors look at every match.
      EXPECT_EQ(co_await show(co_await page::query(*page, css("button"))), "zz-real/visible") << where;
    }
  });
}

// ---- pointer input ---------------------------------------------------------------------

constexpr const char* kPointerPage = R"(<html><body style="margin:0">
  <button id="b" style="position:absolute;left:100px;top:50px;width:80px;height:40px">b</button>
  <div id="gone" style="display:none">gone</div>
  <div id="src" style="position:absolute;left:20px;top:200px;width:50px;height:50px;background:red"></div>
  <div id="below" style="position:absolute;left:20px;top:700px;width:50px;height:50px;background:blue"></div>
  <div style="height:3000px"></div>
  <script>
    window.log = [];
    const b = document.getElementById('b');
    b.addEventListener('click', e => log.push('click' + e.detail));
    b.addEventListener('dblclick', e => log.push('dbl'));
    document.addEventListener('mousedown', e => log.push('down:' + e.target.id + ':' + e.clientX + ',' + e.clientY));
    document.addEventListener('mouseup', e => log.push('up:' + e.target.id + ':' + e.clientX + ',' + e.clientY));
  </script></body></html>)";

TEST(PageBrowser, ClicksAndDrags) {
  HttpServer server;
  server.page("/p.html", kPointerPage);
  with_browser([&](browser::BrowserHandle& b) -> asio::awaitable<void> {
    auto page = co_await open_page(b, server.url("/"), std::vector<std::string>(), run_control(), kSmall);
    CO_ASSERT_TRUE(page.has_value());
    EXPECT_EQ(op_text(co_await page::navigate(*page, server.url("/p.html"))), "ok");
    auto button = co_await find(*page, css("#b"));
    CO_ASSERT_TRUE(button.has_value());
    auto centre = co_await page::element_center(*page, *button);
    CO_ASSERT_TRUE(centre.has_value());
    EXPECT_EQ(*centre, (page::Point{140, 70}));
    EXPECT_EQ(op_text(co_await page::click_element(*page, *button, 1)), "ok");
    EXPECT_EQ(op_text(co_await page::click_element(*page, *button, 2)), "ok");
    EXPECT_EQ(op_text(co_await page::click_element(*page, *button, 3)), "ok");
    EXPECT_EQ(co_await eval(*page, "log.filter(e => !e.startsWith('down') && !e.startsWith('up'))"),
              json::parse(R"(["click1","click1","click2","dbl","click1","click2","dbl","click3"])"));
    EXPECT_EQ(co_await eval(*page, "log = []; 0"), 0);
    EXPECT_EQ(op_text(co_await page::click_at(*page, 140, 70)), "ok");
    EXPECT_EQ(co_await eval(*page, "log"), json::parse(R"(["down:b:140,70","up:b:140,70","click1"])"));

    // An element without a box is not visible; nothing is dispatched.
    auto gone = co_await find(*page, css("#gone"));
    CO_ASSERT_TRUE(gone.has_value());
    EXPECT_EQ(co_await eval(*page, "log = []; 0"), 0);
    EXPECT_EQ(op_text(co_await page::click_element(*page, *gone, 1)), "failed: the element is not visible");
    EXPECT_EQ(co_await eval(*page, "log.length"), 0);

    // A drag to an element below the fold: the page scrolls to the end, and
    // both ends are measured after that, so the press lands on the start and
    // the release on the end.
    auto src = co_await find(*page, css("#src"));
    auto below = co_await find(*page, css("#below"));
    CO_ASSERT_TRUE(src.has_value() && below.has_value());
    EXPECT_EQ(co_await eval(*page, "scrollTo(0, 0); log = []; 0"), 0);
    EXPECT_EQ(op_text(co_await page::drag(*page, *src, *below)), "ok");
    EXPECT_GT(co_await eval(*page, "scrollY"), 100);
    auto log = co_await eval(*page, "log");
    CO_ASSERT_TRUE(log.is_array() && log.size() == 2u);
    EXPECT_EQ(log[0].get<std::string>().rfind("down:src:", 0), 0u) << log.dump();
    EXPECT_EQ(log[1].get<std::string>().rfind("up:below:", 0), 0u) << log.dump();
  });
}

// ---- keyboard and text input -----------------------------------------------------------

constexpr const char* kFormPage = R"(<html><body>
  <input id="t" value="old"><input id="ro" readonly value="keep"><input id="dis" disabled value="keep">
  <input id="pw" type="password" value="secret"><textarea id="ta">line one
line two</textarea>
  <select id="s"><option value="a">A</option><option value="b">B</option></select>
  <select id="sd" disabled><option value="a">A</option><option value="b">B</option></select>
  <div id="ce" contenteditable="true">old <b>rich</b> text</div><p id="long"></p><span id="plain">x</span>
  <script>
    window.events = [];
    for (const el of document.querySelectorAll('input, textarea, select, [contenteditable]')) {
      el.addEventListener('input', () => events.push('input:' + el.id));
      el.addEventListener('change', () => events.push('change:' + el.id));
    }
    window.keys = [];
    document.addEventListener('keydown', e => keys.push(e.key + '/' + e.code + '/' + e.keyCode + '/' +
      (e.ctrlKey ? 'c' : '') + (e.shiftKey ? 's' : '')));
    document.getElementById('long').textContent = 'ab'.repeat(40000);
  </script></body></html>)";

TEST(PageBrowser, FillsClearsTypesPressesAndReads) {
  HttpServer server;
  server.page("/f.html", kFormPage);
  with_browser([&](browser::BrowserHandle& b) -> asio::awaitable<void> {
    auto page = co_await open_page(b, server.url("/"), std::vector<std::string>(), run_control());
    CO_ASSERT_TRUE(page.has_value());
    EXPECT_EQ(op_text(co_await page::navigate(*page, server.url("/f.html"))), "ok");
    auto el = [&](std::string id) -> asio::awaitable<std::string> {
      auto found = co_await find(*page, css("#" + id));
      co_return found ? *found : std::string();
    };
    auto value_of = [&](std::string id) -> asio::awaitable<json> {
      co_return co_await eval(*page, "document.getElementById('" + id + "').value");
    };

    EXPECT_EQ(op_text(co_await page::fill(*page, co_await el("t"), "new \xc3\xa9")), "ok");
    EXPECT_EQ(co_await value_of("t"), "new \xc3\xa9");
    EXPECT_EQ(co_await eval(*page, "events.splice(0)"), json::parse(R"(["input:t","change:t"])"));
    EXPECT_EQ(op_text(co_await page::fill(*page, co_await el("t"), "")), "ok");
    EXPECT_EQ(co_await value_of("t"), "");
    EXPECT_EQ(co_await eval(*page, "events.splice(0)"), json::parse(R"(["input:t","change:t"])"));

    // Read-only and disabled fields refuse fill and clear alike.
    const std::array<std::string, 2> locked{"ro", "dis"};
    for (const auto& id : locked) {
      EXPECT_EQ(op_text(co_await page::fill(*page, co_await el(id), "x")), "error: the element is not editable");
      EXPECT_EQ(op_text(co_await page::clear(*page, co_await el(id))), "error: the element is not editable");
      EXPECT_EQ(co_await value_of(id), "keep");
    }
    EXPECT_EQ(op_text(co_await page::clear(*page, co_await el("plain"))), "error: the element is not editable");

    // Selects: a value of an option, a value no option has, a disabled select.
    EXPECT_EQ(co_await eval(*page, "events.splice(0).length >= 0"), true);
    EXPECT_EQ(op_text(co_await page::fill(*page, co_await el("s"), "b")), "ok");
    EXPECT_EQ(co_await value_of("s"), "b");
    EXPECT_EQ(co_await eval(*page, "events.splice(0)"), json::parse(R"(["input:s","change:s"])"));
    EXPECT_EQ(op_text(co_await page::fill(*page, co_await el("s"), "zzz")), "error: the element has no such option");
    EXPECT_EQ(co_await value_of("s"), "b");
    EXPECT_EQ(op_text(co_await page::fill(*page, co_await el("sd"), "b")), "error: the element is not editable");
    EXPECT_EQ(co_await value_of("sd"), "a");

    EXPECT_EQ(op_text(co_await page::fill(*page, co_await el("ce"), "abc")), "ok");
    EXPECT_EQ(co_await eval(*page, "document.getElementById('ce').innerHTML"), "abc");
    EXPECT_EQ(op_text(co_await page::clear(*page, co_await el("ce"))), "ok");
    EXPECT_EQ(co_await eval(*page, "document.getElementById('ce').textContent"), "");

    // Typing and keys go where the focus is.
    EXPECT_EQ(co_await eval(*page, "document.getElementById('t').focus(); events.splice(0); keys.splice(0); 0"), 0);
    EXPECT_EQ(op_text(co_await page::type_text(*page, "typed")), "ok");
    EXPECT_EQ(op_text(co_await page::type_text(*page, "")), "ok");
    EXPECT_EQ(op_text(co_await page::press(*page, "Shift+a")), "ok");
    EXPECT_EQ(op_text(co_await page::press(*page, "Control+a")), "ok");
    EXPECT_EQ(op_text(co_await page::press(*page, "Backspace")), "ok");
    EXPECT_EQ(op_text(co_await page::press(*page, "Tab")), "ok");
    EXPECT_EQ(op_text(co_await page::press(*page, "Hyper+x")), "error: unknown key Hyper+x");
    EXPECT_EQ(co_await value_of("t"), "");
    EXPECT_EQ(co_await eval(*page, "keys"),
              json::parse(R"(["a/KeyA/65/s","a/KeyA/65/c","Backspace/Backspace/8/","Tab/Tab/9/"])"));
    EXPECT_EQ(co_await eval(*page, "document.activeElement.id"), "ro");
    EXPECT_EQ(co_await eval(*page, "document.getElementById('t').focus(); 0"), 0);
    EXPECT_EQ(op_text(co_await page::press(*page, "x")), "ok");
    EXPECT_EQ(op_text(co_await page::press(*page, "Space")), "ok");
    EXPECT_EQ(co_await value_of("t"), "x ");

    auto read = [&](std::optional<std::string> id) -> asio::awaitable<std::string> {
      std::optional<std::string> handle;
      if (id) handle = co_await el(*id);
      const SecretValues no_secrets;
      auto text = co_await page::read_text(*page, handle, no_secrets);
      co_return text ? *text : op_text(text);
    };
    EXPECT_EQ(co_await read("pw"), "");
    EXPECT_EQ(co_await read("ta"), "line one\nline two");
    std::string cut;
    for (int i = 0; i < 32768; ++i) cut += "ab";
    EXPECT_EQ(co_await read("long"), cut);  // 65536 UTF-16 units of 80000
    auto body = co_await read(std::nullopt);
    EXPECT_NE(body.find("ababab"), std::string::npos);
    EXPECT_GT(body.size(), 80000u);  // the body's text is not cut
  });
}

// A secret that runs across the cut of a description (200 code points) or of
// an element's text (65,536 UTF-16 units) is masked before the cut, so that
// no prefix of it survives; a field's value and the body's text are masked
// whole and not cut.
TEST(PageBrowser, DescriptionsAndTextsAreMaskedBeforeTheyAreCut) {
  const std::string secret = "0123456789";
  HttpServer server;
  server.page("/cut.html", "<html><body><p id=\"short\">" + std::string(195, 'x') + secret + "yyy</p><p id=\"long\">" +
                               std::string(65530, 'a') + secret + std::string(100, 'b') + "</p><input id=\"field\" value=\"" +
                               std::string(70000, 'c') + secret + "\"></body></html>");
  with_browser([&](browser::BrowserHandle& b) -> asio::awaitable<void> {
    auto page = co_await open_page(b, server.url("/"), std::vector<std::string>(), run_control());
    CO_ASSERT_TRUE(page.has_value());
    EXPECT_EQ(op_text(co_await page::navigate(*page, server.url("/cut.html"))), "ok");
    const SecretValues secrets{{"pw", secret}};
    struct Case {
      const char* id;  // nullptr: the whole body
      bool describe;
      std::string expected;
    };
    const Case cases[] = {
        {"short", true, std::string(195, 'x') + "<secr"},
        {"long", false, std::string(65530, 'a') + "<secre"},
        {"field", false, std::string(70000, 'c') + "<secret:pw>"},
        {"short", false, std::string(195, 'x') + "<secret:pw>yyy"},
    };
    for (const auto& c : cases) {
      auto handle = co_await find(*page, css(std::string("#") + c.id));
      CO_ASSERT_TRUE(handle.has_value());
      std::string got;
      if (c.describe) {
        auto described = co_await page::describe(*page, *handle, secrets);
        got = described ? (*described)["text"].get<std::string>() : op_text(described);
      } else {
        auto text = co_await page::read_text(*page, *handle, secrets);
        got = text ? *text : op_text(text);
      }
      EXPECT_EQ(got.size(), c.expected.size()) << c.id;
      EXPECT_EQ(got == c.expected, true) << c.id << ": ..." << got.substr(got.size() > 40 ? got.size() - 40 : 0);
    }
    const std::optional<std::string> whole_body;
    auto body = co_await page::read_text(*page, whole_body, secrets);
    CO_ASSERT_TRUE(body.has_value());
    EXPECT_EQ(body->find("012345"), std::string::npos);
    EXPECT_NE(body->find(std::string(100, 'a') + "<secret:pw>" + std::string(100, 'b')), std::string::npos);
    co_await page::close(*page);
  });
}

// ---- navigation, waits, screenshots, snapshots -----------------------------------------

TEST(PageBrowser, NavigatesAndWaits) {
  HttpServer server;
  server.page("/n.html", R"(<html><body><a id="anchor" href="#part">part</a>
    <script>setTimeout(() => { const d = document.createElement('div'); d.id = 'late'; d.textContent = 'late';
      document.body.appendChild(d); }, 300);</script><div style="height:3000px"></div><p id="part">p</p>
    </body></html>)");
  server.page("/next", "<html><body>next</body></html>");
  server.page("/slow.html", "<html><body><img src='/slow.png'></body></html>");
  server.page("/slow.png", HttpServer::Response{200, "image/png", "", {}, 3000ms});
  with_browser([&](browser::BrowserHandle& b) -> asio::awaitable<void> {
    auto rc = run_control();
    auto page = co_await open_page(b, server.url("/"), std::vector<std::string>(), rc);
    CO_ASSERT_TRUE(page.has_value());
    // A relative address on about:blank has nothing to resolve against.
    EXPECT_EQ(op_text(co_await page::navigate(*page, "/next")),
              "error: invalid URL /next: relative URL without a base");
    EXPECT_EQ(op_text(co_await page::navigate(*page, server.url("/n.html"))), "ok");
    EXPECT_EQ(op_text(co_await page::navigate(*page, "#part")), "ok");
    // A move within the document leaves nothing loading (the browser's own
    // start and stop of it may still be on their way, so looked at once the
    // page has settled: a load left on would hold the settle to the deadline).
    EXPECT_EQ(op_text(co_await page::settle(*page)), "ok");
    EXPECT_FALSE(page->state->loading.load());
    EXPECT_EQ(co_await eval(*page, "location.hash"), "#part");

    EXPECT_EQ(op_text(co_await page::navigate(*page, "/next")), "ok");
    EXPECT_EQ(co_await eval(*page, "location.pathname"), "/next");
    EXPECT_EQ(op_text(co_await page::settle(*page)), "ok");

    // A navigation the browser reports as failed: a port nobody listens on.
    std::string closed_port;
    {
      HttpServer gone;
      closed_port = gone.url("/");
    }
    auto rc2 = run_control();
    std::vector<std::string> extra{"127.0.0.1"};
    auto second = co_await open_page(b, server.url("/"), extra, rc2);
    CO_ASSERT_TRUE(second.has_value());
    EXPECT_EQ(op_text(co_await page::navigate(*second, closed_port)),
              fmt::format("failed: navigation to {} failed: net::ERR_CONNECTION_REFUSED", closed_port));
    EXPECT_FALSE(second->state->loading.load());

    // A load that never ends before the run's deadline ends the navigation as aborted.
    auto rc3 = run_control(Duration::from_millis(1500));
    auto third = co_await open_page(b, server.url("/"), std::vector<std::string>(), rc3);
    CO_ASSERT_TRUE(third.has_value());
    EXPECT_EQ(op_text(co_await page::navigate(*third, server.url("/slow.html"))), "aborted");
    CO_ASSERT_TRUE(rc3->failure().has_value());
    EXPECT_EQ(rc3->failure()->message, "timeout: the run did not finish within 1.5s");
    EXPECT_EQ(op_text(co_await page::settle(*third)), "aborted");
  });
}

// After an input, settle must see a navigation the input started, however
// it starts: a link, a form submission (queued as a task by the browser), a
// script that navigates from a task of its own, a key press that submits.
// Each target answers late, so a settle that missed the start would return
// while the old document is still shown.
TEST(PageBrowser, SettleWaitsForNavigationsThatInputStarted) {
  HttpServer server;
  server.page("/start.html", R"html(<html><body>
    <a id="link" href="/landing?via=link" style="display:block;width:80px;height:30px">link</a>
    <form id="form" action="/landing" method="get"><input id="field" name="via" value="form">
      <button id="submit" style="width:80px;height:30px">send</button></form>
    <button id="later" style="width:80px;height:30px"
      onclick="setTimeout(() => { location.href = '/landing?via=task'; }, 0)">later</button>
    </body></html>)html");
  server.page("/landing", HttpServer::Response{200, "text/html; charset=utf-8",
                                               "<html><body><p id=landed>landed</p></body></html>", {}, 400ms});
  with_browser([&](browser::BrowserHandle& b) -> asio::awaitable<void> {
    auto page = co_await open_page(b, server.url("/"), std::vector<std::string>(), run_control());
    CO_ASSERT_TRUE(page.has_value());
    const std::vector<std::string> ways = {"link", "form", "task", "key"};
    for (const std::string& via : ways) {
      EXPECT_EQ(op_text(co_await page::navigate(*page, server.url("/start.html"))), "ok") << via;
      Result<void, run::OpError> acted = Result<void, run::OpError>();
      if (via == "key") {
        auto field = co_await find(*page, css("#field"));
        CO_ASSERT_TRUE(field.has_value());
        EXPECT_EQ(op_text(co_await page::fill(*page, *field, "key")), "ok");
        acted = co_await page::press(*page, "Enter");
      } else {
        const std::string id = via == "link" ? "#link" : via == "form" ? "#submit" : "#later";
        auto target = co_await find(*page, css(id));
        if (!target) ADD_FAILURE() << via << ": " << id << " not found";
        CO_ASSERT_TRUE(target.has_value());
        acted = co_await page::click_element(*page, *target, 1);
      }
      EXPECT_EQ(op_text(acted), "ok") << via;
      EXPECT_EQ(op_text(co_await page::settle(*page)), "ok") << via;
      EXPECT_FALSE(page->state->loading.load()) << via;
      EXPECT_EQ(co_await eval(*page, "location.search"), "?via=" + via) << via;
      EXPECT_EQ(co_await eval(*page, "document.getElementById('landed') ? 'landed' : 'not yet'"), "landed") << via;
    }
    // Input that starts nothing settles too.
    auto field = co_await find(*page, css("#landed"));
    CO_ASSERT_TRUE(field.has_value());
    EXPECT_EQ(op_text(co_await page::click_element(*page, *field, 1)), "ok");
    EXPECT_EQ(op_text(co_await page::settle(*page)), "ok");
  });
}

TEST(PageBrowser, TakesScreenshotsAndSnapshots) {
  HttpServer server;
  server.page("/s.html", R"(<html><head><title>Shop</title></head><body><h1>Welcome</h1>
    <nav><a href="/cart">Cart</a></nav><button>Buy</button>
    <label><input type="checkbox" checked> Agree</label><input aria-label="Qty" value="2">
    <div><div><span>  deep   text </span></div></div></body></html>)");
  with_browser([&](browser::BrowserHandle& b) -> asio::awaitable<void> {
    auto page = co_await open_page(b, server.url("/"), std::vector<std::string>(), run_control(), kTiny);
    CO_ASSERT_TRUE(page.has_value());
    EXPECT_EQ(op_text(co_await page::navigate(*page, server.url("/s.html"))), "ok");
    auto png = co_await page::screenshot(*page, std::nullopt);
    CO_ASSERT_TRUE(png.has_value() && png->size() > 24);
    EXPECT_EQ(std::string(png->begin(), png->begin() + 8), "\x89PNG\r\n\x1a\n");
    // Width and height of the IHDR chunk: the viewport.
    auto be32 = [&](std::size_t at) { return ((*png)[at] << 24) | ((*png)[at + 1] << 16) | ((*png)[at + 2] << 8) | (*png)[at + 3]; };
    EXPECT_EQ(be32(16), 400);
    EXPECT_EQ(be32(20), 300);
    auto jpeg = co_await page::screenshot(*page, 60u);
    CO_ASSERT_TRUE(jpeg.has_value() && jpeg->size() > 4);
    EXPECT_EQ((*jpeg)[0], 0xFF);
    EXPECT_EQ((*jpeg)[1], 0xD8);

    auto tree = co_await page::snapshot(*page);
    CO_ASSERT_TRUE(tree.has_value());
    const std::string text = tree->dump();
    EXPECT_EQ((*tree)["role"], "RootWebArea");
    EXPECT_EQ((*tree)["name"], "Shop");
    EXPECT_NE(text.find(R"({"level":1,"name":"Welcome","role":"heading"})"), std::string::npos) << text;
    EXPECT_NE(text.find(fmt::format(R"({{"name":"Cart","role":"link","url":"{}"}})", server.url("/cart"))),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(R"({"name":"Buy","role":"button"})"), std::string::npos) << text;
    EXPECT_NE(text.find(R"({"checked":"true","name":"Agree","role":"checkbox"})"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("name":"Qty","role":"textbox","value":"2")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"({"name":"deep text","role":"text"})"), std::string::npos) << text;
    EXPECT_EQ(text.find("InlineTextBox"), std::string::npos);
    EXPECT_EQ(text.find("\"generic\""), std::string::npos);
  });
}

// A tree deeper than the snapshot keeps, where every named group sits in a
// plain wrapper the browser ignores, beside a list and a form: the snapshot
// is the fold of the whole tree.
TEST(PageBrowser, DeepTreesSnapshotAsTheWholeTreeFolds) {
  HttpServer server;
  std::string deep;
  for (int i = 0; i < 240; ++i) deep += fmt::format("<div><div role=\"group\" aria-label=\"g{}\">", i);
  deep += "<button>bottom</button>";
  for (int i = 0; i < 240; ++i) deep += "</div></div>";
  std::string items;
  for (int i = 0; i < 50; ++i) items += fmt::format("<li>item {}</li>", i);
  server.page("/deep.html", "<html><body><ul>" + items + "</ul><label>Qty <input value=\"3\"></label>" + deep +
                                "<h2>after</h2></body></html>");
  with_browser([&](browser::BrowserHandle& b) -> asio::awaitable<void> {
    auto page = co_await open_page(b, server.url("/"), std::vector<std::string>(), run_control(), kTiny);
    CO_ASSERT_TRUE(page.has_value());
    EXPECT_EQ(op_text(co_await page::navigate(*page, server.url("/deep.html"))), "ok");
    auto whole = co_await page::call(*page, "Accessibility.getFullAXTree", json::object());
    CO_ASSERT_TRUE(whole.has_value());
    auto tree = co_await page::snapshot(*page);
    CO_ASSERT_TRUE(tree.has_value());
    EXPECT_EQ(*tree, page::ax_snapshot((*whole)["nodes"]));
    // The chain is cut where the fold stops, far below the top.
    int groups = 0;
    const json* at = &*tree;
    for (;;) {
      const json* next = nullptr;
      if (auto children = at->find("children"); children != at->end())
        for (const auto& child : *children)
          if (child.value("role", "") == "group") next = &child;
      if (!next) break;
      EXPECT_EQ(next->value("name", ""), fmt::format("g{}", groups));
      at = next;
      ++groups;
    }
    EXPECT_GT(groups, 90);
    EXPECT_LT(groups, 101);
    const std::string text = tree->dump();
    EXPECT_NE(text.find(R"({"name":"item 49","role":"text"})"), std::string::npos) << text;
    EXPECT_NE(text.find(R"({"level":2,"name":"after","role":"heading"})"), std::string::npos) << text;
    EXPECT_EQ(text.find("bottom"), std::string::npos);
  });
}

// ---- our URL parser against the browser's ----------------------------------------------

// Every row of the URL table, and every single code point of the Basic
// Multilingual Plane and the emoji planes inside a host, parsed by the
// browser (new URL) and by us: a host on both sides must be the same host.
TEST(PageBrowser, UrlParserAgreesWithTheBrowser) {
  with_browser([&](browser::BrowserHandle& b) -> asio::awaitable<void> {
    auto page = co_await open_page(b, "about:blank", std::vector<std::string>(), run_control());
    CO_ASSERT_TRUE(page.has_value());
    json rows = json::array();
    for (const auto& row : kUrlCases)
      rows.push_back(json{{"input", row.input}, {"base", row.base ? json(row.base) : json()}});
    const std::string script = fmt::format(
        "({}).map(c => {{ try {{ const u = c.base === null ? new URL(c.input) : new URL(c.input, c.base);"
        " return [u.hostname, u.href]; }} catch (e) {{ return null; }} }})",
        rows.dump());
    auto theirs = co_await eval(*page, script);
    CO_ASSERT_TRUE(theirs.is_array() && theirs.size() == std::size(kUrlCases));
    std::size_t i = 0;
    for (const auto& row : kUrlCases) {
      const json& there = theirs[i++];
      auto ours = row.base ? url::parse(row.input, *url::parse(row.base)) : url::parse(row.input);
      SCOPED_TRACE(std::string("input: ") + row.input);
      switch (row.browser) {
        case qn::testing::Browser::Agrees:
          EXPECT_EQ(ours.has_value(), !there.is_null()) << there.dump();
          if (ours && !there.is_null()) {
            EXPECT_EQ(ours->hostname(), there[0]);
            if (ours->special()) { EXPECT_EQ(ours->href(), there[1]); }
          }
          break;
        case qn::testing::Browser::AcceptsOnlyThere:
          EXPECT_FALSE(ours.has_value());
          EXPECT_FALSE(there.is_null());
          break;
        case qn::testing::Browser::AcceptsOnlyHere:
          EXPECT_TRUE(ours.has_value());
          EXPECT_TRUE(there.is_null()) << there.dump();
          break;
      }
    }

    // Single code points between two letters of a host.
    auto sweep = [&](std::uint32_t from, std::uint32_t to) -> asio::awaitable<void> {
      const std::string code = fmt::format(
          "(() => {{ const out = []; for (let c = {}; c < {}; c++) {{ if (c >= 0xD800 && c <= 0xDFFF) {{ "
          "out.push(null); continue; }} try {{ out.push(new URL('http://a' + String.fromCodePoint(c) + "
          "'b/').hostname); }} catch (e) {{ out.push(null); }} }} return out; }})()",
          from, to);
      auto hosts = co_await eval(*page, code);
      if (!hosts.is_array() || hosts.size() != to - from) {
        ADD_FAILURE() << "sweep " << from << ": " << hosts.dump().substr(0, 200);
        co_return;
      }
      std::size_t refused_here = 0;
      for (std::uint32_t c = from; c < to; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        std::string input = "http://a";
        if (c < 0x80) {
          input.push_back(static_cast<char>(c));
        } else {
          // UTF-8 of one code point.
          if (c < 0x800) {
            input.push_back(static_cast<char>(0xC0 | (c >> 6)));
          } else if (c < 0x10000) {
            input.push_back(static_cast<char>(0xE0 | (c >> 12)));
            input.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
          } else {
            input.push_back(static_cast<char>(0xF0 | (c >> 18)));
            input.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            input.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
          }
          input.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
        input += "b/";
        auto ours = url::parse(input);
        const json& there = hosts[c - from];
        if (ours && !there.is_null()) {
          EXPECT_EQ(ours->hostname(), there.get<std::string>()) << "code point " << c;
        } else if (ours) {
          ADD_FAILURE() << "code point " << c << ": parsed here as " << ours->hostname() << ", refused by the browser";
        } else if (!there.is_null()) {
          ++refused_here;  // refused here only: the guard stays closed
        }
      }
      std::cout << fmt::format("code points {:#x}..{:#x}: {} refused here only\n", from, to, refused_here);
    };
    co_await sweep(0, 0x10000);
    co_await sweep(0x1F000, 0x1FB00);
  });
}

}  // namespace
}  // namespace qn
