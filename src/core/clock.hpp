#pragma once
// The one clock of the agent: the wall clock (due times, report ages, the
// sub-second part of back-offs), the monotonic clock (deadlines and waits
// measured from a start) and sleeping, both for coroutines and for threads
// of their own (the desktop worker's loops). Everything that times a wait
// goes through a Clock it is handed (a component's options, timings or
// state; a run's RunControl::clock()), so tests drive a clock of their own
// and a day of schedules or a run's deadline takes milliseconds. A code
// path with no clock of its own to hand uses system_clock(), never the
// standard clocks or sleeps directly. Two kinds of time are real whatever
// clock a caller has: a bound on an answer from outside (a DevTools
// command, a worker's or the server's reply, the kernel's poll of a child)
// stays on the run time's own timers or the system clock, and the figures
// of a report (its start, durations, offsets) are read on system_clock().
//
//   co_await clock.sleep_for(2s);                                  // cancellable
//   auto permit = co_await within(clock, 10s, slots.acquire());    // nullopt on timeout
//   auto answer = co_await until(clock, deadline, send(...));       // nullopt at the deadline
//   clock.sleep(50ms);                                             // blocks this thread
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <type_traits>

namespace qn {

using WallTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime wall() const = 0;
  // The monotonic time.
  virtual MonoTime now() const = 0;
  // Suspends the caller for `d` of this clock's time (zero or less returns at
  // once after one suspension). Cancellable: an aborted task leaves no waiter.
  virtual boost::asio::awaitable<void> sleep_for(std::chrono::nanoseconds d) = 0;
  // Suspends the caller until this clock's monotonic time reaches `t`
  // (MonoTime::max() never comes). Cancellable.
  virtual boost::asio::awaitable<void> sleep_until(MonoTime t) = 0;
  // Blocks the calling thread for `d` of this clock's time (zero or less
  // returns at once). Never on a thread of the run time.
  virtual void sleep(std::chrono::nanoseconds d) = 0;
};

// The system's clocks, the run time's timers and the thread's sleep.
std::shared_ptr<Clock> system_clock();

namespace detail {
// True when `op` ended before `sleep`; rethrows its exception.
boost::asio::awaitable<bool> race_sleep(boost::asio::awaitable<void> op, boost::asio::awaitable<void> sleep);
template <class T>
boost::asio::awaitable<void> store_into(boost::asio::awaitable<T> op, std::shared_ptr<std::optional<T>> out) {
  out->emplace(co_await std::move(op));
}
}  // namespace detail

// Runs `op` for at most `d` of `clock`'s time; std::nullopt when the time ran
// out first (`op` was then cancelled and has unwound; a value it produced at
// that very moment, a permit for one, is released).
template <class T>
  requires(!std::is_void_v<T>)
boost::asio::awaitable<std::optional<T>> within(Clock& clock, std::chrono::nanoseconds d,
                                                boost::asio::awaitable<T> op) {
  auto out = std::make_shared<std::optional<T>>();
  bool finished = co_await detail::race_sleep(detail::store_into(std::move(op), out), clock.sleep_for(d));
  if (!finished) out->reset();
  co_return std::move(*out);
}

// Runs `op` for at most `d`; false when the time ran out first.
inline boost::asio::awaitable<bool> within(Clock& clock, std::chrono::nanoseconds d, boost::asio::awaitable<void> op) {
  return detail::race_sleep(std::move(op), clock.sleep_for(d));
}

// Runs `op` until `clock`'s monotonic time reaches `deadline`, with the
// answers of within.
template <class T>
  requires(!std::is_void_v<T>)
boost::asio::awaitable<std::optional<T>> until(Clock& clock, MonoTime deadline, boost::asio::awaitable<T> op) {
  auto out = std::make_shared<std::optional<T>>();
  bool finished = co_await detail::race_sleep(detail::store_into(std::move(op), out), clock.sleep_until(deadline));
  if (!finished) out->reset();
  co_return std::move(*out);
}

inline boost::asio::awaitable<bool> until(Clock& clock, MonoTime deadline, boost::asio::awaitable<void> op) {
  return detail::race_sleep(std::move(op), clock.sleep_until(deadline));
}

}  // namespace qn
