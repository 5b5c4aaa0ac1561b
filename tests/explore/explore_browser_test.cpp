// Exploration sessions and trial runs in real headless Chromium, against
// pages served on 127.0.0.1 by the test ("localhost" serves as a host the
// pages are not allowed to reach).
#include <fmt/format.h>

#include <signal.h>

#include "core/base64.hpp"
#include "core/async/timeout.hpp"
#include "explore/explore.hpp"
#include "surface/page.hpp"
#include "support/page_browser_support.hpp"

namespace qn {
namespace {

using namespace qn::testing;
using namespace std::chrono_literals;
using nlohmann::json;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// "/a" carries the heading, title and "#go" button that the tests look for. "/c" takes its image
// from the same port but under the name "localhost", so the host name alone makes that request a
// blocked one.
void serve_pages(HttpServer& server) {
  server.page("/a", "<!doctype html><title>A page</title><h1>Hello</h1><button id=go>Go</button>");
  server.page("/c", fmt::format("<!doctype html><title>C</title><img src='http://localhost:{}/pic.png'>",
                                server.port()));
}

// Exploration's limits on Chromium's answers, for the tests here that do
// not test them: the product's 15 s to open a page and 10 s for each look
// are meant for a browser on a computer of its own; a test machine running
// many browsers at once may take several times that.
explore::Timings patient() {
  explore::Timings timings;
  timings.page_open = std::chrono::minutes(2);
  timings.look = std::chrono::minutes(1);
  return timings;
}

// The width and height in a PNG's header.
std::pair<std::uint32_t, std::uint32_t> png_size(const std::string& base64) {
  // Text that does not decode, is too short or lacks the PNG signature gives {0, 0}, so a
  // comparison with a real size fails instead of reading past the end.
  auto bytes = base64_decode(base64);
  // 24 bytes are the 8 of the signature, 4 of chunk length, 4 of chunk type, and 4 each for width
  // and height.
  if (!bytes || bytes->size() < 24 || bytes->compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return {0, 0};
  auto be32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    // PNG numbers are big-endian. The cast to unsigned char keeps a byte of 0x80 or more from
    // being sign-extended over the higher bits. The bytes 00 00 05 00 give 5 << 8 = 1280.
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>((*bytes)[at + i]);
    return v;
  };
  return {be32(16), be32(20)};
}

// Asks the browser itself over its DevTools connection, so the tests see contexts that a session
// left behind and not what the session believes. A failed command gives an empty list.
asio::awaitable<std::vector<std::string>> browser_contexts(browser::BrowserHandle& browser) {
  auto answer = co_await browser::cdp::send_command(*browser.connection(), "Target.getBrowserContexts", json::object());
  std::vector<std::string> out;
  if (answer)
    for (const auto& id : (*answer)["browserContextIds"]) out.push_back(id.get<std::string>());
  co_return out;
}

// One session goes through the whole test, so the order of the scripts matters: the click needs
// "/a" still showing, and the navigation to "/c" has to come after it.
TEST(ExploreBrowser, PageSessionOpensActsAndObserves) {
  HttpServer server;
  serve_pages(server);
  with_browser([&](browser::BrowserHandle& browser) -> asio::awaitable<void> {
    explore::OpenOptions options;
    options.start_url = server.url("/a");
    options.screenshot = true;
    auto opened = co_await explore::open(runner::RunEngine::browser(browser), options, patient());
    // The CO_ macros stand in for ASSERT_ here, because a plain return, which the gtest macros
    // use, is not allowed in a coroutine.
    CO_ASSERT_TRUE(opened.has_value());
    auto& session = opened->session;
    const auto& first = opened->outcome;
    EXPECT_EQ(first.result, run::RunResult::passed) << first.message.value_or("");
    EXPECT_EQ(first.url, server.url("/a"));
    EXPECT_EQ(first.title, "A page");
    EXPECT_FALSE(first.app.has_value());
    EXPECT_NE(first.snapshot.find("- heading \"Hello\" level=1\n"), std::string::npos) << first.snapshot;
    CO_ASSERT_TRUE(first.screenshot.has_value());
    // No viewport asked: the page is 1280 by 800, and the plan keeps none.
    EXPECT_EQ(png_size(*first.screenshot), (std::pair<std::uint32_t, std::uint32_t>{1280, 800}));
    CO_ASSERT_TRUE(session.plan.target.browser() != nullptr);
    EXPECT_FALSE(session.plan.target.browser()->viewport.has_value());
    EXPECT_EQ(session.plan.target.browser()->start_url, server.url("/a"));

    // The false asks for no screenshot, although the session was opened with one: the choice is
    // made for each act.
    auto clicked = co_await explore::act(session, "app.click({ css: '#go' });\nprint('clicked');", false, patient());
    EXPECT_EQ(clicked.result, run::RunResult::passed) << clicked.message.value_or("");
    EXPECT_EQ(clicked.output, "clicked\n");
    EXPECT_FALSE(clicked.screenshot.has_value());

    // A page that asks for a host outside allowHosts: the output gets the hint.
    auto blocked = co_await explore::act(session, "app.navigate('/c');", false, patient());
    EXPECT_EQ(blocked.title, "C");
    CO_ASSERT_TRUE(blocked.output.has_value());
    const std::string hint(explore::kHostGuardHint);
    EXPECT_NE(blocked.output->find("host guard blocked requests to: localhost\n"), std::string::npos)
        << *blocked.output;
    // The hint must be the very end of the output, after the guard's own line.
    EXPECT_EQ(blocked.output->substr(blocked.output->size() - hint.size()), hint);

    // The first line prints before the second one times out after 100 ms, so this shows that a
    // failure keeps the earlier output and names the failing line, counted from 1.
    auto failing = co_await explore::act(session, "print('a');\napp.waitFor({ css: '#missing' }, { timeout: 100 });", false, patient());
    EXPECT_EQ(failing.result, run::RunResult::failed) << failing.message.value_or("");
    EXPECT_EQ(failing.output, "a\n");
    EXPECT_EQ(failing.line, 2u);

    // A failed script does not end the session.
    EXPECT_FALSE(explore::session_is_dead(session));
    // The id is read before closing, to be looked up afterwards. The cast to a reference throws if
    // the surface is not a page.
    const std::string context = dynamic_cast<const surface::PageSurface&>(*session.surface).page().browser_context_id;
    co_await explore::close(session);
    auto contexts = co_await browser_contexts(browser);
    // Looks for this one id rather than for an empty list, so contexts of other origin do not
    // matter.
    EXPECT_EQ(std::count(contexts.begin(), contexts.end(), context), 0);
    EXPECT_TRUE(explore::session_is_dead(session));
  });
}

// Covers an app asked of a browser engine, a viewport that was asked for, and a session whose
// connection goes away beneath it.
TEST(ExploreBrowser, ViewportMismatchAndDeadConnection) {
  HttpServer server;
  serve_pages(server);
  with_browser([&](browser::BrowserHandle& browser) -> asio::awaitable<void> {
    explore::OpenOptions app_options;
    app_options.app = "notepad";
    auto mismatch = co_await explore::open(runner::RunEngine::browser(browser), app_options);
    CO_ASSERT_TRUE(!mismatch.has_value());
    EXPECT_EQ(mismatch.error().message, "runner: the session's target does not match the engine");
    // The mismatch is found before a context is made, so the refusal leaves nothing to clean up.
    EXPECT_TRUE((co_await browser_contexts(browser)).empty());

    explore::OpenOptions options;
    options.start_url = server.url("/a");
    options.viewport = spec::Viewport{640, 480};
    options.screenshot = true;
    auto opened = co_await explore::open(runner::RunEngine::browser(browser), options, patient());
    CO_ASSERT_TRUE(opened.has_value());
    CO_ASSERT_TRUE(opened->outcome.screenshot.has_value());
    // The size is read from the image itself, which shows that the viewport reached the page and
    // not just the plan.
    EXPECT_EQ(png_size(*opened->outcome.screenshot), (std::pair<std::uint32_t, std::uint32_t>{640, 480}));

    // The connection is ended without telling the session, which may notice a little later, hence
    // the polling.
    browser::cdp::shutdown(*browser.connection());
    EXPECT_TRUE(co_await eventually_async([&] { return explore::session_is_dead(opened->session); }, 60s));
    // Closing has to return even when there is no connection left to close the page over.
    co_await explore::close(opened->session);
  });
}

TEST(ExploreBrowser, AnOpeningThatTimesOutLeavesNoContext) {
  HttpServer server;
  serve_pages(server);
  with_browser([&](browser::BrowserHandle& browser) -> asio::awaitable<void> {
    // With no context at the start, one found later can only come from the opening below.
    CO_ASSERT_TRUE((co_await browser_contexts(browser)).empty());
    // The browser is frozen while the session opens: the context it makes
    // once it runs again comes after the opening gave up.
    const auto pid = static_cast<pid_t>(browser.process().pid());
    ::kill(pid, SIGSTOP);
    explore::OpenOptions options;
    options.start_url = server.url("/a");
    explore::Timings timings;
    // A stopped process cannot answer, so this limit is certain to run out.
    timings.page_open = 500ms;
    auto opened = co_await explore::open(runner::RunEngine::browser(browser), options, timings);
    ::kill(pid, SIGCONT);
    // The checks wait until the browser runs again: a failed CO_ASSERT leaves the body at once and
    // would otherwise leave the process stopped.
    CO_ASSERT_TRUE(!opened.has_value());
    EXPECT_EQ(opened.error().message, "browser: opening a page timed out");
    bool clean = false;
    // The late context is removed after open has returned, so the list is asked for up to 100
    // times, 100 ms apart.
    for (int i = 0; i < 100 && !clean; ++i) {
      co_await async::sleep_for(100ms);
      clean = (co_await browser_contexts(browser)).empty();
    }
    EXPECT_TRUE(clean) << "a browser context was left behind";
  });
}

// Runs a whole plan without an open session and checks the report both as a structure and as the
// JSON made from it.
TEST(ExploreBrowser, TrialRunKeepsSnapshotsAndTheLastScreenshot) {
  HttpServer server;
  serve_pages(server);
  with_browser([&](browser::BrowserHandle& browser) -> asio::awaitable<void> {
    run::JourneyPlan plan;
    plan.name = "trial";
    plan.script = "app.step('one');\napp.click({ css: '#go' });\napp.step('two');\nprint('done');\n";
    plan.target.target = spec::Browser{server.url("/a"), {}, std::nullopt};
    plan.timeout = Duration::from_secs(600);  // ends only a run a fault left hanging
    auto report = co_await explore::trial_run(runner::RunEngine::browser(browser), plan);
    EXPECT_EQ(report.result, run::RunResult::passed) << report.message.value_or("");
    std::size_t screenshots = 0;
    std::size_t snapshots = 0;
    for (const auto& e : report.evidence) {
      // Each comparison adds 0 or 1 to its count.
      screenshots += e.kind == run::EvidenceKind::screenshot;
      snapshots += e.kind == run::EvidenceKind::snapshot;
    }
    EXPECT_EQ(screenshots, 1u);
    EXPECT_GE(snapshots, 2u);  // full evidence: one per step
    // Steps name their evidence by position in the report's list, so dropping screenshots must
    // leave no index past its end.
    for (const auto& step : report.steps)
      for (auto index : step.evidence) EXPECT_LT(index, report.evidence.size());
    const json value = explore::run_report_value(report);
    CO_ASSERT_TRUE(value["evidence"].size() == report.evidence.size());
    bool page_text = false;
    for (const auto& e : value["evidence"]) {
      EXPECT_TRUE(e.contains("data"));
      // rfind with position 0 tests for a prefix: the text has to begin with the page line. One
      // such snapshot is enough.
      if (e["kind"] == "snapshot" && e.contains("text"))
        page_text = page_text || e["text"].get<std::string>().rfind(
                                     fmt::format("page: {} \"A page\"\n", server.url("/a")), 0) == 0;
    }
    EXPECT_TRUE(page_text) << value["evidence"].dump().substr(0, 2000);
  });
}

}  // namespace
}  // namespace qn
