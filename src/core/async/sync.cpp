/*
 * Implements the mutex, semaphore and notifier on wait queues held by shared pointer, so guards,
 * permits and suspended waiters can outlive the object they came from. A waiting coroutine passes
 * the queue a condition that takes the resource if it is free; otherwise a release hands it over
 * directly. During a hand-over the resource is not marked free, so a try call cannot slip in ahead
 * of the woken waiter.
 */
#include "core/async/sync.hpp"

#include "core/async/timeout.hpp"

namespace qn::async {

namespace asio = boost::asio;

namespace detail {

struct MutexState : WaitQueue {
  bool locked = false;  // under mutex()

  void unlock() {
    std::lock_guard<std::mutex> lock(mutex());
    // Hand the mutex to the longest waiter, or free it.
    if (!wake_one()) locked = false;
  }
};

struct SemaphoreState : WaitQueue {
  std::size_t permits = 0;  // under mutex()

  void release(std::size_t n) {
    std::lock_guard<std::mutex> lock(mutex());
    // Each wake spends one unit and only the rest become free: releasing 3 with two waiters wakes
    // both and adds 1 to permits.
    for (; n > 0 && wake_one(); --n) {
    }
    permits += n;
  }
};

struct NotifyState : WaitQueue {
  bool stored = false;  // under mutex()
};

}  // namespace detail

// Mutex ---------------------------------------------------------------------

Mutex::Mutex() : state_(std::make_shared<detail::MutexState>()) {}
Mutex::~Mutex() = default;

asio::awaitable<MutexGuard> Mutex::lock() {
  // The body starts only when awaited, so the Mutex must exist until then; from here on this copy
  // keeps the state alive.
  auto state = state_;
  co_await state->wait([&] {
    if (state->locked) return false;
    state->locked = true;
    return true;
  });
  // Either taken above or handed over by an unlock.
  co_return MutexGuard(std::move(state));
}

std::optional<MutexGuard> Mutex::try_lock() {
  std::lock_guard<std::mutex> lock(state_->mutex());
  if (state_->locked) return std::nullopt;
  state_->locked = true;
  return MutexGuard(state_);
}

bool Mutex::is_locked() const {
  std::lock_guard<std::mutex> lock(state_->mutex());
  return state_->locked;
}

std::size_t Mutex::waiters() const {
  std::lock_guard<std::mutex> lock(state_->mutex());
  return state_->waiting();
}

MutexGuard& MutexGuard::operator=(MutexGuard&& other) noexcept {
  if (this != &other) {
    // Gives up the mutex held so far; overwriting state_ alone would drop the pointer and leave
    // that mutex locked.
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

MutexGuard::~MutexGuard() { unlock(); }

void MutexGuard::unlock() {
  // Moving the pointer out empties the guard, so a second unlock() or the destructor does nothing,
  // while s keeps the state alive until the call returns.
  if (auto s = std::move(state_)) s->unlock();
}

// Semaphore -----------------------------------------------------------------

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<detail::SemaphoreState>()) {
  state_->permits = permits;
}
Semaphore::~Semaphore() = default;

asio::awaitable<Permit> Semaphore::acquire() {
  auto state = state_;
  co_await state->wait([&] {
    // A free unit implies nobody waits: releases hand units to waiters first.
    if (state->permits == 0) return false;
    --state->permits;
    return true;
  });
  co_return Permit(std::move(state));
}

std::optional<Permit> Semaphore::try_acquire() {
  std::lock_guard<std::mutex> lock(state_->mutex());
  if (state_->permits == 0) return std::nullopt;
  --state_->permits;
  return Permit(state_);
}

asio::awaitable<std::optional<Permit>> Semaphore::acquire_for(Clock::duration timeout) {
  return with_timeout(timeout, acquire());
}

void Semaphore::add_permits(std::size_t n) { state_->release(n); }

std::size_t Semaphore::available() const {
  std::lock_guard<std::mutex> lock(state_->mutex());
  return state_->permits;
}

std::size_t Semaphore::waiters() const {
  std::lock_guard<std::mutex> lock(state_->mutex());
  return state_->waiting();
}

Permit& Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

Permit::~Permit() { release(); }

void Permit::release() {
  if (auto s = std::move(state_)) s->release(1);
}

// Notify --------------------------------------------------------------------

Notify::Notify() : state_(std::make_shared<detail::NotifyState>()) {}
Notify::~Notify() = default;

asio::awaitable<void> Notify::wait() {
  auto state = state_;
  co_await state->wait([&] {
    if (!state->stored) return false;
    state->stored = false;
    return true;
  });
}

void Notify::notify_one() {
  std::lock_guard<std::mutex> lock(state_->mutex());
  // Stored only when no waiter was woken: with one waiter, a first call wakes it, a second is kept
  // and a third changes nothing.
  if (!state_->wake_one()) state_->stored = true;
}

void Notify::notify_waiters() {
  std::lock_guard<std::mutex> lock(state_->mutex());
  // Leaves stored untouched, so a notification kept earlier still serves a later wait().
  state_->wake_all();
}

std::size_t Notify::waiters() const {
  std::lock_guard<std::mutex> lock(state_->mutex());
  return state_->waiting();
}

}  // namespace qn::async
