#pragma once
// The waiting core under every primitive of the run-time kit (channel, one-shot,
// watch, mutex, semaphore, notify, task join, blocking-pool results).
//
// A primitive keeps its own fields next to a WaitQueue and guards both with the
// queue's mutex. A coroutine waits with `co_await queue.wait(ready)`: `ready` is
// evaluated under the mutex; when it returns true the wait ends at once, otherwise
// the coroutine is queued and suspended (the mutex is released before it
// suspends, so no lock is ever held across a co_await). A waker holding the mutex
// calls wake_one() or wake_all(); the woken coroutine is resumed on its own
// executor (never inline on the waker's thread), so waking is safe from any
// thread, also from threads outside the run time.
//
// Every wait is cancellable through the waiting operation's cancellation slot
// (task abort, deadline races): a cancelled waiter is taken off the queue and
// resumed with asio::error::operation_aborted (thrown as boost::system::system_error),
// leaving no trace in the primitive. A waiter that was already woken when the
// cancellation arrives completes normally; the coroutine then sees the
// cancellation at its next co_await. Primitives that hand something to the woken
// waiter (a mutex's ownership, a semaphore's permit) rely on this: the hand-over
// is never lost, it reaches the waiter's RAII guard, which gives it back when the
// aborted task unwinds.
//
// Cancellation must be emitted on the waiting coroutine's executor; tasks started
// with qn::async::spawn run on their own strand and their abort() respects that.
//
// A queue lives in a shared_ptr (primitives derive their shared state from it).
// When it is destroyed with coroutines still queued they are resumed with
// operation_aborted.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace qn::async::detail {

// A non-owning reference to a callable, valid while the callable lives.
template <class Sig>
class FunctionRef;

template <class R, class... A>
class FunctionRef<R(A...)> {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef>)
  FunctionRef(F& f) noexcept  // NOLINT(google-explicit-constructor)
      : obj_(static_cast<void*>(&f)), call_([](void* o, A... a) -> R {
          return (*static_cast<F*>(o))(std::forward<A>(a)...);
        }) {}

  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

struct WaitNode;

// Waits until no thread is inside a post of a completion (see wait_queue.cpp);
// the run time calls it before destroying its io_context.
void settle_posts() noexcept;

// Marks a post made from a thread that may be outside the run time, so that
// settle_posts() waits for it.
struct PostScope {
  PostScope() noexcept;
  ~PostScope();
  PostScope(const PostScope&) = delete;
  PostScope& operator=(const PostScope&) = delete;
};

class WaitQueue : public std::enable_shared_from_this<WaitQueue> {
 public:
  WaitQueue() = default;
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;
  virtual ~WaitQueue();

  // Waits until `ready()` (evaluated under mutex(), before suspending) returns
  // true or a waker wakes this coroutine. `ready` is not evaluated again after
  // the coroutine is queued: the waker decides. Throws system_error with
  // operation_aborted when the wait is cancelled.
  template <class Ready>
  boost::asio::awaitable<void> wait(Ready ready) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (ready()) co_return;
    }
    co_await suspend(FunctionRef<bool()>(ready));
  }

  // The mutex that guards the queue and the owning primitive's fields.
  std::mutex& mutex() const noexcept { return mu_; }

  // The following require mutex() to be held by the caller.

  // Wakes the longest-waiting coroutine; false when none waits.
  bool wake_one();
  // Wakes every waiting coroutine; returns how many.
  std::size_t wake_all();
  // Number of coroutines waiting.
  std::size_t waiting() const noexcept { return nodes_.size(); }

 private:
  friend struct WaitNode;
  friend struct WaitStarter;

  boost::asio::awaitable<void> suspend(FunctionRef<bool()> ready);

  mutable std::mutex mu_;
  std::list<std::shared_ptr<WaitNode>> nodes_;
};

}  // namespace qn::async::detail
