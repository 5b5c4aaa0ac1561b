#include "core/clock.hpp"

#include "core/async/timeout.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <thread>

namespace qn {

namespace asio = boost::asio;

namespace {

class SystemClock final : public Clock {
 public:
  WallTime wall() const override { return std::chrono::system_clock::now(); }
  MonoTime now() const override { return std::chrono::steady_clock::now(); }
  asio::awaitable<void> sleep_for(std::chrono::nanoseconds d) override {
    co_await async::sleep_for(std::chrono::duration_cast<async::Clock::duration>(std::max(d, std::chrono::nanoseconds(0))));
  }
  asio::awaitable<void> sleep_until(MonoTime t) override { co_await async::sleep_until(t); }
  void sleep(std::chrono::nanoseconds d) override {
    if (d.count() > 0) std::this_thread::sleep_for(d);
  }
};

}  // namespace

std::shared_ptr<Clock> system_clock() {
  // Never destroyed: a process's waits (a child reaped, a folder removed) may
  // still run while its statics are destroyed at exit.
  static const auto* clock = new std::shared_ptr<Clock>(std::make_shared<SystemClock>());
  return *clock;
}

namespace detail {

asio::awaitable<bool> race_sleep(asio::awaitable<void> op, asio::awaitable<void> sleep) {
  auto ex = co_await asio::this_coro::executor;
  auto [order, op_error, sleep_error] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                                       asio::co_spawn(ex, std::move(sleep), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) {
    if (op_error) std::rethrow_exception(op_error);
    co_return true;
  }
  if (sleep_error) {
    // The sleep did not run out: it was cancelled because the caller was.
    throw boost::system::system_error(asio::error::operation_aborted, "within");
  }
  co_return false;
}

}  // namespace detail
}  // namespace qn
