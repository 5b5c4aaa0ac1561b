// A run beside a flood of refused hosts on one shared Chromium, run by hand:
//   ./build/tests/bench/flood_bench
// One round per variant: the other journey (open a page, load a form, fill
// it, read the echo, close) runs six times alone, then again and again while
// a page of another run asks for 30,000 refused hosts, until the flood has
// settled. Counters: alone_max_ms and alone_median_ms (the first, warming
// run left out), beside_max_ms and beside_median_ms, max_ratio
// (beside_max_ms / alone_max_ms), runs (beside the flood), flood_s (the
// flood's time to settle).
// Variants: "paced" is the page driver as built (refusals failed a burst
// and then at a steady pace, the page frozen while they pile up); "at_once"
// fails every refusal as it comes, the driver's former behaviour, for a
// baseline side by side.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include <unistd.h>

#include "core/async/runtime.hpp"
#include "support/flood_runs.hpp"

namespace {

namespace asio = boost::asio;
namespace flood = qn::testing::flood;
using Clock = std::chrono::steady_clock;

constexpr int kHosts = 30000;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median_ms(std::vector<Clock::duration> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return ms(v[v.size() / 2]);
}

void beside_flood(benchmark::State& state, bool paced) {
  qn::testing::HttpServer server;
  server.page("/form.html", flood::kFormPage);
  server.page("/flood.html", flood::flood_page(kHosts));
  const std::string form = server.url("/form.html");
  qn::page::Timings timings;
  timings.open_limit = std::chrono::minutes(2);
  if (!paced) timings.refusal_spacing = std::chrono::microseconds(0);
  for (auto _ : state) {
    std::vector<Clock::duration> alone, beside;
    double flood_s = 0;
    qn::async::Runtime runtime;
    auto main = [&]() -> asio::awaitable<int> {
      qn::browser::LaunchOptions options;
      options.no_sandbox = ::geteuid() == 0;
      options.account.clear();
      auto browser = co_await qn::browser::launch(options);
      if (!browser) {
        state.SkipWithError(browser.error().text().c_str());
        co_return 1;
      }
      for (int i = 0; i < 6; ++i) {
        auto r = co_await flood::form_run(*browser, form, timings);
        if (i > 0) alone.push_back(r.took);
      }
      auto rc = qn::run::RunControl::create(qn::Duration::from_secs(3600));
      const std::vector<std::string> none;
      auto hosts = qn::page::allowed_hosts(server.url("/"), none);
      const qn::spec::Viewport viewport{1280, 800};
      auto page = co_await qn::page::open(*browser, viewport, std::move(hosts), rc, timings);
      if (page) {
        const std::string flood_url = server.url("/flood.html");
        co_await qn::page::navigate(*page, flood_url);
        const auto start = Clock::now();
        for (;;) {
          auto r = co_await flood::form_run(*browser, form, timings);
          beside.push_back(r.took);
          auto count = co_await qn::page::evaluate(*page, "window.settled");
          const bool done = !count || !count->is_number_integer() || count->get<std::int64_t>() >= kHosts;
          if ((beside.size() >= 3 && done) || Clock::now() - start > std::chrono::minutes(10)) break;
        }
        flood_s = ms(Clock::now() - start) / 1000;
        co_await qn::page::close(*page);
      }
      co_await qn::browser::close(std::move(*browser));
      co_return 0;
    };
    runtime.run(main());
    const double alone_max = alone.empty() ? 0 : ms(*std::max_element(alone.begin(), alone.end()));
    const double beside_max = beside.empty() ? 0 : ms(*std::max_element(beside.begin(), beside.end()));
    state.counters["alone_max_ms"] = alone_max;
    state.counters["alone_median_ms"] = median_ms(alone);
    state.counters["beside_max_ms"] = beside_max;
    state.counters["beside_median_ms"] = median_ms(beside);
    state.counters["max_ratio"] = alone_max > 0 ? beside_max / alone_max : 0;
    state.counters["runs"] = static_cast<double>(beside.size());
    state.counters["flood_s"] = flood_s;
  }
}

void BM_BesideFlood_at_once(benchmark::State& state) { beside_flood(state, false); }
void BM_BesideFlood_paced(benchmark::State& state) { beside_flood(state, true); }
BENCHMARK(BM_BesideFlood_at_once)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_BesideFlood_paced)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
