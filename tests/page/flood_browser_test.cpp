// Two runs on one shared headless Chromium: a page that asks for a flood of
// refused hosts beside another run's page, whose commands must not wait
// behind the flood. Pages are served on 127.0.0.1 by the test.
#include <fmt/format.h>

#include <chrono>
#include <iostream>
#include <vector>

#include "core/async/timeout.hpp"
#include "page/proxy.hpp"
#include "support/flood_runs.hpp"
#include "support/page_browser_support.hpp"

namespace qn {
namespace {

using namespace qn::testing;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

double ms(SteadyClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The flood's page asks for 30,000 refused hosts while the other run opens
// a page, fills and reads, ten times: every run of it passes (its
// own run neither fails nor lists a refused host), the flood is refused
// (every request of it ends, its hosts are named in its run and no other),
// and no request of the flood goes on past the guard: the flood's page's
// guard proxy, which any connection of its context to a host other than
// the allowed loopback one meets, never takes a connection. How long the
// other run takes beside the flood depends on the machine's load: its
// bound is shown by tests/bench/flood_bench, not here.
TEST(FloodBrowser, ARunBesideAFloodOfRefusedHostsIsNotHeldUp) {
  constexpr int kHosts = 30000;
  constexpr std::size_t kRuns = 10;
  HttpServer server;
  server.page("/form.html", flood::kFormPage);
  server.page("/flood.html", flood::flood_page(kHosts));
  const std::string form = server.url("/form.html");
  const page::Timings timings = patient_page_timings();
  with_browser([&](browser::BrowserHandle& b) -> asio::awaitable<void> {
    auto flood_rc = run_control();
    const std::vector<std::string> none;
    auto hosts = page::allowed_hosts(server.url("/"), none);
    const spec::Viewport viewport{1280, 800};
    auto flooding = co_await page::open(b, viewport, std::move(hosts), flood_rc, timings);
    CO_ASSERT_TRUE(flooding.has_value());
    CO_ASSERT_TRUE(flooding->proxy != nullptr);
    const auto proxy_start = flooding->proxy->last_activity();
    const std::string flood_url = server.url("/flood.html");
    auto loaded = co_await page::navigate(*flooding, flood_url);
    EXPECT_EQ(op_text(loaded), "ok");
    CO_ASSERT_TRUE(loaded.has_value());

    // The other journey's runs, each with a run of its own, while the flood
    // goes on; then the flood is left to settle.
    const auto flood_start = SteadyClock::now();
    for (std::size_t run = 0; run < kRuns; ++run) {
      auto rc = run_control();
      auto other_hosts = page::allowed_hosts(form, none);
      auto other = co_await page::open(b, viewport, std::move(other_hosts), rc, timings);
      EXPECT_TRUE(other.has_value()) << "run " << run;
      if (other) {
        const std::string outcome = co_await flood::form_steps(*other, form);
        EXPECT_EQ(outcome, "ok") << "run " << run;
        co_await page::close(*other);
      }
      EXPECT_FALSE(rc->failure().has_value()) << "run " << run;
      EXPECT_TRUE(rc->blocked_hosts().empty()) << "run " << run;
    }
    std::int64_t settled = 0;
    // A hang guard only: alone, the flood settles in minutes.
    while (SteadyClock::now() - flood_start < 20min) {
      auto count = co_await page::evaluate(*flooding, "window.settled");
      settled = count && count->is_number_integer() ? count->get<std::int64_t>() : -1;
      if (settled >= kHosts || settled < 0) break;
      co_await async::sleep_for(2s);
    }
    std::cout << fmt::format("{} runs beside the flood; it settled {} of {} in {:.1f} s\n", kRuns, settled, kHosts,
                             ms(SteadyClock::now() - flood_start) / 1000);
    // The flood was refused, every request of it: each ended, none went on
    // to the proxy, its hosts are named in its run, and its run did not fail.
    EXPECT_EQ(settled, kHosts);
    EXPECT_EQ(flooding->proxy->last_activity(), proxy_start);
    const auto blocked = flood_rc->blocked_hosts();
    EXPECT_FALSE(blocked.empty());
    for (const auto& host : blocked) EXPECT_TRUE(host.ends_with(".example")) << host;
    EXPECT_FALSE(flood_rc->failure().has_value());
    co_await page::close(*flooding);
  });
}

// A page whose refusals pile up is frozen until they are failed; once its
// run is over it is stopped (its scripts no longer run) and thawed: it
// answers, its scripts ask for nothing more, and it leaves its document when
// it is unloaded before its close (its session kept, not closed instead); and
// another run on the same browser goes on as before. The refusals are
// failed at a pace slower than the test, so the page would never be thawed
// otherwise; the limits of the waits are the test's hang guards.
TEST(FloodBrowser, APageFrozenForItsRefusalsIsStoppedAndLeavesItsDocumentOnceItsRunIsOver) {
  HttpServer server;
  server.page("/form.html", flood::kFormPage);
  server.page("/flood.html", flood::flood_page(3000));
  const std::string form = server.url("/form.html");
  page::Timings timings = patient_page_timings();
  timings.refusal_burst = 8;
  timings.refusal_spacing = std::chrono::hours(1);
  timings.refusal_spacing_busy = std::chrono::hours(1);
  timings.unload_leave = std::chrono::minutes(1);
  timings.unload_limit = std::chrono::minutes(2);
  with_browser([&](browser::BrowserHandle& b) -> asio::awaitable<void> {
    auto flood_rc = run_control();
    const std::vector<std::string> none;
    const spec::Viewport viewport{1280, 800};
    auto flooding = co_await page::open(b, viewport, page::allowed_hosts(server.url("/"), none), flood_rc, timings);
    CO_ASSERT_TRUE(flooding.has_value());
    auto loaded = co_await page::navigate(*flooding, server.url("/flood.html"));
    EXPECT_EQ(op_text(loaded), "ok");
    CO_ASSERT_TRUE(loaded.has_value());
    // Its refusals pile up past the burst: the page is frozen.
    const auto refused = [&] { return flood_rc->blocked_hosts().size() + flood_rc->unlisted_refusals(); };
    for (int i = 0; i < 600 && refused() < 100; ++i) co_await async::sleep_for(50ms);
    CO_ASSERT_TRUE(refused() >= 100u);
    EXPECT_TRUE(co_await page::events_handled(*flooding, 60s));

    // The run ends: the page is stopped and thawed, and its scripts ask for
    // nothing more, however long it is left to run. The requests they made
    // before (`next` counts them), which its loader held while it was
    // frozen, may still reach the guard once it is thawed; none beyond.
    flood_rc->time_out(std::nullopt);
    auto at_rest = flooding->state->at_rest.subscribe();
    page::end_run(*flooding);
    auto rest = co_await async::with_timeout(60s, at_rest.wait_until([](bool r) { return r; }));
    EXPECT_TRUE(rest && *rest);
    auto title = co_await page::evaluate(*flooding, "document.title");
    EXPECT_TRUE(title.has_value()) << op_text(title);
    auto asked = co_await page::evaluate(*flooding, "next");
    EXPECT_EQ(op_text(asked), "ok");
    CO_ASSERT_TRUE(asked.has_value() && asked->is_number_unsigned());
    co_await async::sleep_for(500ms);
    EXPECT_TRUE(co_await page::events_handled(*flooding, 60s));
    auto asked_later = co_await page::evaluate(*flooding, "next");
    EXPECT_EQ(op_text(asked_later), "ok");
    CO_ASSERT_TRUE(asked_later.has_value());
    EXPECT_EQ(*asked_later, *asked);
    EXPECT_LE(refused(), asked->get<std::size_t>());

    // It is unloaded before its close.
    co_await page::unload(*flooding, timings);
    EXPECT_TRUE(flooding->state->left.get());
    EXPECT_FALSE(flooding->state->detached.get());
    co_await page::close(*flooding);

    auto rc = run_control();
    auto other = co_await page::open(b, viewport, page::allowed_hosts(form, none), rc, timings);
    CO_ASSERT_TRUE(other.has_value());
    EXPECT_EQ(co_await flood::form_steps(*other, form), "ok");
    co_await page::close(*other);
    EXPECT_FALSE(rc->failure().has_value());
    EXPECT_TRUE(rc->blocked_hosts().empty());
  });
}

}  // namespace
}  // namespace qn
