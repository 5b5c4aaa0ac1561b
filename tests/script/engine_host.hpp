#pragma once
// A tiny step loop for the engine's tests: runs a script on the blocking pool
// with script::engine::run_script and serves its HostCalls on the run time, recording
// every call.
#include "core/async/pool.hpp"
#include "core/async/runtime.hpp"
#include "core/async/timeout.hpp"
#include "script/engine.hpp"
#include "run/control.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace qn::script {

inline void PrintTo(const ScriptError& e, std::ostream* os) {
  *os << "{\"" << e.message << "\", " << (e.line ? std::to_string(*e.line) : std::string("no line")) << "}";
}

}  // namespace qn::script

namespace qn::testing {

// How much slower the engine runs in this build: timing bounds of the tests
// are scaled by it, and the tightest ones are only checked in plain builds.
#if defined(__SANITIZE_THREAD__)
inline constexpr int kSlowdown = 20;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr int kSlowdown = 4;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr int kSlowdown = 20;
#elif __has_feature(address_sanitizer)
inline constexpr int kSlowdown = 4;
#else
inline constexpr int kSlowdown = 1;
#endif
#else
inline constexpr int kSlowdown = 1;
#endif

struct SeenCall {
  std::string op;
  std::vector<nlohmann::json> args;
  std::optional<std::uint32_t> line;
};

// What the test step loop does with a call: answer it, or drop it unanswered.
// Given the receiver too, so that a test can close the channel.
using Serve = std::function<std::optional<script::HostAnswer>(const SeenCall&, script::HostCallReceiver&)>;

struct Ran {
  script::ScriptOutcome outcome;
  std::vector<SeenCall> calls;
  std::chrono::steady_clock::duration elapsed{};  // from the start to the script's end
  bool channel_ended = false;                     // the receiver saw the end of the channel
};

// Answers every call with null.
inline std::optional<script::HostAnswer> answer_null(const SeenCall&, script::HostCallReceiver&) {
  return script::HostAnswer::value(nullptr);
}

// One run time for every test of the process, never destroyed: a run time
// destroyed right after a blocking-pool job reported to it can race with the
// pool thread that is still returning from that report.
inline boost::asio::any_io_executor test_runtime() {
  static const boost::asio::any_io_executor ex = [] {
    auto* rt = new async::Runtime(async::RuntimeOptions{4, std::chrono::milliseconds(2000)});
    std::thread([rt] {
      rt->run([]() -> boost::asio::awaitable<int> {
        for (;;) co_await async::sleep_for(std::chrono::hours(24));
      }());
    }).detach();
    return rt->executor();
  }();
  return ex;
}

// Without a control of the test's own, the run's limit only ends a script
// that a fault left running: ten minutes, far above what the slowest script
// here takes on a busy machine under a sanitizer (the 256 MiB of strings of
// the memory test take about 40 s there), so that no script is stopped
// because the machine is slow.
inline Ran run_with_host(std::string script, Serve serve = answer_null,
                         std::shared_ptr<run::RunControl> control = nullptr) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (!control) control = run::RunControl::create(Duration::from_secs(600));
  Ran ran{script::ScriptError{"not run", std::nullopt}, {}, {}, false};
  auto main = [&]() -> boost::asio::awaitable<void> {
    auto channel = async::channel<script::HostCall>();
    script::HostCallSender tx = std::move(channel.first);
    script::HostCallReceiver& rx = channel.second;
    const auto start = std::chrono::steady_clock::now();
    auto job = async::blocking(
        [&script, &ran, start, control, tx = std::move(tx)]() mutable {
          auto outcome = script::engine::run_script(script, std::move(tx), control);
          ran.elapsed = std::chrono::steady_clock::now() - start;
          return outcome;
        },
        async::JobOptions{script::engine::kScriptThreadStack});
    auto serve_loop = [&]() -> boost::asio::awaitable<void> {
      for (;;) {
        std::optional<script::HostCall> call = co_await rx.recv();
        if (!call) break;
        SeenCall seen{call->op, call->args, call->line};
        ran.calls.push_back(seen);
        if (auto answer = serve(seen, rx)) (void)call->reply.send(std::move(*answer));
        // otherwise the call (and its reply sender) is dropped here
      }
      ran.channel_ended = true;
    };
    ran.outcome = co_await (std::move(job) && serve_loop());
  };
  boost::asio::co_spawn(boost::asio::make_strand(test_runtime()), main(), boost::asio::use_future).get();
  return ran;
}

}  // namespace qn::testing
