// Figures of the browser connection, run by hand:
//   launch_to_ready      median time of browser::launch with the real Chromium (10 starts)
//   get_version_rtt      median round trip of Browser.getVersion on the real Chromium (1,000)
//   loopback_rtt_ours/N  median round trip through our connection to a loopback server
//                        that answers at once (10,000), on a run time of N threads
//                        (0: one per core)
//   loopback_rtt_raw     the same exchange with a bare synchronous WebSocket client; the
//                        difference to the line above is the connection's own cost
// Each reports its median in microseconds as the counter "median_us".
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <chrono>
#include <vector>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "core/async/runtime.hpp"
#include "browser/browser.hpp"
#include "support/ws_test_server.hpp"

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

qn::LaunchOptions options() {
  qn::LaunchOptions o;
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
        auto answer = co_await qn::cdp::send_command(handle->cdp(), "Browser.getVersion"sv,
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

void loopback_rtt_ours(benchmark::State& state) {
  qn::testing::WsTestServer server;
  server.set_default_responder(answer_at_once);
  std::vector<Clock::duration> samples;
  for (auto _ : state) {
    on_runtime([&]() -> asio::awaitable<void> {
      auto conn = co_await qn::cdp::connect(server.url());
      if (!conn) {
        state.SkipWithError(conn.error().text().c_str());
        co_return;
      }
      for (int i = 0; i < 10000; ++i) {
        const auto start = Clock::now();
        auto answer = co_await qn::cdp::send_command(**conn, "Browser.getVersion"sv, nlohmann::json::object());
        samples.push_back(Clock::now() - start);
        benchmark::DoNotOptimize(answer);
      }
      qn::cdp::shutdown(**conn);
    }, static_cast<unsigned>(state.range(0)));
  }
  state.counters["median_us"] = median_us(samples);
}

void loopback_rtt_raw(benchmark::State& state) {
  qn::testing::WsTestServer server;
  server.set_default_responder(answer_at_once);
  std::vector<Clock::duration> samples;
  for (auto _ : state) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), server.port()});
    socket.set_option(asio::ip::tcp::no_delay(true));
    boost::beast::websocket::stream<asio::ip::tcp::socket> ws(std::move(socket));
    ws.handshake("127.0.0.1", "/devtools/browser/test");
    ws.auto_fragment(false);
    boost::beast::flat_buffer buffer;
    for (int i = 1; i <= 10000; ++i) {
      const auto start = Clock::now();
      std::string frame = R"({"id":)" + std::to_string(i) + R"(,"method":"Browser.getVersion","params":{}})";
      ws.write(asio::buffer(frame));
      ws.read(buffer);
      auto answer = nlohmann::json::parse(static_cast<const char*>(buffer.data().data()),
                                          static_cast<const char*>(buffer.data().data()) + buffer.size());
      buffer.consume(buffer.size());
      samples.push_back(Clock::now() - start);
      benchmark::DoNotOptimize(answer);
    }
  }
  state.counters["median_us"] = median_us(samples);
}

BENCHMARK(launch_to_ready)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(get_version_rtt)->Iterations(1)->Unit(benchmark::kMillisecond);
// Argument: run-time threads (0: one per core, as the agent runs).
BENCHMARK(loopback_rtt_ours)->Iterations(1)->Unit(benchmark::kMillisecond)->Arg(0)->Arg(1);
BENCHMARK(loopback_rtt_raw)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
