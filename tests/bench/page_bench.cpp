// Figures of the page driver in the real Chromium, run by hand:
//   find_click_css      median time of page::query + page::click_element on a page of
//                       1,000 elements, by CSS selector (200 rounds)
//   find_click_text     the same by text selector
//   find_click_role     the same by role and name (accessibility tree)
//   snapshot_5000       median time of page::snapshot of a page whose accessibility tree
//                       has about 5,000 nodes (20 rounds); also the browser's node count
//                       ("ax_nodes"), the nodes kept ("kept"), the median of the
//                       Accessibility.getFullAXTree round trip alone ("fetch_us") and of
//                       the folding alone ("fold_us")
// Each reports its median in microseconds as the counter "median_us".
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "core/async/runtime.hpp"
#include "browser/browser.hpp"
#include "page/page.hpp"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

double median_us(std::vector<Clock::duration> samples) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return std::chrono::duration<double, std::micro>(samples[samples.size() / 2]).count();
}

qn::LaunchOptions options() {
  qn::LaunchOptions o;
  o.no_sandbox = ::geteuid() == 0;
  return o;
}

std::size_t count_nodes(const json& node) {
  std::size_t n = 1;
  if (node.contains("children"))
    for (const auto& c : node["children"]) n += count_nodes(c);
  return n;
}

// Runs `body(page)` on a fresh browser and page at about:blank after `setup`
// (an expression that builds the document).
void on_page(benchmark::State& state, std::string setup,
             std::function<asio::awaitable<void>(const qn::Page&)> body) {
  qn::async::Runtime runtime;
  auto main = [&]() -> asio::awaitable<int> {
    auto browser = co_await qn::browser::launch(options());
    if (!browser) {
      state.SkipWithError(browser.error().text().c_str());
      co_return 1;
    }
    std::vector<std::string> hosts;
    qn::Viewport viewport{1280, 800};
    auto page = co_await qn::page::open(*browser, viewport, hosts, qn::RunControl::create(qn::Duration::from_secs(3600)));
    if (!page) {
      state.SkipWithError(page.error().message().c_str());
    } else {
      auto built = co_await qn::page::evaluate(*page, setup);
      if (!built) state.SkipWithError(built.error().message().c_str());
      else co_await body(*page);
    }
    co_await qn::browser::close(std::move(*browser));
    co_return 0;
  };
  runtime.run(main());
}

const std::string kThousand =
    "(() => { const parts = []; for (let i = 0; i < 1000; i++) parts.push(`<button id=\"b${i}\" "
    "onclick=\"window.clicks = (window.clicks || 0) + 1\">Item ${i}</button>`);"
    " document.body.innerHTML = parts.join(''); return document.querySelectorAll('*').length; })()";

void find_click(benchmark::State& state, std::function<qn::Selector(int)> selector) {
  std::vector<Clock::duration> samples;
  for (auto _ : state) {
    on_page(state, kThousand, [&](const qn::Page& page) -> asio::awaitable<void> {
      for (int i = 0; i < 200; ++i) {
        auto chosen = selector((i * 37) % 1000);
        const auto start = Clock::now();
        auto found = co_await qn::page::query(page, chosen);
        if (!found || !*found) {
          state.SkipWithError("element not found");
          co_return;
        }
        auto clicked = co_await qn::page::click_element(page, (*found)->object_id, 1);
        samples.push_back(Clock::now() - start);
        if (!clicked) {
          state.SkipWithError(clicked.error().message().c_str());
          co_return;
        }
      }
    });
  }
  state.counters["median_us"] = median_us(samples);
}

void find_click_css(benchmark::State& state) {
  find_click(state, [](int i) { return qn::Selector{qn::Selector::Css{fmt::format("#b{}", i)}}; });
}
void find_click_text(benchmark::State& state) {
  find_click(state, [](int i) { return qn::Selector{qn::Selector::Text{fmt::format("Item {}", i)}}; });
}
void find_click_role(benchmark::State& state) {
  find_click(state, [](int i) {
    return qn::Selector{qn::Selector::RoleName{std::string("button"), fmt::format("Item {}", i)}};
  });
}

void snapshot_5000(benchmark::State& state) {
  const std::string setup =
      "(() => { const parts = []; for (let i = 0; i < 1000; i++) parts.push(`<li>entry ${i}</li>`);"
      " document.body.innerHTML = '<ul>' + parts.join('') + '</ul>'; return 1; })()";
  std::vector<Clock::duration> samples, fetches, folds;
  double ax_nodes = 0, kept = 0;
  for (auto _ : state) {
    on_page(state, setup, [&](const qn::Page& page) -> asio::awaitable<void> {
      auto tree = co_await qn::page::call(page, "Accessibility.getFullAXTree", json::object());
      if (tree) ax_nodes = static_cast<double>((*tree)["nodes"].size());
      for (int i = 0; i < 20; ++i) {
        const auto start = Clock::now();
        auto snap = co_await qn::page::snapshot(page);
        samples.push_back(Clock::now() - start);
        if (!snap) {
          state.SkipWithError(snap.error().message().c_str());
          co_return;
        }
        kept = static_cast<double>(count_nodes(*snap));
      }
      for (int i = 0; i < 20; ++i) {
        auto start = Clock::now();
        auto raw = co_await qn::page::call(page, "Accessibility.getFullAXTree", json::object());
        fetches.push_back(Clock::now() - start);
        if (!raw) co_return;
        start = Clock::now();
        auto folded = qn::page::ax_snapshot((*raw)["nodes"]);
        folds.push_back(Clock::now() - start);
        benchmark::DoNotOptimize(folded);
      }
    });
  }
  state.counters["median_us"] = median_us(samples);
  state.counters["ax_nodes"] = ax_nodes;
  state.counters["kept"] = kept;
  state.counters["fetch_us"] = median_us(fetches);
  state.counters["fold_us"] = median_us(folds);
}

BENCHMARK(find_click_css)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(find_click_text)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(find_click_role)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(snapshot_5000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
