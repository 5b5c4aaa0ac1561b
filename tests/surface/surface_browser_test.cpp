// The page surface in real headless Chromium, against pages served on
// 127.0.0.1 by the test: navigation through the host guard, titles,
// snapshots, locating and describing elements, screenshots and close.
#include <fmt/format.h>

#include <signal.h>

#include <atomic>
#include <regex>
#include <thread>

#include "core/async/task.hpp"
#include "core/async/timeout.hpp"
#include "surface/page.hpp"
#include "support/page_browser_support.hpp"

namespace qn::surface {
namespace {

using namespace qn::testing;
using namespace std::chrono_literals;
using nlohmann::json;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Named, not made in the co_await statements that pass them (g++ 12).
const SecretValues kNoSecrets;

const spec::Viewport kViewport{800, 600};

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

api::Selector css(std::string s) { return api::Selector{api::Selector::Css{std::move(s)}}; }
api::Selector role_name(std::optional<std::string> role, std::optional<std::string> name) {
  return api::Selector{api::Selector::RoleName{std::move(role), std::move(name)}};
}

void serve_pages(HttpServer& server) {
  server.page("/a", "<!doctype html><title>A page</title><h1>Hello</h1>"
                    "<button id=go>Go</button><button id=go2>Go</button>"
                    "<div id=gone style='display:none'>Gone</div>"
                    "<p id=long>" + repeat("a", 199) + "\xF0\x9F\x98\x80zzz</p>"
                    "<p id=spaces>  one \t two\n\n three  </p><p id=empty></p>"
                    "<a id=tob href='/b'>to b</a><div id=late></div>"
                    "<script>setTimeout(() => { document.getElementById('late').innerHTML ="
                    " '<span id=arrived>here</span>'; }, 400);</script>");
  server.page("/b", "<!doctype html><title>B</title><p>b</p>");
  server.page("/throwing-title", "<!doctype html><title>T</title><script>Object.defineProperty(document, 'title',"
                                 " { get() { throw new Error('no title'); } });</script>");
  HttpServer::Response away;
  away.status = 302;
  away.headers.emplace_back("Location", fmt::format("http://localhost:{}/b", server.port()));
  server.page("/away", away);
  // A document that arrives at once but whose load waits for an image.
  server.page("/stuck", "<!doctype html><title>stuck</title><img src='/slow.png'>");
  HttpServer::Response slow;
  slow.content_type = "image/png";
  slow.delay = 8s;
  server.page("/slow.png", slow);
}

// Opens a surface on a page allowed to reach 127.0.0.1.
asio::awaitable<std::unique_ptr<PageSurface>> open_surface(browser::BrowserHandle& browser, const HttpServer& server,
                                                           std::shared_ptr<run::RunControl> control) {
  auto hosts = page::allowed_hosts(server.url("/"), {});
  auto opened = co_await open_page(browser, kViewport, std::move(hosts), std::move(control), 15s);
  if (!opened) {
    ADD_FAILURE() << "open: " << opened.error().message();
    co_return nullptr;
  }
  co_return std::move(*opened);
}

TEST(SurfaceBrowser, NavigationTitleSnapshotSettleAndScreenshots) {
  HttpServer server;
  serve_pages(server);
  with_browser([&](browser::BrowserHandle& browser) -> asio::awaitable<void> {
    auto control = run_control();
    auto opened = co_await open_surface(browser, server, control);
    CO_ASSERT_TRUE(opened);
    PageSurface& surface = *opened;

    auto blank = co_await surface.title();
    EXPECT_EQ(blank.dump(), R"({"title":"","url":"about:blank"})");

    // On about:blank relative addresses have no base.
    for (const char* address : {"b", ""}) {
      auto nav = co_await surface.navigate(address);
      EXPECT_EQ(op_text(nav), fmt::format("error: invalid URL {}: relative URL without a base", address));
    }
    EXPECT_EQ(server.requests().size(), 0u);

    auto to_a = co_await surface.navigate(server.url("/a"));
    EXPECT_EQ(op_text(to_a), "ok");
    auto title_a = co_await surface.title();
    EXPECT_EQ(title_a, json({{"title", "A page"}, {"url", server.url("/a")}}));

    // A path keeps the current scheme and host.
    auto to_b = co_await surface.navigate("/b");
    EXPECT_EQ(op_text(to_b), "ok");
    EXPECT_EQ(server.count("/b"), 1u);
    EXPECT_EQ((co_await surface.title())["title"], "B");

    // Within the same document: no load to wait for, and loading cleared.
    // The browser tells the frame's stop of loading a few milliseconds
    // after its answer to the navigation, so the flag may still be up for
    // that long when navigate returns.
    const auto start = Clock::now();
    auto fragment = co_await surface.navigate("#part");
    EXPECT_EQ(op_text(fragment), "ok");
    EXPECT_LT(Clock::now() - start, 2s);
    const auto cleared_by = Clock::now() + 2s;
    while (surface.page().state->loading.load() && Clock::now() < cleared_by) co_await async::sleep_for(10ms);
    EXPECT_FALSE(surface.page().state->loading.load());

    // A page that is not loading settles after one round trip through it.
    const auto settle_start = Clock::now();
    auto settled = co_await surface.settle();
    EXPECT_TRUE(settled);
    EXPECT_LT(Clock::now() - settle_start, 1s);

    auto back = co_await surface.navigate(server.url("/a"));
    EXPECT_EQ(op_text(back), "ok");
    auto tree = co_await surface.snapshot();
    CO_ASSERT_TRUE(tree.has_value());
    EXPECT_EQ((*tree)["role"], "RootWebArea");
    const std::string text = surface::render_snapshot(*tree);
    EXPECT_NE(text.find("- heading \"Hello\" level=1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("- button \"Go\" (2 matches)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("- link \"to b\" url=\"" + server.url("/b") + "\"\n"), std::string::npos) << text;

    auto png = co_await surface.screenshot(std::nullopt);
    CO_ASSERT_TRUE(png.has_value());
    CO_ASSERT_TRUE(png->size() > 8u);
    EXPECT_EQ(std::string(png->begin(), png->begin() + 8), "\x89PNG\r\n\x1a\n");
    auto jpeg = co_await surface.screenshot(60);
    CO_ASSERT_TRUE(jpeg.has_value());
    CO_ASSERT_TRUE(jpeg->size() > 3u);
    EXPECT_EQ((*jpeg)[0], 0xFF);
    EXPECT_EQ((*jpeg)[1], 0xD8);

    // A title that cannot be read is null.
    auto to_throwing = co_await surface.navigate("/throwing-title");
    EXPECT_EQ(op_text(to_throwing), "ok");
    auto null_title = co_await surface.title();
    EXPECT_EQ(null_title, json({{"title", nullptr}, {"url", server.url("/throwing-title")}}));

    // The browser refuses the address: the journey fails with its reason.
    const std::string refused = "http://127.0.0.1:1/";
    auto nav_refused = co_await surface.navigate(refused);
    EXPECT_EQ(op_text(nav_refused).rfind("failed: navigation to " + refused + " failed: net::ERR_", 0), 0u)
        << op_text(nav_refused);
    EXPECT_FALSE(surface.page().state->loading.load());

    // A page that keeps loading past the run's deadline (its load waits for an
    // image that takes 8 s), started by the page itself: settle ends with the
    // run's timeout recorded.
    auto to_b_again = co_await surface.navigate(server.url("/b"));
    EXPECT_EQ(op_text(to_b_again), "ok");
    auto started = co_await page::evaluate(surface.page(), "location.href = '/stuck'; 1");
    CO_ASSERT_TRUE(started.has_value());
    control->restart(Duration::from_millis(300));
    auto stuck = co_await surface.settle();
    EXPECT_EQ(op_text(stuck), "aborted");
    auto timed_out = control->failure();
    CO_ASSERT_TRUE(timed_out.has_value());
    EXPECT_EQ(timed_out->message.rfind("timeout: ", 0), 0u) << timed_out->message;

    // A redirect to a host outside allowHosts: the event loop blocks the
    // document and records its failure; navigation answers Aborted.
    control->restart(Duration::from_secs(60));
    auto redirected = co_await surface.navigate(server.url("/away"));
    EXPECT_EQ(op_text(redirected), "aborted");
    auto guard = control->failure();
    CO_ASSERT_TRUE(guard.has_value());
    EXPECT_EQ(guard->message.rfind("host guard: navigation to localhost is outside allowHosts (", 0), 0u)
        << guard->message;

    // Outside the allowed hosts: nothing is requested, the run ends with the
    // host guard's failure.
    control->restart(Duration::from_secs(60));
    const auto before = server.requests().size();
    auto outside = co_await surface.navigate("http://elsewhere.test:8080/x");
    EXPECT_EQ(op_text(outside), "aborted");
    auto failure = control->failure();
    CO_ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->message, "host guard: navigation to elsewhere.test is outside allowHosts");
    EXPECT_EQ(failure->result, run::RunResult::error);
    EXPECT_EQ(server.requests().size(), before);

    co_await surface.close();
  });
}

TEST(SurfaceBrowser, LocateFindAndDescribe) {
  HttpServer server;
  serve_pages(server);
  with_browser([&](browser::BrowserHandle& browser) -> asio::awaitable<void> {
    auto control = run_control();
    auto opened = co_await open_surface(browser, server, control);
    CO_ASSERT_TRUE(opened);
    PageSurface& surface = *opened;
    auto nav = co_await surface.navigate(server.url("/a"));
    CO_ASSERT_TRUE(nav.has_value());
    const auto soon = [] { return Clock::now() + 5s; };

    // The element that appears later is waited for.
    // Selectors and elements are named before the co_await that uses them.
    const api::Selector arrived_sel = css("#arrived");
    auto arrived = co_await surface.locate(arrived_sel, page::WaitState::visible, soon());
    CO_ASSERT_TRUE(arrived.has_value() && arrived->has_value());
    EXPECT_TRUE((*arrived)->visible());

    struct Case {
      const char* selector;
      page::WaitState state;
      std::string expected;  // "visible", "hidden element", "nothing", or an outcome prefix
    };
    const Case cases[] = {
        {"#go", page::WaitState::visible, "visible"},
        {"#gone", page::WaitState::hidden, "hidden element"},
        {"#gone", page::WaitState::attached, "hidden element"},
        {"#nothing", page::WaitState::hidden, "nothing"},
        {"#gone", page::WaitState::visible, "failed: { css: \"#gone\" } did not become visible within "},
        {"#go", page::WaitState::hidden, "failed: { css: \"#go\" } did not become hidden within "},
        {"#nothing", page::WaitState::attached, "failed: { css: \"#nothing\" } did not become attached within "},
        {"a[", page::WaitState::visible, "error: invalid selector { css: \"a[\" }: "},
    };
    for (const auto& c : cases) {
      const api::Selector selector = css(c.selector);
      auto located = co_await surface.locate(selector, c.state, Clock::now() + 300ms);
      std::string got;
      if (!located) got = op_text(located);
      else if (!*located) got = "nothing";
      else got = (*located)->visible() ? "visible" : "hidden element";
      EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.selector << " " << page::as_str(c.state);
      // A wait that failed says how long it waited, in seconds (a figure
      // that depends on how busy the computer is).
      if (c.expected.ends_with(" within ") && got.size() > c.expected.size()) {
        EXPECT_TRUE(std::regex_match(got.substr(c.expected.size()), std::regex("[0-9]+\\.[0-9]s"))) << got;
      }
    }

    // A desktop selector is refused before anything, even when the run is over.
    api::Selector::Desktop by_id_fields;
    by_id_fields.automationId = "x";
    const api::Selector by_id{by_id_fields};
    const std::string desktop_text =
        "error: { automationId: \"x\" } is a desktop selector; browser journeys select by { role, name }, "
        "{ text } or CSS";
    auto desktop_found = co_await surface.find(by_id);
    EXPECT_EQ(op_text(desktop_found), desktop_text);

    const api::Selector nothing = css("#nothing");
    auto none = co_await surface.find(nothing);
    CO_ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());

    // Descriptions.
    struct Described {
      api::Selector selector;
      json expected;
    };
    const Described described[] = {
        {css("#go"), json{{"name", "Go"}, {"role", "button"}, {"selector", {{"css", "#go"}}}, {"tag", "button"},
                          {"text", "Go"}, {"visible", true}}},
        {css("#spaces"), json{{"name", ""}, {"role", "paragraph"}, {"selector", {{"css", "#spaces"}}}, {"tag", "p"},
                              {"text", "one two three"}, {"visible", true}}},
        {role_name("heading", std::nullopt),
         json{{"name", "Hello"}, {"role", "heading"}, {"selector", {{"role", "heading"}}}, {"tag", "h1"},
              {"text", "Hello"}, {"visible", true}}},
    };
    for (const auto& d : described) {
      auto found = co_await surface.find(d.selector);
      CO_ASSERT_TRUE(found.has_value() && found->has_value());
      auto description = co_await surface.describe(**found, d.selector, kNoSecrets);
      CO_ASSERT_TRUE(description.has_value());
      // The paragraph's accessible name differs between browser versions; compare the rest.
      json got = *description;
      json want = d.expected;
      if (want["name"] == "") {
        got.erase("name");
        want.erase("name");
      }
      EXPECT_EQ(got, want);
    }

    // A text cut at 200 code points never leaves half of a surrogate pair.
    const api::Selector long_sel = css("#long");
    auto long_el = co_await surface.find(long_sel);
    CO_ASSERT_TRUE(long_el.has_value() && long_el->has_value());
    auto long_description = co_await surface.describe(**long_el, long_sel, kNoSecrets);
    CO_ASSERT_TRUE(long_description.has_value());
    EXPECT_EQ((*long_description)["text"], repeat("a", 199) + "\xF0\x9F\x98\x80");

    const api::Selector empty_sel = css("#empty");
    auto empty_el = co_await surface.find(empty_sel);
    CO_ASSERT_TRUE(empty_el.has_value() && empty_el->has_value());
    auto empty_description = co_await surface.describe(**empty_el, empty_sel, kNoSecrets);
    CO_ASSERT_TRUE(empty_description.has_value());
    EXPECT_EQ((*empty_description)["text"], "");

    // An element of the other kind of surface.
    const api::Selector go = css("#go");
    const LocatedElement app_element(desktop::Element{});
    auto other = co_await surface.describe(app_element, go, kNoSecrets);
    EXPECT_EQ(op_text(other), "error: element of another target");

    // A stale handle: the describe script fails.
    const LocatedElement stale_element(page::PageElement{"no-such-object", true});
    auto stale = co_await surface.describe(stale_element, go, kNoSecrets);
    EXPECT_EQ(op_text(stale).rfind("error: browser: ", 0), 0u) << op_text(stale);

    // Once the run is over, waits end at once; the desktop check still comes first.
    control->set_failure(run::RunFailure{"over", std::nullopt, false, run::RunResult::failed});
    auto after_end = co_await surface.locate(go, page::WaitState::visible, soon());
    EXPECT_EQ(op_text(after_end), "aborted");
    auto desktop_after_end = co_await surface.locate(by_id, page::WaitState::visible, soon());
    EXPECT_EQ(op_text(desktop_after_end), desktop_text);

    co_await surface.close();
  });
}

// Whether the browser still knows a target or a browser context.
asio::awaitable<std::pair<bool, bool>> still_known(browser::BrowserHandle& browser, std::string target_id,
                                                   std::string context_id) {
  auto targets = co_await browser::cdp::send_command(*browser.connection(), "Target.getTargets", json::object());
  auto contexts = co_await browser::cdp::send_command(*browser.connection(), "Target.getBrowserContexts", json::object());
  bool target = false;
  bool context = false;
  if (targets)
    for (const auto& t : (*targets)["targetInfos"]) target = target || t["targetId"] == target_id;
  if (contexts)
    for (const auto& c : (*contexts)["browserContextIds"]) context = context || c == context_id;
  co_return std::make_pair(target, context);
}

TEST(SurfaceBrowser, CloseRemovesTargetAndContextAndIsBounded) {
  HttpServer server;
  serve_pages(server);
  with_browser([&](browser::BrowserHandle& browser) -> asio::awaitable<void> {
    auto opened = co_await open_surface(browser, server, run_control());
    CO_ASSERT_TRUE(opened);
    const std::string target = opened->page().target_id;
    const std::string context = opened->page().browser_context_id;
    auto known = co_await still_known(browser, target, context);
    EXPECT_TRUE(known.first && known.second);
    co_await opened->close();
    known = co_await still_known(browser, target, context);
    EXPECT_FALSE(known.first);
    EXPECT_FALSE(known.second);

    // A browser that does not answer at all: close still ends at its limit.
    auto second = co_await open_surface(browser, server, run_control());
    CO_ASSERT_TRUE(second);
    const auto pid = static_cast<pid_t>(browser.process().pid());
    ::kill(pid, SIGSTOP);
    surface::Timings limit;
    limit.close_limit = 700ms;
    const auto start = Clock::now();
    co_await second->close(limit);
    const auto took = Clock::now() - start;
    ::kill(pid, SIGCONT);
    EXPECT_GE(took, 600ms);
    EXPECT_LT(took, 3s);
  });
}

TEST(SurfaceBrowser, NavigationEndedByAClosedConnectionRecordsWhy) {
  HttpServer server;
  serve_pages(server);
  with_browser([&](browser::BrowserHandle& browser) -> asio::awaitable<void> {
    auto control = run_control(Duration::from_secs(60));
    auto opened = co_await open_surface(browser, server, control);
    CO_ASSERT_TRUE(opened);
    auto ex = co_await asio::this_coro::executor;
    auto connection = browser.connection();
    // The connection ends while the navigation waits for a load that takes 8 s.
    // It ends once the page asks for its slow image, so the navigation has
    // been answered and waits for the load, however busy the machine is.
    auto closer = async::spawn(ex, [](std::shared_ptr<browser::CdpConnection> c, HttpServer* s) -> asio::awaitable<void> {
      const auto give_up = Clock::now() + 30s;
      while (s->count("/slow.png") == 0 && Clock::now() < give_up) co_await async::sleep_for(20ms);
      co_await async::sleep_for(200ms);
      browser::cdp::shutdown(*c);
    }(connection, &server));
    const auto start = Clock::now();
    auto nav = co_await opened->navigate(server.url("/stuck"));
    const auto took = Clock::now() - start;
    co_await closer.wait();
    EXPECT_LT(took, 8s);  // before the slow image could have ended the load
    EXPECT_EQ(op_text(nav), "aborted");
    auto failure = control->failure();
    CO_ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->message, "browser connection closed");
    EXPECT_EQ(failure->result, run::RunResult::error);
    // Closing a page of a closed connection returns at once.
    const auto close_start = Clock::now();
    co_await opened->close();
    EXPECT_LT(Clock::now() - close_start, 1s);
  });
}

}  // namespace
}  // namespace qn::surface
