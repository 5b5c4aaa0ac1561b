#pragma once
// The asynchronous run-time kit (namespace qn::async), all in one include.
// Each part has its own header with the details:
//
//   runtime.hpp     Runtime: the io_context and its threads; run(main); ctrl_c(),
//                   ShutdownSignals.
//   task.hpp        spawn(ex, coro) -> Task<T>: join(), wait(), abort(); dropping
//                   the handle aborts the task.
//   timeout.hpp     with_timeout / with_deadline (race against a timer; the loser
//                   is cancelled), sleep_for / sleep_until.
//   pool.hpp        BlockingPool (threads on demand, up to 512, 8 MiB stacks):
//                   co_await pool.submit(f), pool.execute(f); blocking(f) on the
//                   process-wide default_pool().
//   channel.hpp     channel<T>(): unbounded MPSC; send() never blocks, from any
//                   thread; co_await rx.recv() -> std::optional<T>.
//   oneshot.hpp     oneshot<T>() (awaitable receiver) and blocking_oneshot<T>()
//                   (receiver is a thread outside the run time).
//   watch.hpp       Watch<T>: latest value; subscribers wait for a change or a
//                   condition.
//   sync.hpp        Mutex (try_lock), Semaphore (try_acquire, acquire_for),
//                   Notify (notify_one keeps one notification, notify_waiters).
//
// Rules that hold throughout:
//  - Tasks are started with spawn() (each runs on a strand of its own); never
//    block a run-time thread: blocking work goes to the blocking pool.
//  - Every wait is cancellable; an aborted task leaves no waiter behind, and
//    the guards and permits it held are given back as it unwinds.
//  - No lock is held across a co_await inside the kit; do the same outside it.
//  - Failures that are part of a primitive's contract are results ("channel
//    closed", "reply receiver dropped"); cancellation arrives as
//    boost::system::system_error with asio::error::operation_aborted.
//
// Compiler pitfalls met while building the kit (g++ 12.2 of Debian 12, Boost 1.81):
//  - g++ 12 destroys a lambda closure or a braced aggregate temporary twice
//    when it is created in a statement that contains a co_await, e.g.
//        co_await pool.submit([keep] { ... });        // `keep` released twice
//        co_await async_initiate(Init{owner}, ...);    // same
//    Name such objects first:
//        auto job = [keep] { ... };
//        co_await pool.submit(std::move(job));
//    Closures that capture only references or pointers, and class temporaries
//    made by a constructor (std::string(...), std::make_shared(...)), are safe.
//  - Boost 1.81's any_completion_handler move assignment recurses without end;
//    only move-construct it.
//  - co_spawn from inside a running handler may run the new coroutine's first
//    part inline; spawn() avoids that by posting the start to the task's strand.
//  - clang 14 cannot capture structured bindings in lambdas; bind a named
//    pair instead.
#include "core/async/channel.hpp"
#include "core/async/oneshot.hpp"
#include "core/async/pool.hpp"
#include "core/async/runtime.hpp"
#include "core/async/sync.hpp"
#include "core/async/task.hpp"
#include "core/async/timeout.hpp"
#include "core/async/watch.hpp"
