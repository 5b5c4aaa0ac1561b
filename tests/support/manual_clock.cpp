/*
 * Keeps a wall time and a monotonic time that move when a test moves them, and wakes the sleepers
 * whose deadline is reached. Coroutines wait on a Notify of their own and threads on one shared
 * condition variable, but both stand in the same list under one mutex. advance() moves by a given
 * amount, advance_to_next() just to the earliest deadline, and drive_until() repeats the latter
 * until a condition holds.
 */
#include "support/manual_clock.hpp"

#include "core/async/sync.hpp"
#include "core/async/timeout.hpp"

#include <algorithm>

namespace qn::testing {

namespace asio = boost::asio;

struct ManualClock::Sleeper {
  MonoTime deadline;
  async::Notify wake;  // a coroutine's; a thread waits on moved_
  // Set with the notification, so a sleeper is notified once at the most.
  bool woken = false;
};

ManualClock::ManualClock(WallTime wall_start) : wall_(wall_start), mono_(MonoTime(std::chrono::hours(1))) {}

ManualClock::~ManualClock() = default;

WallTime ManualClock::wall() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

MonoTime ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return mono_;
}

asio::awaitable<void> ManualClock::sleep_for(std::chrono::nanoseconds d) {
  MonoTime t;
  {
    std::lock_guard lock(mutex_);
    if (d <= std::chrono::nanoseconds(0)) {
      // Counted here because this way out skips sleep_until(), which counts the others.
      ++begun_;
      co_return;
    }
    t = mono_ + d;
  }
  // The lock is released first: held across a suspension it would block advance(). If the clock
  // passes `t` in between, sleep_until() returns at once.
  co_await sleep_until(t);
}

asio::awaitable<void> ManualClock::sleep_until(MonoTime t) {
  auto sleeper = std::make_shared<Sleeper>();
  {
    std::lock_guard lock(mutex_);
    ++begun_;
    if (t <= mono_) co_return;
    sleeper->deadline = t;
    sleepers_.push_back(sleeper);
  }
  // Taken off the list on every way out, cancellation included.
  struct Unlist {
    ManualClock* clock;
    std::shared_ptr<Sleeper> sleeper;
    ~Unlist() {
      std::lock_guard lock(clock->mutex_);
      // Does nothing when wake_due_locked() has already taken the sleeper off.
      std::erase(clock->sleepers_, sleeper);
    }
  } unlist{this, sleeper};
  co_await sleeper->wake.wait();
}

void ManualClock::sleep(std::chrono::nanoseconds d) {
  std::unique_lock lock(mutex_);
  ++begun_;
  if (d <= std::chrono::nanoseconds(0)) return;
  auto sleeper = std::make_shared<Sleeper>();
  sleeper->deadline = mono_ + d;
  sleepers_.push_back(sleeper);
  // Waiting releases the mutex, so another thread can advance the clock; a wake before the
  // deadline goes back to waiting.
  moved_.wait(lock, [&] { return mono_ >= sleeper->deadline; });
  std::erase(sleepers_, sleeper);
}

// The caller holds mutex_ and has already moved mono_.
void ManualClock::wake_due_locked() {
  for (auto it = sleepers_.begin(); it != sleepers_.end();) {
    if ((*it)->deadline <= mono_) {
      if (!(*it)->woken) {
        (*it)->woken = true;
        (*it)->wake.notify_one();
      }
      // Taken off at once, so sleepers() no longer counts it even before its coroutine resumes.
      it = sleepers_.erase(it);
    } else {
      ++it;
    }
  }
  moved_.notify_all();
}

// Moves in one jump: with sleepers due in 1 s and 3 s, advancing 5 s wakes both, and both then
// read a time 5 s later.
void ManualClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mutex_);
  wall_ += std::chrono::duration_cast<WallTime::duration>(d);
  mono_ += d;
  wake_due_locked();
}

// With sleepers due in 3 s and 5 s it moves 3 s and returns that, leaving the second 2 s to go.
// None when nobody sleeps; the clock then stands still.
std::optional<std::chrono::nanoseconds> ManualClock::advance_to_next() {
  std::lock_guard lock(mutex_);
  if (sleepers_.empty()) return std::nullopt;
  MonoTime earliest = sleepers_.front()->deadline;
  for (const auto& s : sleepers_) earliest = std::min(earliest, s->deadline);
  auto step = std::max(earliest - mono_, MonoTime::duration(0));
  wall_ += std::chrono::duration_cast<WallTime::duration>(step);
  mono_ += step;
  wake_due_locked();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(step);
}

// The monotonic time and the sleepers are untouched, as when a system's wall clock is set.
void ManualClock::set_wall(WallTime t) {
  std::lock_guard lock(mutex_);
  wall_ = t;
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return sleepers_.size();
}

std::size_t ManualClock::sleeps_begun() const {
  std::lock_guard lock(mutex_);
  return begun_;
}

std::vector<std::chrono::nanoseconds> ManualClock::pending() const {
  std::lock_guard lock(mutex_);
  std::vector<std::chrono::nanoseconds> out;
  for (const auto& s : sleepers_) out.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(s->deadline - mono_));
  // The list is in the order the sleeps began, so the remaining times are sorted.
  std::sort(out.begin(), out.end());
  return out;
}

asio::awaitable<bool> drive_until(ManualClock& clock, std::function<bool()> done,
                                  std::vector<std::chrono::nanoseconds>* steps, std::function<bool()> asleep,
                                  std::chrono::milliseconds limit) {
  // Real time, not the manual clock's, so a condition that stays false ends the loop with false.
  const auto give_up = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) co_return true;
    if (std::chrono::steady_clock::now() >= give_up) co_return false;
    if (asleep ? asleep() : clock.sleepers() > 0) {
      // The code may have reached `done` and gone to sleep after `done` was
      // last asked: asked again now that it sleeps (and so stands still),
      // the answer is the one that holds, and no step is taken past it.
      if (done()) co_return true;
      // The sleeper may have gone since the test above; then there is no step to record.
      if (auto step = clock.advance_to_next(); step && steps) steps->push_back(*step);
    }
    // Suspends between rounds so that woken coroutines on the same executor can run before the
    // next step.
    co_await async::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace qn::testing
