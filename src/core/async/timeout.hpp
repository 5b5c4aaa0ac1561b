#pragma once
// Racing an operation against a deadline, and sleeping.
//
//   std::optional<Json> answer = co_await qn::async::with_timeout(10s, send_command(...));
//   if (!answer) { /* timed out; send_command was cancelled and has unwound */ }
//
// The operation runs as a child coroutine on the caller's executor. When the
// deadline comes first, the operation is cancelled and the race waits for it to
// unwind (its destructors have run when with_timeout returns), then yields
// std::nullopt (false for an awaitable<void>). When the operation ends first
// the timer is cancelled; its value is returned, its exception rethrown. If the
// calling task itself is cancelled, both are cancelled and the race throws
// system_error(operation_aborted).
//
// A value the operation produced just as the deadline won (a Permit, a
// MutexGuard) is destroyed, so nothing it holds is kept.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <type_traits>
#include <utility>

namespace qn::async {

using Clock = std::chrono::steady_clock;

namespace detail {
// True when `op` ended first; rethrows its exception.
boost::asio::awaitable<bool> race_deadline(boost::asio::awaitable<void> op, Clock::time_point deadline);

template <class T>
boost::asio::awaitable<void> store_result(boost::asio::awaitable<T> op, std::optional<T>* out) {
  out->emplace(co_await std::move(op));
}
}  // namespace detail

// Runs `op` until `deadline`; std::nullopt when the deadline came first.
template <class T>
  requires(!std::is_void_v<T>)
boost::asio::awaitable<std::optional<T>> with_deadline(Clock::time_point deadline, boost::asio::awaitable<T> op) {
  std::optional<T> out;
  bool finished = co_await detail::race_deadline(detail::store_result(std::move(op), &out), deadline);
  if (!finished) out.reset();
  co_return out;
}

// Runs `op` until `deadline`; false when the deadline came first.
inline boost::asio::awaitable<bool> with_deadline(Clock::time_point deadline, boost::asio::awaitable<void> op) {
  return detail::race_deadline(std::move(op), deadline);
}

// Runs `op` for at most `timeout`; std::nullopt when the time ran out.
template <class T>
  requires(!std::is_void_v<T>)
boost::asio::awaitable<std::optional<T>> with_timeout(Clock::duration timeout, boost::asio::awaitable<T> op) {
  return with_deadline(Clock::now() + timeout, std::move(op));
}

// Runs `op` for at most `timeout`; false when the time ran out.
inline boost::asio::awaitable<bool> with_timeout(Clock::duration timeout, boost::asio::awaitable<void> op) {
  return detail::race_deadline(std::move(op), Clock::now() + timeout);
}

// Suspends the calling coroutine. Cancellable.
boost::asio::awaitable<void> sleep_for(Clock::duration d);
boost::asio::awaitable<void> sleep_until(Clock::time_point t);

}  // namespace qn::async
