#pragma once
// Helpers for the run-time kit's tests.
#include "core/async/runtime.hpp"
#include "core/async/timeout.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <utility>

namespace qn::async::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs `body()` (a coroutine returning awaitable<void>) as the main task of a
// fresh run time with `threads` threads, and returns when it has ended.
template <class F>
void run_main(F&& body, unsigned threads = 4) {
  Runtime rt(RuntimeOptions{threads, std::chrono::milliseconds(2000)});
  rt.run([](F* f) -> asio::awaitable<int> {
    co_await (*f)();
    co_return 0;
  }(&body));
}

// Polls `pred` every millisecond until it holds (true) or `limit` passes (false).
template <class Pred>
asio::awaitable<bool> eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
  auto until = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > until) co_return false;
    co_await sleep_for(1ms);
  }
  co_return true;
}

// Sets a flag when destroyed: shows that a coroutine's destructors ran.
struct DropFlag {
  std::shared_ptr<std::atomic<bool>> flag;
  explicit DropFlag(std::shared_ptr<std::atomic<bool>> f) : flag(std::move(f)) {}
  DropFlag(DropFlag&& o) noexcept : flag(std::move(o.flag)) {}
  ~DropFlag() {
    if (flag) flag->store(true);
  }
};

inline std::shared_ptr<std::atomic<bool>> make_flag() { return std::make_shared<std::atomic<bool>>(false); }

// True when `e` is the cancellation of an aborted operation.
inline bool is_aborted(const boost::system::system_error& e) {
  return e.code() == boost::asio::error::operation_aborted;
}

}  // namespace qn::async::testing
