// Figures of the browser connection, run by hand:
//   launch_to_ready      median time of browser::launch with the real Chromium (10 starts)
//   get_version_rtt      median round trip of Browser.getVersion on the real Chromium (1,000)
//   pipe_rtt_ours/N      median round trip through our connection to a stand-in for
//                        Chromium's end of the pipes that answers at once (10,000), on a
//                        run time of N threads (0: one per core)
//   pipe_rtt_raw         the same exchange with bare blocking reads and writes on the
//                        pipes; the difference to the line above is the connection's own cost
// Each reports its median in microseconds as the counter "median_us".
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "core/async/runtime.hpp"
#include "browser/browser.hpp"
#include "support/devtools_peer.hpp"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace std::string_view_literals;

double median_us(std::vector<Clock::duration> samples) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return std::chrono::duration<double, std::micro>(samples[samples.size() / 2]).count();
}

template <class F>
void on_runtime(F body, unsigned threads = 0) {
  qn::async::Runtime runtime(qn::async::RuntimeOptions{threads, std::chrono::milliseconds(5000)});
  auto main = [&]() -> asio::awaitable<int> {
    co_await body();
    co_return 0;
  };
  runtime.run(main());
}

qn::browser::LaunchOptions options() {
  qn::browser::LaunchOptions o;
  o.no_sandbox = ::geteuid() == 0;
  return o;
}

void launch_to_ready(benchmark::State& state) {
  std::vector<Clock::duration> samples;
  for (auto _ : state) {
    on_runtime([&]() -> asio::awaitable<void> {
      for (int i = 0; i < 10; ++i) {
        const auto start = Clock::now();
        auto handle = co_await qn::browser::launch(options());
        samples.push_back(Clock::now() - start);
        if (!handle) {
          state.SkipWithError(handle.error().text().c_str());
          co_return;
        }
        co_await qn::browser::close(std::move(*handle));
      }
    });
  }
  state.counters["median_us"] = median_us(samples);
}

void get_version_rtt(benchmark::State& state) {
  std::vector<Clock::duration> samples;
  for (auto _ : state) {
    on_runtime([&]() -> asio::awaitable<void> {
      auto handle = co_await qn::browser::launch(options());
      if (!handle) {
        state.SkipWithError(handle.error().text().c_str());
        co_return;
      }
      for (int i = 0; i < 1000; ++i) {
        const auto start = Clock::now();
        auto answer = co_await qn::browser::cdp::send_command(handle->cdp(), "Browser.getVersion"sv,
                                                     nlohmann::json::object());
        samples.push_back(Clock::now() - start);
        benchmark::DoNotOptimize(answer);
      }
      co_await qn::browser::close(std::move(*handle));
    });
  }
  state.counters["median_us"] = median_us(samples);
}

// Answers {"id":N,"result":{}} to every command, from the server's thread.
std::vector<std::string> answer_at_once(const std::string& text) {
  const auto at = text.find(",\"method\"");
  return {"{\"id\":" + text.substr(6, at - 6) + ",\"result\":{}}"};
}

void pipe_rtt_ours(benchmark::State& state) {
  std::vector<Clock::duration> samples;
  for (auto _ : state) {
    auto peer = std::make_shared<qn::testing::DevToolsPeer>();
    peer->set_responder(answer_at_once);
    on_runtime([&]() -> asio::awaitable<void> {
      auto conn = co_await qn::browser::cdp::connect(peer->take_commands(), peer->take_answers());
      if (!conn) {
        state.SkipWithError(conn.error().text().c_str());
        co_return;
      }
      for (int i = 0; i < 10000; ++i) {
        const auto start = Clock::now();
        auto answer = co_await qn::browser::cdp::send_command(**conn, "Browser.getVersion"sv, nlohmann::json::object());
        samples.push_back(Clock::now() - start);
        benchmark::DoNotOptimize(answer);
      }
      qn::browser::cdp::shutdown(**conn);
    }, static_cast<unsigned>(state.range(0)));
  }
  state.counters["median_us"] = median_us(samples);
}

void pipe_rtt_raw(benchmark::State& state) {
  std::vector<Clock::duration> samples;
  for (auto _ : state) {
    auto peer = std::make_shared<qn::testing::DevToolsPeer>();
    peer->set_responder(answer_at_once);
    auto commands = peer->take_commands();
    auto answers = peer->take_answers();
    std::string buffer;
    char chunk[4096];
    for (int i = 1; i <= 10000; ++i) {
      const auto start = Clock::now();
      std::string frame = R"({"id":)" + std::to_string(i) + R"(,"method":"Browser.getVersion","params":{}})";
      frame.push_back('\0');
      if (::write(commands.native_handle(), frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) {
        state.SkipWithError("write failed");
        return;
      }
      std::size_t nul;
      while ((nul = buffer.find('\0')) == std::string::npos) {
        const ssize_t n = ::read(answers.native_handle(), chunk, sizeof chunk);
        if (n <= 0) {
          state.SkipWithError("read failed");
          return;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
      auto answer = nlohmann::json::parse(buffer.data(), buffer.data() + nul);
      buffer.erase(0, nul + 1);
      samples.push_back(Clock::now() - start);
      benchmark::DoNotOptimize(answer);
    }
  }
  state.counters["median_us"] = median_us(samples);
}

BENCHMARK(launch_to_ready)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(get_version_rtt)->Iterations(1)->Unit(benchmark::kMillisecond);
// Argument: run-time threads (0: one per core, as the agent runs).
BENCHMARK(pipe_rtt_ours)->Iterations(1)->Unit(benchmark::kMillisecond)->Arg(0)->Arg(1);
BENCHMARK(pipe_rtt_raw)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
