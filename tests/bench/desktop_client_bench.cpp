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

#include <unistd.h>

#include "bench/run_body.hpp"
#include "core/async/runtime.hpp"
#include "core/async/task.hpp"
#include "desktop/client.hpp"
#include "platform/process.hpp"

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

// One thread per core by default.
template <class F>
void run(F body) {
  qn::bench::run_body(std::move(body), 0);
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
      std::vector<async::Task<Result<Json, qn::desktop::DesktopError>>> tasks;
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

// The same 10,000 round trips without the client: blocking writes and reads
// on the worker's pipes, to tell the client's share from the pipes' and the
// worker's.
void BM_RawPipeRoundTrip(benchmark::State& state) {
  platform::ignore_sigpipe();
  constexpr int kRequests = 10000;
  for (auto _ : state) {
    platform::ProcessOptions o;
    o.program = worker_program().string();
    o.args = {"desktop-worker"};
    o.stdin_mode = platform::Stdio::pipe;
    o.stdout_mode = platform::Stdio::pipe;
    o.stderr_mode = platform::Stdio::null;
    auto child = platform::spawn(o);
    if (!child) {
      state.SkipWithError(child.error().text().c_str());
      return;
    }
    auto in = child->take_stdin();
    auto out = child->take_stdout();
    std::vector<double> micros;
    micros.reserve(kRequests);
    std::string pending;
    char buf[4096];
    for (int i = 0; i < kRequests; ++i) {
      const auto t0 = Clock::now();
      std::string line;
      Request{static_cast<std::uint64_t>(i + 1), Op(op::Type("x"))}.serialize(line);
      line += '\n';
      if (::write(in.native_handle(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
      while (pending.find('\n') == std::string::npos) {
        const ssize_t n = ::read(out.native_handle(), buf, sizeof buf);
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
      }
      const auto nl = pending.find('\n');
      if (nl == std::string::npos) break;
      auto answer = Response::deserialize(std::string_view(pending).substr(0, nl));
      pending.erase(0, nl + 1);
      benchmark::DoNotOptimize(answer);
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    std::sort(micros.begin(), micros.end());
    if (!micros.empty()) state.counters["median_us"] = micros[micros.size() / 2];
  }
}
BENCHMARK(BM_RawPipeRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
