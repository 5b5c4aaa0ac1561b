// The desktop worker client over real pipes, against the scripted test worker
// (tests/fixtures/desktop_test_worker.cpp), which answers at once:
//   - the greeting: start, hello, protocol check;
//   - one request at a time: the round trip of each (median reported);
//   - a burst of 10,000 requests in flight together: the time per request.
// The worker program is found beside the tests (build/tests/desktop), or
// through QN_DESKTOP_TEST_WORKER.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/async/task.hpp"
#include "desktop/client.hpp"

namespace {

namespace asio = boost::asio;
using namespace qn;
using namespace qn::desktop;
using Clock = std::chrono::steady_clock;

std::filesystem::path worker_program() {
  if (const char* p = std::getenv("QN_DESKTOP_TEST_WORKER")) return p;
  auto self = std::filesystem::read_symlink("/proc/self/exe");
  return self.parent_path().parent_path() / "desktop" / "desktop_test_worker";
}

// Runs `body` as the main task of a fresh run time.
template <class F>
void run(F body) {
  async::Runtime rt;
  rt.run([](F* f) -> asio::awaitable<int> {
    co_await (*f)();
    co_return 0;
  }(&body));
}

void BM_Greeting(benchmark::State& state) {
  platform::ignore_sigpipe();
  for (auto _ : state) {
    run([&]() -> asio::awaitable<void> {
      auto started = co_await client::start_worker(worker_program(), false);
      if (!started) state.SkipWithError(client::fmt_worker_error(started.error()).c_str());
    });
  }
}
BENCHMARK(BM_Greeting)->Unit(benchmark::kMillisecond)->Iterations(20);

// 10,000 requests one after another; reports the median round trip.
void BM_RequestRoundTrip(benchmark::State& state) {
  platform::ignore_sigpipe();
  constexpr int kRequests = 10000;
  for (auto _ : state) {
    std::vector<double> micros;
    micros.reserve(kRequests);
    run([&]() -> asio::awaitable<void> {
      auto started = co_await client::start_worker(worker_program(), false);
      if (!started) {
        state.SkipWithError(client::fmt_worker_error(started.error()).c_str());
        co_return;
      }
      auto c = *started;
      for (int i = 0; i < kRequests; ++i) {
        const auto t0 = Clock::now();
        Op op = op::Type("x");
        auto r = co_await client::request(c, std::move(op));
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        if (!r) {
          state.SkipWithError("request failed");
          co_return;
        }
      }
    });
    std::sort(micros.begin(), micros.end());
    if (!micros.empty()) {
      state.counters["median_us"] = micros[micros.size() / 2];
      state.counters["p99_us"] = micros[micros.size() * 99 / 100];
    }
  }
}
BENCHMARK(BM_RequestRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(3);

// 10,000 requests in flight at once; reports the time per request.
void BM_RequestBurst(benchmark::State& state) {
  platform::ignore_sigpipe();
  constexpr int kRequests = 10000;
  for (auto _ : state) {
    double per_request = 0;
    run([&]() -> asio::awaitable<void> {
      auto started = co_await client::start_worker(worker_program(), false);
      if (!started) {
        state.SkipWithError(client::fmt_worker_error(started.error()).c_str());
        co_return;
      }
      auto c = *started;
      auto ex = co_await asio::this_coro::executor;
      std::vector<async::Task<DesktopResult<Json>>> tasks;
      tasks.reserve(kRequests);
      const auto t0 = Clock::now();
      for (int i = 0; i < kRequests; ++i) {
        Op op = op::Type("x");
        tasks.push_back(async::spawn(ex, client::request(c, std::move(op))));
      }
      int failed = 0;
      for (auto& t : tasks) {
        auto r = co_await t.join();
        if (!r) ++failed;
      }
      per_request = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / kRequests;
      if (failed) state.SkipWithError("requests failed");
    });
    state.counters["per_request_us"] = per_request;
  }
}
BENCHMARK(BM_RequestBurst)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
