#pragma once
// Asynchronous synchronisation primitives for coroutines on the run time:
// Mutex (with try-lock), Semaphore (with try-acquire and acquire with a
// timeout) and Notify.
//
// All of them may be used from any thread of the run time; notify_one(),
// notify_waiters() and the releases of guards and permits may also be called
// from threads outside it. Every wait is cancellable: a task aborted while it
// waits leaves the queue at once and takes nothing with it; a task aborted
// while it holds a MutexGuard or a Permit gives it back when it unwinds.
// Waiters are served first come, first served.
//
//   qn::async::Mutex slot_lock;
//   auto guard = co_await slot_lock.lock();         // held until guard ends
//
//   qn::async::Semaphore run_slots(4);
//   auto permit = co_await run_slots.acquire();      // one of four
//   auto maybe = co_await run_slots.acquire_for(10s); // std::nullopt on timeout
//
//   qn::async::Notify wake;
//   wake.notify_one();                               // kept until someone waits
//   co_await wake.wait();
#include "core/async/wait_queue.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

namespace qn::async {

namespace detail {
struct MutexState;
struct SemaphoreState;
struct NotifyState;
}  // namespace detail

class MutexGuard;

// A fair asynchronous mutex. Ownership is represented by a MutexGuard; an
// unlock hands the mutex directly to the longest waiter.
class Mutex {
 public:
  Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  ~Mutex();

  // Waits until the mutex is free and takes it. Cancellable.
  boost::asio::awaitable<MutexGuard> lock();
  // Takes the mutex when it is free right now.
  std::optional<MutexGuard> try_lock();
  bool is_locked() const;
  // Coroutines waiting in lock() (for diagnostics and tests).
  std::size_t waiters() const;

 private:
  std::shared_ptr<detail::MutexState> state_;
};

// Ownership of a Mutex; unlocks when destroyed (also when the owning task is
// aborted and unwinds). Movable; may outlive the Mutex object.
class MutexGuard {
 public:
  MutexGuard() = default;
  MutexGuard(MutexGuard&& other) noexcept = default;
  MutexGuard& operator=(MutexGuard&& other) noexcept;
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;
  ~MutexGuard();

  // Unlocks early.
  void unlock();
  bool owns_lock() const noexcept { return state_ != nullptr; }
  explicit operator bool() const noexcept { return owns_lock(); }

 private:
  friend class Mutex;
  explicit MutexGuard(std::shared_ptr<detail::MutexState> s) noexcept : state_(std::move(s)) {}
  std::shared_ptr<detail::MutexState> state_;
};

class Permit;

// A counting semaphore. A Permit returns its unit when destroyed; a release
// hands the unit directly to the longest waiter.
class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;
  ~Semaphore();

  // Waits for a permit. Cancellable.
  boost::asio::awaitable<Permit> acquire();
  // Takes a permit when one is free right now.
  std::optional<Permit> try_acquire();
  // Waits at most `timeout` for a permit; std::nullopt when the time ran out.
  boost::asio::awaitable<std::optional<Permit>> acquire_for(std::chrono::steady_clock::duration timeout);
  // Adds units (handed to waiters first).
  void add_permits(std::size_t n);
  // Units free right now.
  std::size_t available() const;
  // Coroutines waiting in acquire() (for diagnostics and tests).
  std::size_t waiters() const;

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

// One unit of a Semaphore; returned when destroyed. Movable; may outlive the
// Semaphore object.
class Permit {
 public:
  Permit() = default;
  Permit(Permit&& other) noexcept = default;
  Permit& operator=(Permit&& other) noexcept;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit();

  // Returns the unit early.
  void release();
  bool valid() const noexcept { return state_ != nullptr; }
  explicit operator bool() const noexcept { return valid(); }

 private:
  friend class Semaphore;
  explicit Permit(std::shared_ptr<detail::SemaphoreState> s) noexcept : state_(std::move(s)) {}
  std::shared_ptr<detail::SemaphoreState> state_;
};

// Wakes waiting tasks without carrying a value.
//
// notify_one() wakes the longest waiter; when nobody waits it stores one
// notification (several calls still store just one) that the next wait()
// consumes at once, so a notification sent just before the wait is never lost.
// notify_waiters() wakes every coroutine waiting at the time of the call and
// stores nothing.
//
// A notification handed to a waiter that is being cancelled at that very
// moment (for example the losing side of with_timeout) is consumed by it.
class Notify {
 public:
  Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;
  ~Notify();

  // Waits for a notification. Cancellable.
  boost::asio::awaitable<void> wait();
  void notify_one();
  void notify_waiters();
  // Coroutines waiting in wait() (for diagnostics and tests).
  std::size_t waiters() const;

 private:
  std::shared_ptr<detail::NotifyState> state_;
};

}  // namespace qn::async
