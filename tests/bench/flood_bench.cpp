// A run beside a flood of refused hosts on one shared Chromium, run by hand:
//   ./build/tests/bench/flood_bench
// One round per variant: the other journey (open a page, load a form, fill
// it, read the echo, close) runs ten times alone, then at least 30 times
// while a page of another run asks for 30,000 refused hosts, then ten times
// alone again once the flood's page is closed (the machine's load drifts:
// its time alone is the median of the twenty). Each run beside the flood
// must end within max(3 x alone, alone + 2 s). Counters: alone_median_ms,
// beside_median_ms, beside_max_ms, bound_ms, over (runs beside the flood
// over the bound), runs (beside the flood), settled (refused requests the
// flood's page saw end meanwhile). A run over the bound prints the ends of
// its steps (open, navigate, query, fill, query, read, close) on standard
// error.
// Variants: "as_built" is the page driver as built; "steady_pace" fails the
// flood's refusals at the steady pace whether or not other pages of the
// browser are at work, the driver's former behaviour, for a baseline side
// by side; "at_once" fails every refusal as it comes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "core/async/runtime.hpp"
#include "support/flood_runs.hpp"

namespace {

namespace asio = boost::asio;
namespace flood = qn::testing::flood;
using Clock = std::chrono::steady_clock;

constexpr int kHosts = 30000;
constexpr int kAlone = 10;
constexpr std::size_t kBeside = 30;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median_ms(std::vector<Clock::duration> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return ms(v[v.size() / 2]);
}

void beside_flood(benchmark::State& state, const qn::page::Timings& timings) {
  qn::testing::HttpServer server;
  server.page("/form.html", flood::kFormPage);
  server.page("/flood.html", flood::flood_page(kHosts));
  const std::string form = server.url("/form.html");
  for (auto _ : state) {
    std::vector<Clock::duration> alone;
    std::vector<flood::Run> beside;
    std::int64_t settled = 0;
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
      const auto alone_runs = [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kAlone; ++i) {
          auto r = co_await flood::form_run(*browser, form, timings);
          alone.push_back(r.took);
        }
      };
      (void)co_await flood::form_run(*browser, form, timings);  // warms the browser
      co_await alone_runs();
      auto rc = qn::run::RunControl::create(qn::Duration::from_secs(3600));
      const std::vector<std::string> none;
      auto hosts = qn::page::allowed_hosts(server.url("/"), none);
      const qn::spec::Viewport viewport{1280, 800};
      auto page = co_await qn::page::open(*browser, viewport, std::move(hosts), rc, timings);
      if (page) {
        const std::string flood_url = server.url("/flood.html");
        co_await qn::page::navigate(*page, flood_url);
        while (beside.size() < kBeside) beside.push_back(co_await flood::form_run(*browser, form, timings));
        auto count = co_await qn::page::evaluate(*page, "window.settled");
        settled = count && count->is_number_integer() ? count->get<std::int64_t>() : -1;
        co_await qn::page::close(*page);
      }
      co_await alone_runs();
      co_await qn::browser::close(std::move(*browser));
      co_return 0;
    };
    runtime.run(main());
    const double alone_ms = median_ms(alone);
    const double bound = std::max(3 * alone_ms, alone_ms + 2000);
    std::vector<Clock::duration> took;
    int over = 0;
    for (const auto& r : beside) {
      took.push_back(r.took);
      if (ms(r.took) <= bound && r.outcome == "ok") continue;
      ++over;
      std::string marks;
      for (auto d : r.marks) marks += fmt::format(" {:.0f}", ms(d));
      fmt::print(stderr, "over the bound: {:.0f} ms ({}), steps ending at{}\n", ms(r.took), r.outcome, marks);
    }
    state.counters["alone_median_ms"] = alone_ms;
    state.counters["beside_median_ms"] = median_ms(took);
    state.counters["beside_max_ms"] = took.empty() ? 0 : ms(*std::max_element(took.begin(), took.end()));
    state.counters["bound_ms"] = bound;
    state.counters["over"] = over;
    state.counters["runs"] = static_cast<double>(beside.size());
    state.counters["settled"] = static_cast<double>(settled);
  }
}

qn::page::Timings bench_timings() {
  qn::page::Timings timings;
  timings.open_limit = std::chrono::minutes(2);
  return timings;
}

void BM_BesideFlood_as_built(benchmark::State& state) { beside_flood(state, bench_timings()); }
void BM_BesideFlood_steady_pace(benchmark::State& state) {
  auto timings = bench_timings();
  timings.refusal_spacing_busy = timings.refusal_spacing;
  beside_flood(state, timings);
}
void BM_BesideFlood_at_once(benchmark::State& state) {
  auto timings = bench_timings();
  timings.refusal_spacing = std::chrono::microseconds(0);
  beside_flood(state, timings);
}
BENCHMARK(BM_BesideFlood_as_built)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_BesideFlood_steady_pace)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_BesideFlood_at_once)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
