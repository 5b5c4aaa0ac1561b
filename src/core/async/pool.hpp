#pragma once
// The blocking pool: operating-system threads for work that blocks (a journey
// script, file-system walks, blocking system calls), so that no run-time
// thread ever blocks.
//
//   // from a coroutine: runs on a pool thread, the coroutine waits without blocking
//   ScriptResult r = co_await qn::async::blocking([&] { return run_script(...); },
//                                                 {.stack_size = 8 << 20});
//   // fire and forget, from any thread
//   qn::async::default_pool().execute([dir] { remove_tree(dir); });
//
// Threads are made on demand, up to `max_threads` (512 by default); work
// submitted while every thread is busy and the cap is reached waits in a queue.
// A thread idle for `idle_timeout` ends. Every thread has a stack of at least
// `stack_size` (8 MiB by default, enough for a script engine); a job may ask
// for a larger stack (JobOptions::stack_size) and then runs on a thread that
// has one.
//
// submit() returns an awaitable of the job's value; the job is queued when
// that awaitable is first awaited, and its exception is rethrown in the
// awaiting coroutine. Cancelling the awaiting coroutine (task
// abort, with_timeout) ends its wait at once with operation_aborted: a job that
// has not started yet is removed and never runs (its captures are destroyed);
// a job already running cannot be interrupted here and runs to its end, its
// value then being discarded (stop it through its own means, for example the
// script's interrupt flag).
//
// All blocking work must have ended before the run time it reports to is
// destroyed.
#include "core/async/wait_queue.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace qn::async {

struct PoolOptions {
  std::size_t max_threads = 512;
  std::chrono::milliseconds idle_timeout{10'000};
  std::size_t stack_size = std::size_t{8} << 20;  // bytes, per thread
};

struct JobOptions {
  // Stack the job needs, in bytes; 0 means the pool's stack_size.
  std::size_t stack_size = 0;
};

struct PoolStats {
  std::size_t threads = 0;       // alive now
  std::size_t idle = 0;          // alive and waiting for work
  std::size_t queued = 0;        // jobs waiting for a thread
  std::size_t peak_threads = 0;  // most threads alive at once
};

namespace detail {

struct PoolJob {
  virtual ~PoolJob() = default;
  // Runs the job on a pool thread. Must not throw.
  virtual void run() noexcept = 0;
};

struct PoolCore;

void log_dropped_exception(std::exception_ptr e) noexcept;

class JobState : public WaitQueue {
 public:
  bool done = false;  // under mutex()
  std::exception_ptr error;

  void finish() {
    std::lock_guard<std::mutex> lock(mutex());
    done = true;
    wake_all();
  }
};

template <class R>
class JobResult : public JobState {
 public:
  template <class F>
  void run(F& f) noexcept {
    try {
      if constexpr (std::is_void_v<R>) {
        f();
      } else {
        value.emplace(f());
      }
    } catch (...) {
      error = std::current_exception();
    }
    finish();
  }

  // Called once, after `done` was seen under the lock. The exception is moved
  // out so that its last reference is dropped by the thread that handles it.
  R take() {
    if (error) std::rethrow_exception(std::exchange(error, nullptr));
    if constexpr (!std::is_void_v<R>) return std::move(*value);
  }

 private:
  std::optional<std::conditional_t<std::is_void_v<R>, char, R>> value;
};

}  // namespace detail

class BlockingPool {
 public:
  explicit BlockingPool(PoolOptions options = {});
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Runs the jobs still queued, waits for every job to end and for the threads to exit.
  ~BlockingPool();

  // Runs `f()` on a pool thread; the awaiting coroutine resumes with its value
  // (or its exception) on its own executor.
  template <class F>
  auto submit(F f, JobOptions options = {}) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    struct Job final : detail::PoolJob {
      Job(F fn, std::shared_ptr<detail::JobResult<R>> st) : f(std::move(fn)), state(std::move(st)) {}
      void run() noexcept override { state->run(f); }
      F f;
      std::shared_ptr<detail::JobResult<R>> state;
    };
    auto state = std::make_shared<detail::JobResult<R>>();
    std::uint64_t id = enqueue(std::make_unique<Job>(std::move(f), state), options);
    try {
      co_await state->wait([&] { return state->done; });
    } catch (...) {
      withdraw(id);
      throw;
    }
    if constexpr (std::is_void_v<R>) {
      state->take();
    } else {
      co_return state->take();
    }
  }

  // Runs `f()` on a pool thread and forgets it; callable from any thread. An
  // exception it throws is logged and dropped.
  template <class F>
  void execute(F f, JobOptions options = {}) {
    struct Job final : detail::PoolJob {
      explicit Job(F fn) : f(std::move(fn)) {}
      void run() noexcept override {
        try {
          f();
        } catch (...) {
          detail::log_dropped_exception(std::current_exception());
        }
      }
      F f;
    };
    (void)enqueue(std::make_unique<Job>(std::move(f)), options);
  }

  PoolStats stats() const;

 private:
  std::uint64_t enqueue(std::unique_ptr<detail::PoolJob> job, JobOptions options);
  // Removes a job that has not started; no effect once it has.
  void withdraw(std::uint64_t id);

  std::shared_ptr<detail::PoolCore> core_;
};

// The process-wide pool, made on first use (and never destroyed).
BlockingPool& default_pool();

// submit() on the process-wide pool.
template <class F>
auto blocking(F f, JobOptions options = {}) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  return default_pool().submit(std::move(f), options);
}

}  // namespace qn::async
