// Two runs on one shared headless Chromium: a page that asks for a flood of
// refused hosts beside another run's page, whose commands must not wait
// behind the flood. Pages are served on 127.0.0.1 by the test.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <vector>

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
// a page, fills and reads again and again until the flood has settled; each
// of those runs ends within three times its time alone, or that time and
// 2 s, whichever is more. Its time alone is the longest of several runs
// measured first, on the same browser, and of the same run made on a second
// browser that no flood reaches right before and after each run beside the
// flood: what the machine's other work costs a run then counts in its time
// alone as in its time beside the flood, and only waiting behind the flood
// does not.
TEST(FloodBrowser, ARunBesideAFloodOfRefusedHostsIsNotHeldUp) {
  constexpr int kHosts = 30000;
  HttpServer server;
  server.page("/form.html", flood::kFormPage);
  server.page("/flood.html", flood::flood_page(kHosts));
  const std::string form = server.url("/form.html");
  const page::Timings timings = patient_page_timings();
  with_browser([&](browser::BrowserHandle& b) -> asio::awaitable<void> {
    SteadyClock::duration alone{};
    for (int i = 0; i < 6; ++i) {
      auto r = co_await flood::form_run(b, form, timings);
      EXPECT_EQ(r.outcome, "ok");
      CO_ASSERT_TRUE(r.outcome == "ok");
      if (i > 0) alone = std::max(alone, r.took);  // the first warms the browser
    }
    const auto bound = std::max(3 * alone, alone + SteadyClock::duration(2s));

    auto flood_rc = run_control();
    const std::vector<std::string> none;
    auto hosts = page::allowed_hosts(server.url("/"), none);
    const spec::Viewport viewport{1280, 800};
    auto flooding = co_await page::open(b, viewport, std::move(hosts), flood_rc, timings);
    CO_ASSERT_TRUE(flooding.has_value());
    const std::string flood_url = server.url("/flood.html");
    auto loaded = co_await page::navigate(*flooding, flood_url);
    EXPECT_EQ(op_text(loaded), "ok");
    CO_ASSERT_TRUE(loaded.has_value());

    // The same run on a browser of its own, beside each run beside the flood.
    auto apart = co_await browser::launch(headless_options());
    CO_ASSERT_TRUE(apart.has_value());
    std::vector<SteadyClock::duration> twins;
    auto twin_run = [&]() -> asio::awaitable<void> {
      auto r = co_await flood::form_run(*apart, form, timings);
      EXPECT_EQ(r.outcome, "ok");
      twins.push_back(r.took);
    };
    auto warming = co_await flood::form_run(*apart, form, timings);  // as the first alone run above
    EXPECT_EQ(warming.outcome, "ok");
    co_await twin_run();

    std::vector<flood::Run> beside;
    std::int64_t settled = 0;
    const auto flood_start = SteadyClock::now();
    for (;;) {
      auto run = co_await flood::form_run(b, form, timings);
      beside.push_back(std::move(run));
      co_await twin_run();
      auto count = co_await page::evaluate(*flooding, "window.settled");
      settled = count && count->is_number_integer() ? count->get<std::int64_t>() : -1;
      if (beside.size() >= 3 && (settled >= kHosts || settled < 0)) break;
      if (SteadyClock::now() - flood_start > 10min) break;
    }
    co_await browser::close(std::move(*apart));
    std::cout << fmt::format("alone before (longest): {:.0f} ms; bound {:.0f} ms; flood settled {} of {} in {:.1f} s\n",
                             ms(alone), ms(bound), settled, kHosts, ms(SteadyClock::now() - flood_start) / 1000);
    // Run i beside the flood came between twins i and i + 1.
    CO_ASSERT_TRUE(twins.size() == beside.size() + 1);
    for (std::size_t i = 0; i < beside.size(); ++i) {
      const auto then = std::max({alone, twins[i], twins[i + 1]});
      const auto bound_then = std::max(3 * then, then + SteadyClock::duration(2s));
      EXPECT_EQ(beside[i].outcome, "ok") << "run " << i;
      EXPECT_LE(beside[i].took, bound_then) << "run " << i << " took " << ms(beside[i].took) << " ms against "
                                            << ms(then) << " ms alone";
    }
    // The flood was refused, every request of it, and named in its run.
    EXPECT_EQ(settled, kHosts);
    EXPECT_FALSE(flood_rc->blocked_hosts().empty());
    co_await page::close(*flooding);
  });
}

}  // namespace
}  // namespace qn
