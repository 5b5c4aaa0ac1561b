#pragma once
// The clock of the runner service: the wall clock (due times, report ages,
// the sub-second part of back-offs), the monotonic clock (waits measured
// from a start) and sleeping. Everything the service times goes through one
// Clock, so tests drive a ManualClock and a day of schedules takes
// milliseconds.
//
//   co_await clock.sleep_for(2s);                         // cancellable
//   auto permit = co_await within(clock, 10s, slots.acquire());   // nullopt on timeout
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

namespace qn::service {

using WallTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;
using Millis = std::chrono::milliseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime wall() const = 0;
  virtual MonoTime mono() const = 0;
  // Suspends the caller for `d` of this clock's time (zero or less returns at
  // once after one suspension). Cancellable: an aborted task leaves no waiter.
  virtual boost::asio::awaitable<void> sleep_for(std::chrono::nanoseconds d) = 0;
};

// The system's clocks and the run time's timers.
std::shared_ptr<Clock> system_clock();

// A clock that moves only when told to. Sleepers wake when advance() or
// set_wall() passes their deadline (measured on the monotonic side, which
// advance() moves together with the wall side).
class ManualClock : public Clock {
 public:
  explicit ManualClock(WallTime wall_start = WallTime(std::chrono::hours(24 * 365 * 56)));
  ~ManualClock() override;

  WallTime wall() const override;
  MonoTime mono() const override;
  boost::asio::awaitable<void> sleep_for(std::chrono::nanoseconds d) override;

  // Moves both clocks forward and wakes every sleeper whose time has come.
  void advance(std::chrono::nanoseconds d);
  // Moves time forward to the earliest sleeper's deadline (when there is
  // one) and wakes it; returns the step taken.
  std::optional<std::chrono::nanoseconds> advance_to_next();
  // Sets the wall clock alone (a clock change); sleepers are not touched.
  void set_wall(WallTime t);
  // Coroutines sleeping on this clock right now.
  std::size_t sleepers() const;
  // The deadlines of the sleepers, as offsets from now, earliest first.
  std::vector<std::chrono::nanoseconds> pending() const;

 private:
  struct Sleeper;
  void wake_due_locked();
  mutable std::mutex mutex_;
  WallTime wall_;
  MonoTime mono_;
  std::vector<std::shared_ptr<Sleeper>> sleepers_;
};

namespace detail {
// True when `op` ended before `d` of `clock` passed; rethrows its exception.
boost::asio::awaitable<bool> race_clock(Clock& clock, std::chrono::nanoseconds d, boost::asio::awaitable<void> op);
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
  bool finished = co_await detail::race_clock(clock, d, detail::store_into(std::move(op), out));
  if (!finished) out->reset();
  co_return std::move(*out);
}

// Runs `op` for at most `d`; false when the time ran out first.
inline boost::asio::awaitable<bool> within(Clock& clock, std::chrono::nanoseconds d, boost::asio::awaitable<void> op) {
  return detail::race_clock(clock, d, std::move(op));
}

}  // namespace qn::service
