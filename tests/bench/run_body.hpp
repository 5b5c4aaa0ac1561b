#pragma once
// What the benchmarks that drive a desktop worker share: the agent program
// they start, and a coroutine body run as the main task of a fresh run time.
#include <cstdlib>
#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "core/async/runtime.hpp"

namespace qn::bench {

#ifdef QN_AGENT_EXE
// The agent built with the benchmarks, or another named by QN_AGENT_EXE.
inline std::filesystem::path agent_program() {
  if (const char* p = std::getenv("QN_AGENT_EXE")) return p;
  return QN_AGENT_EXE;
}
#endif

// Runs `body` as the main task of a fresh run time of `threads` threads (0:
// the run time's own default, one per core); QN_BENCH_THREADS sets another
// count.
template <class F>
void run_body(F body, unsigned threads) {
  async::RuntimeOptions options;
  if (threads != 0) options.threads = threads;
  if (const char* t = std::getenv("QN_BENCH_THREADS")) options.threads = static_cast<unsigned>(std::atoi(t));
  async::Runtime rt(options);
  rt.run([](F* f) -> boost::asio::awaitable<int> {
    co_await (*f)();
    co_return 0;
  }(&body));
}

}  // namespace qn::bench
