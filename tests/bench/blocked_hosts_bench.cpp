// Refusing hosts in a run's control record: a page that asks for 100,
// 10,000 or 100,000 distinct hosts (each once), against 100,000 refusals
// of 100 hosts. Each refusal is one lookup whatever was refused before, and
// the names kept stop at what the report can show, so the cost per
// refusal stays flat as the hosts grow.
// Run by hand: ./build/tests/bench/blocked_hosts_bench
// The time per refusal (items per second) of each case is the figure to
// report; "listed" and "unlisted" show what the record kept.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "run/control.hpp"

namespace {

std::vector<std::string> hosts(std::size_t distinct, std::size_t refusals) {
  std::vector<std::string> out;
  out.reserve(refusals);
  for (std::size_t i = 0; i < refusals; ++i) out.push_back("cdn-" + std::to_string(i % distinct) + ".tracker.example");
  return out;
}

void refuse(benchmark::State& state, std::size_t distinct, std::size_t refusals) {
  const auto names = hosts(distinct, refusals);
  std::size_t listed = 0;
  std::uint64_t unlisted = 0;
  for (auto _ : state) {
    qn::run::RunControl rc(qn::Duration::from_secs(30));
    for (const auto& h : names) rc.add_blocked_host(h);
    listed = rc.blocked_hosts().size();
    unlisted = rc.unlisted_refusals();
    benchmark::DoNotOptimize(listed);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * refusals));
  state.counters["listed"] = static_cast<double>(listed);
  state.counters["unlisted"] = static_cast<double>(unlisted);
}

void BM_DistinctHosts(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  refuse(state, n, n);
}
BENCHMARK(BM_DistinctHosts)->Arg(100)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_HundredHostsRefusedOften(benchmark::State& state) { refuse(state, 100, 100000); }
BENCHMARK(BM_HundredHostsRefusedOften)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
