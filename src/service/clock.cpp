/*
 * Supplies the service's time, either from the system or from a clock moved by hand, and races an
 * operation against it. A ManualClock keeps one Sleeper for each waiting coroutine; advance() and
 * advance_to_next() move the time and then wake the sleepers that are due, all under mutex_.
 * race_clock() needs only Clock::sleep_for(), so timeouts work the same on both clocks.
 */
#include "service/clock.hpp"

#include "core/async/sync.hpp"
#include "core/async/timeout.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>

namespace qn::service {

namespace asio = boost::asio;

namespace {

class SystemClock final : public Clock {
 public:
  WallTime wall() const override { return std::chrono::system_clock::now(); }
  MonoTime mono() const override { return std::chrono::steady_clock::now(); }
  asio::awaitable<void> sleep_for(std::chrono::nanoseconds d) override {
    // A negative wait is raised to zero before it reaches the timer.
    co_await qn::async::sleep_for(std::chrono::duration_cast<qn::async::Clock::duration>(std::max(d, std::chrono::nanoseconds(0))));
  }
};

}  // namespace

std::shared_ptr<Clock> system_clock() {
  // One instance for the whole process, created on the first call; C++ makes this initialization
  // thread-safe.
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

// Shared by the list and the waiting coroutine, so it outlives its removal from sleepers_ until
// the coroutine has resumed.
struct ManualClock::Sleeper {
  MonoTime deadline;
  qn::async::Notify wake;
  bool woken = false;
};

// The monotonic side starts one hour after its epoch, so a default MonoTime{} already lies in the
// past, as it does for a queued report that is due at once.
ManualClock::ManualClock(WallTime wall_start) : wall_(wall_start), mono_(MonoTime(std::chrono::hours(1))) {}

ManualClock::~ManualClock() = default;

WallTime ManualClock::wall() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

MonoTime ManualClock::mono() const {
  std::lock_guard lock(mutex_);
  return mono_;
}

asio::awaitable<void> ManualClock::sleep_for(std::chrono::nanoseconds d) {
  auto sleeper = std::make_shared<Sleeper>();
  {
    // The lock ends with this block: held across the wait below, it would block the advance() that
    // has to wake this sleeper.
    std::lock_guard lock(mutex_);
    if (d <= std::chrono::nanoseconds(0)) co_return;
    sleeper->deadline = mono_ + d;
    sleepers_.push_back(sleeper);
  }
  // Taken off the list on every way out, cancellation included.
  struct Unlist {
    // A plain pointer, so the clock must outlive each coroutine sleeping on it. After a normal
    // wake the entry is already gone and the erase finds nothing.
    ManualClock* clock;
    std::shared_ptr<Sleeper> sleeper;
    ~Unlist() {
      std::lock_guard lock(clock->mutex_);
      std::erase(clock->sleepers_, sleeper);
    }
  } unlist{this, sleeper};
  co_await sleeper->wake.wait();
}

// The caller holds mutex_ and has already moved mono_. Deadlines equal to the new time count as
// due.
void ManualClock::wake_due_locked() {
  for (auto it = sleepers_.begin(); it != sleepers_.end();) {
    if ((*it)->deadline <= mono_) {
      if (!(*it)->woken) {
        (*it)->woken = true;
        (*it)->wake.notify_one();
      }
      it = sleepers_.erase(it);
    } else {
      ++it;
    }
  }
}

void ManualClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mutex_);
  wall_ += std::chrono::duration_cast<WallTime::duration>(d);
  mono_ += d;
  wake_due_locked();
}

std::optional<std::chrono::nanoseconds> ManualClock::advance_to_next() {
  std::lock_guard lock(mutex_);
  if (sleepers_.empty()) return std::nullopt;
  MonoTime earliest = sleepers_.front()->deadline;
  for (const auto& s : sleepers_) earliest = std::min(earliest, s->deadline);
  // With sleepers due in 5 s and 2 s the step is 2 s; the first to wake is the latter, and the
  // other has 3 s left. Sleepers sharing the earliest deadline wake together.
  auto step = std::max(earliest - mono_, MonoTime::duration(0));
  wall_ += std::chrono::duration_cast<WallTime::duration>(step);
  mono_ += step;
  wake_due_locked();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(step);
}

void ManualClock::set_wall(WallTime t) {
  std::lock_guard lock(mutex_);
  wall_ = t;
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return sleepers_.size();
}

std::vector<std::chrono::nanoseconds> ManualClock::pending() const {
  std::lock_guard lock(mutex_);
  std::vector<std::chrono::nanoseconds> out;
  for (const auto& s : sleepers_) out.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(s->deadline - mono_));
  // sleepers_ is in order of arrival, not of deadline, hence the sort.
  std::sort(out.begin(), out.end());
  return out;
}

namespace detail {

asio::awaitable<bool> race_clock(Clock& clock, std::chrono::nanoseconds d, asio::awaitable<void> op) {
  auto ex = co_await asio::this_coro::executor;
  // wait_for_one cancels the loser, yet the group completes only when both sides have ended, so
  // `op` has unwound before this returns.
  auto [order, op_error, sleep_error] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                                       asio::co_spawn(ex, clock.sleep_for(d), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // order[0] is the index of the side that ended first: 0 for `op`, 1 for the sleep.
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
}  // namespace qn::service
