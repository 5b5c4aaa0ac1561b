#pragma once
// A clock for tests that moves only when told to. Sleepers (coroutines on
// sleep_for, threads in sleep) wake when advance() passes their deadline,
// measured on the monotonic side, which advance() moves together with the
// wall side.
#include "core/clock.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace qn::testing {

class ManualClock : public Clock {
 public:
  explicit ManualClock(WallTime wall_start = WallTime(std::chrono::hours(24 * 365 * 56)));
  ~ManualClock() override;

  WallTime wall() const override;
  MonoTime now() const override;
  boost::asio::awaitable<void> sleep_for(std::chrono::nanoseconds d) override;
  boost::asio::awaitable<void> sleep_until(MonoTime t) override;
  void sleep(std::chrono::nanoseconds d) override;

  // Moves both clocks forward and wakes every sleeper whose time has come.
  void advance(std::chrono::nanoseconds d);
  // Moves time forward to the earliest sleeper's deadline (when there is
  // one) and wakes it; returns the step taken.
  std::optional<std::chrono::nanoseconds> advance_to_next();
  // Sets the wall clock alone (a clock change); sleepers are not touched.
  void set_wall(WallTime t);
  // Coroutines and threads sleeping on this clock right now.
  std::size_t sleepers() const;
  // The deadlines of the sleepers, as offsets from now, earliest first.
  std::vector<std::chrono::nanoseconds> pending() const;
  // How many sleeps began on this clock since it was made.
  std::size_t sleeps_begun() const;

 private:
  struct Sleeper;
  void wake_due_locked();
  mutable std::mutex mutex_;
  std::condition_variable moved_;
  WallTime wall_;
  MonoTime mono_;
  std::vector<std::shared_ptr<Sleeper>> sleepers_;
  std::size_t begun_ = 0;
};

// Drives code that waits on `clock` only for its own pauses (a poll loop,
// its back-offs): until `done` holds, the clock moves on to the earliest
// sleeper's deadline whenever the code is `asleep` (by default: something
// sleeps on the clock, which suits code with one sleeper at a time; code
// with several says when all of them sleep, since between two pauses it may
// wait for something else, a server's answer). False when `done` has not
// held within `limit` of real time (a budget only against a hang: what is
// checked runs on `clock`, and a sanitizer on a busy machine took more than
// 20 s to start a script). Each step taken is appended to `steps` when given.
boost::asio::awaitable<bool> drive_until(ManualClock& clock, std::function<bool()> done,
                                         std::vector<std::chrono::nanoseconds>* steps = nullptr,
                                         std::function<bool()> asleep = {},
                                         std::chrono::milliseconds limit = std::chrono::minutes(3));

}  // namespace qn::testing
