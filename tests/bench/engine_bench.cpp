// Figures of the script engine host:
//  - a fresh engine context running an empty script;
//  - one host call round trip (script -> channel -> step loop -> reply ->
//    script), the step loop answering at once;
//  - the peak memory of 8 scripts running at once, ordinary and at their limit.
#include "core/async/channel.hpp"
#include "core/async/runtime.hpp"
#include "core/async/timeout.hpp"
#include "script/engine.hpp"
#include "run/control.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <fmt/format.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace qn;

boost::asio::any_io_executor runtime() {
  static const boost::asio::any_io_executor ex = [] {
    auto* rt = new async::Runtime(async::RuntimeOptions{2, std::chrono::milliseconds(1000)});
    std::thread([rt] {
      rt->run([]() -> boost::asio::awaitable<int> {
        for (;;) co_await async::sleep_for(std::chrono::hours(24));
      }());
    }).detach();
    return rt->executor();
  }();
  return ex;
}

// A step loop on the run time that answers every call with null.
script::HostCallSender serve_calls() {
  auto [tx, rx] = async::channel<script::HostCall>();
  boost::asio::co_spawn(
      boost::asio::make_strand(runtime()),
      [](script::HostCallReceiver rx) -> boost::asio::awaitable<void> {
        while (auto call = co_await rx.recv()) (void)call->reply.send(script::HostAnswer::value(nullptr));
      }(std::move(rx)),
      boost::asio::detached);
  return std::move(tx);
}

script::ScriptOutcome run(const std::string& script) {
  return script::engine::run_script(script, serve_calls(), run::RunControl::create(Duration::from_secs(120)));
}

long status_mib(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string_view(key).size())) / 1024;
  }
  return -1;
}

void BM_FreshContextEmptyScript(benchmark::State& state) {
  (void)run("");  // the first context of the process also encodes the engine's built-in code
  auto [tx, rx] = async::channel<script::HostCall>();
  for (auto _ : state) {
    auto out = script::engine::run_script("", tx, run::RunControl::create(Duration::from_secs(60)));
    if (!out) state.SkipWithError(out.error().message.c_str());
  }
}
BENCHMARK(BM_FreshContextEmptyScript)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HostCallRoundTrip(benchmark::State& state) {
  const int calls = static_cast<int>(state.range(0));
  const std::string script = fmt::format("for (let i = 0; i < {}; i++) app.step('s')", calls);
  (void)run("");
  for (auto _ : state) {
    auto out = run(script);
    if (!out) state.SkipWithError(out.error().message.c_str());
  }
  state.SetItemsProcessed(state.iterations() * calls);
  state.counters["us_per_call"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * calls, benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
      benchmark::Counter::kIs1000);
}
BENCHMARK(BM_HostCallRoundTrip)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same round trip without the engine: a thread sends a script::HostCall and
// blocks on its reply; shows what the channel and the thread hand-offs cost.
void BM_ChannelRoundTripOnly(benchmark::State& state) {
  script::HostCallSender tx = serve_calls();
  for (auto _ : state) {
    auto [reply, answer] = async::blocking_oneshot<script::HostAnswer>();
    (void)tx.send(script::HostCall{std::move(reply), "step", {}, std::nullopt});
    benchmark::DoNotOptimize(answer.wait());
  }
}
BENCHMARK(BM_ChannelRoundTripOnly)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Eight scripts at once; the figure is the process's peak resident memory
// above what it held before.
void eight_at_once(benchmark::State& state, const std::string& script, bool expect_success) {
  (void)run("");
  long peak = 0, baseline = 0;
  for (auto _ : state) {
    baseline = status_mib("VmRSS:");
    std::ofstream("/proc/self/clear_refs") << "5";  // restart the peak count
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        if (run(script).has_value() != expect_success) failed.fetch_add(1);
      });
    }
    for (auto& t : threads) t.join();
    peak = status_mib("VmHWM:");
    if (failed.load() != 0) state.SkipWithError("a script did not end as expected");
  }
  state.counters["baseline_MiB"] = static_cast<double>(baseline);
  state.counters["peak_above_MiB"] = static_cast<double>(peak - baseline);
  state.counters["per_script_MiB"] = static_cast<double>(peak - baseline) / 8;
}

void BM_EightScriptsOrdinary(benchmark::State& state) {
  // A journey-like script: steps, a few thousand calls, a little data.
  eight_at_once(state,
                "const seen = [];\n"
                "for (let i = 0; i < 2000; i++) { app.step('step ' + i); seen.push({ i, text: 'row ' + i }) }\n"
                "print(JSON.stringify(seen).length)",
                true);
}
BENCHMARK(BM_EightScriptsOrdinary)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_EightScriptsAtTheirLimit(benchmark::State& state) {
  eight_at_once(state, "const a = []; for (;;) a.push('x'.repeat(4096) + a.length)", false);
}
BENCHMARK(BM_EightScriptsAtTheirLimit)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
