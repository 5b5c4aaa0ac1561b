/*
 * Pins down what a task handle promises: join() yields the result or rethrows, abort() cancels at
 * a suspension point, and dropping the handle aborts while detach() lets the task run on. The
 * helper coroutines sleep so that they truly suspend, and they report through shared flags, which
 * stay valid however the task ends. A flag set by DropFlag proves that the frame was unwound,
 * while a flag stored after the sleep proves that the task went on, so the pair tells an abort
 * from a normal end.
 */
#include "core/async/sync.hpp"
#include "core/async/task.hpp"
#include "core/async/timeout.hpp"

#include "core/async_test_support.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace qn::async;
using namespace qn::async::testing;

// Suspends before returning, so the value has to reach join() through the task and is not ready at
// the time of the spawn.
asio::awaitable<int> add(int a, int b) {
  co_await sleep_for(1ms);
  co_return a + b;
}

// Throws only after resuming, when spawn() has long returned, so the exception must be stored by
// the task and rethrown by join().
asio::awaitable<void> fail_after_suspension() {
  co_await sleep_for(1ms);
  throw std::runtime_error("boom");
}

// Holds `released` until it ends and sleeps; `after` shows whether it ever went on.
asio::awaitable<void> sleep_holding(std::shared_ptr<std::atomic<bool>> released,
                                    std::shared_ptr<std::atomic<bool>> after) {
  DropFlag held(std::move(released));
  co_await sleep_for(1h);
  after->store(true);
}

// Gives false for a normal end or another system_error code; exceptions of other types pass on to
// the caller.
template <class T>
asio::awaitable<bool> join_is_aborted(Task<T>& task) {
  try {
    co_await task.join();
  } catch (const boost::system::system_error& e) {
    co_return is_aborted(e);
  }
  co_return false;
}

TEST(Task, JoinGivesTheValueOrRethrows) {
  run_main([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto sum = spawn(ex, add(2, 3));
    int v = co_await sum.join();
    EXPECT_EQ(v, 5);
    EXPECT_TRUE(sum.done());

    auto failing = spawn(ex, fail_after_suspension());
    std::string caught;
    try {
      co_await failing.join();
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
    EXPECT_EQ(caught, "boom");
  });
}

TEST(Task, AbortUnwindsTheTaskAndRunsItsDestructors) {
  run_main([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto released = make_flag();
    auto after = make_flag();
    auto task = spawn(ex, sleep_holding(released, after));
    // Gives the task time to start and build its DropFlag; an abort before that would leave
    // `released` unset.
    co_await sleep_for(2ms);
    EXPECT_FALSE(task.done());
    task.abort();
    EXPECT_TRUE(co_await join_is_aborted(task));
    EXPECT_TRUE(task.done());
    EXPECT_TRUE(released->load());
    EXPECT_FALSE(after->load());
    EXPECT_EQ(live_tasks(ex), 1u);  // only the main task is left
  });
}

TEST(Task, DroppingTheHandleAbortsButDetachingDoesNot) {
  run_main([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto released = make_flag();
    {
      auto task = spawn(ex, sleep_holding(released, make_flag()));
      co_await sleep_for(1ms);
    }
    // Polled because the handle's destructor cannot suspend to await the unwinding that it starts.
    EXPECT_TRUE(co_await eventually([&] { return released->load(); }));

    Notify go;
    auto finished = make_flag();
    {
      auto task = spawn(ex, [](Notify* go, std::shared_ptr<std::atomic<bool>> finished) -> asio::awaitable<void> {
        co_await go->wait();
        finished->store(true);
      }(&go, finished));
      task.detach();
    }
    // May run before the task waits; the Notify keeps the wake-up, so the order does not matter.
    // `go` must outlive the task's use of it, which the poll below makes sure of.
    go.notify_one();
    EXPECT_TRUE(co_await eventually([&] { return finished->load(); }));
  });
}

TEST(Task, AbortOfARunningTaskTakesEffectAtItsNextSuspension) {
  run_main([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::atomic<bool> inside{false}, abort_sent{false}, reached_suspension{false}, after{false};
    auto task = spawn(ex, [](std::atomic<bool>* inside, std::atomic<bool>* abort_sent, std::atomic<bool>* reached,
                             std::atomic<bool>* after) -> asio::awaitable<void> {
      inside->store(true);
      // Occupies one thread of the run time, so the main task needs another one to send the abort.
      while (!abort_sent->load()) {
        // Busy without suspending: the abort cannot interrupt this.
      }
      reached->store(true);
      co_await sleep_for(1h);
      after->store(true);
    }(&inside, &abort_sent, &reached_suspension, &after));
    EXPECT_TRUE(co_await eventually([&] { return inside.load(); }));
    task.abort();
    // Raised only after abort(), so the cancellation is already pending when the task leaves its
    // loop and reaches the sleep.
    abort_sent.store(true);
    EXPECT_TRUE(co_await join_is_aborted(task));
    EXPECT_TRUE(reached_suspension.load());
    EXPECT_FALSE(after.load());
  });
}

TEST(Task, AbortingAParentAbortsTheChildItOwns) {
  run_main([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto child_released = make_flag();
    auto parent = spawn(ex, [](std::shared_ptr<std::atomic<bool>> child_released) -> asio::awaitable<void> {
      // The handle is a local of the parent's frame: aborting the parent destroys it, and that
      // aborts the child.
      auto child = spawn(co_await asio::this_coro::executor, sleep_holding(child_released, make_flag()));
      co_await sleep_for(1h);
    }(child_released));
    co_await sleep_for(2ms);
    parent.abort();
    EXPECT_TRUE(co_await join_is_aborted(parent));
    // The parent's join does not wait for the child to unwind, hence the poll.
    EXPECT_TRUE(co_await eventually([&] { return child_released->load(); }));
  });
}

TEST(Task, AbortAfterTheEndChangesNothing) {
  run_main([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto task = spawn(ex, add(20, 22));
    co_await task.wait();
    task.abort();
    // Leaves time for a late effect of the abort to show before the stored value is read.
    co_await sleep_for(1ms);
    EXPECT_EQ(co_await task.join(), 42);
  });
}

TEST(Task, CancellingAJoinDoesNotAbortTheTask) {
  run_main([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto released = make_flag();
    auto task = spawn(ex, sleep_holding(released, make_flag()));
    // The time limit cancels only this wait; false means that it ran out.
    EXPECT_FALSE(co_await with_timeout(5ms, task.wait()));
    EXPECT_FALSE(task.done());
    EXPECT_FALSE(released->load());
    task.abort();
    co_await task.wait();
    EXPECT_TRUE(released->load());
  });
}

TEST(Task, TasksRunInParallelOnTheRuntimeThreads) {
  // Three tasks that only finish when all three run at the same time.
  run_main(
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        std::atomic<int> arrived{0};
        std::vector<Task<bool>> tasks;
        for (int i = 0; i < 3; ++i) {
          tasks.push_back(spawn(ex, [](std::atomic<int>* arrived) -> asio::awaitable<bool> {
            // Puts the rest of the task on the executor's queue, so the spin below does not run
            // inside the spawning loop.
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            arrived->fetch_add(1);
            // The limit turns missing parallelism into a failed check instead of a hang: on a
            // single thread the first task would see arrived = 1 for three seconds and return
            // false.
            auto until = Clock::now() + 3s;
            while (arrived->load() < 3 && Clock::now() < until) std::this_thread::yield();
            co_return arrived->load() == 3;
          }(&arrived)));
        }
        for (auto& t : tasks) EXPECT_TRUE(co_await t.join());
      },
      4);
}

}  // namespace
