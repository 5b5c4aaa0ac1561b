/*
 * Races a coroutine against a steady timer on the caller's executor, and sleeps on the same kind
 * of timer. The race reports its outcome as a bool, from which the header's templates build their
 * optional results.
 */
#include "core/async/timeout.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qn::async {

namespace asio = boost::asio;

namespace detail {

asio::awaitable<bool> race_deadline(asio::awaitable<void> op, Clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, deadline);
  auto [order, error, timer_ec] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                                       timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // order[0] is the index of whichever finished first: 0 the operation, 1 the timer. An exception
  // the operation throws while unwinding after the timer won is not rethrown.
  if (order[0] == 0) {
    if (error) std::rethrow_exception(error);
    co_return true;
  }
  if (timer_ec) {
    // The timer did not expire: it was cancelled because the caller was.
    throw boost::system::system_error(asio::error::operation_aborted, "with_deadline");
  }
  co_return false;
}

}  // namespace detail

asio::awaitable<void> sleep_until(Clock::time_point t) {
  asio::steady_timer timer(co_await asio::this_coro::executor, t);
  co_await timer.async_wait(asio::use_awaitable);
}

// The clock is read at the call, so time spent before the result is awaited counts towards d.
asio::awaitable<void> sleep_for(Clock::duration d) { return sleep_until(Clock::now() + d); }

}  // namespace qn::async
