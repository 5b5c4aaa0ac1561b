/*
 * Drives the kit's mutex, semaphore and notifier through contention, aborts and time limits. Test
 * bodies are coroutines that run_main executes on a fresh run time, four threads by default, so
 * the primitive under test is a local of the body and spawned tasks reach it through a raw
 * pointer. Such a task must be finished with the pointer before the body ends. Since a spawned
 * task starts at an unknown moment, the tests poll waiters(), available() or is_locked() through
 * eventually() until the wanted state exists, and only then abort, release or notify.
 */
#include "core/async/sync.hpp"
#include "core/async/task.hpp"
#include "core/async/timeout.hpp"

#include "core/async_test_support.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <thread>
#include <vector>

namespace {

using namespace qn::async;
using namespace qn::async::testing;

// Suspends the caller and queues its continuation on the executor, so other ready tasks can run
// even while the caller holds a lock or permit.
asio::awaitable<void> yield() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Locks `m` and keeps it (and `released`) until cancelled.
asio::awaitable<void> hold_lock(Mutex* m, std::shared_ptr<std::atomic<bool>> released) {
  auto guard = co_await m->lock();
  // Built only once the lock is owned, so a task aborted while still queued never sets the flag.
  // Being declared after the guard, it is destroyed first: a set flag alone does not yet mean the
  // mutex is unlocked.
  DropFlag flag(std::move(released));
  co_await sleep_for(1h);
}

asio::awaitable<void> hold_permit(Semaphore* s, std::shared_ptr<std::atomic<bool>> released) {
  auto permit = co_await s->acquire();
  DropFlag flag(std::move(released));
  co_await sleep_for(1h);
}

// Mutex -----------------------------------------------------------------------

TEST(Mutex, ExcludesAcrossTasksOnSeveralThreads) {
  run_main([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Mutex m;
    int counter = 0;  // guarded by m only
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    std::vector<Task<void>> tasks;
    for (int t = 0; t < 8; ++t) {
      // The lambda captures nothing and takes pointers as parameters, because the closure is a
      // temporary that dies with this statement while the parameters are kept in the coroutine
      // frame.
      tasks.push_back(spawn(ex, [](Mutex* m, int* counter, std::atomic<int>* inside,
                                   std::atomic<bool>* overlap) -> asio::awaitable<void> {
        for (int i = 0; i < 200; ++i) {
          auto guard = co_await m->lock();
          if (inside->fetch_add(1) != 0) overlap->store(true);
          // Read, suspend, write: without exclusion two tasks could both read 5 and both write 6,
          // and the total would end below 1600.
          int seen = *counter;
          co_await yield();  // other tasks run meanwhile
          *counter = seen + 1;
          // Must come before the guard's destructor at the end of the loop body, or the next owner
          // could still find 1 here and report a false overlap.
          inside->fetch_sub(1);
        }
      }(&m, &counter, &inside, &overlap)));
    }
    for (auto& t : tasks) co_await t.join();
    EXPECT_FALSE(overlap.load());
    EXPECT_EQ(counter, 8 * 200);
    EXPECT_FALSE(m.is_locked());
  });
}

TEST(Mutex, TryLockAndFirstComeFirstServed) {
  run_main([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Mutex m;
    auto held = m.try_lock();
    // EXPECT rather than ASSERT, since gtest's ASSERT macros use a plain return, which a coroutine
    // may not contain.
    EXPECT_TRUE(held.has_value());
    EXPECT_FALSE(m.try_lock().has_value());

    std::vector<int> order;  // written under m
    std::vector<Task<void>> tasks;
    for (int i = 0; i < 3; ++i) {
      tasks.push_back(spawn(ex, [](Mutex* m, std::vector<int>* order, int i) -> asio::awaitable<void> {
        auto g = co_await m->lock();
        order->push_back(i);
      }(&m, &order, i)));
      // Queue them one after the other.
      EXPECT_TRUE(co_await eventually([&] { return m.waiters() == static_cast<std::size_t>(i + 1); }));
    }
    held.reset();  // an empty optional: unlocks through the guard's destructor
    for (auto& t : tasks) co_await t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(m.try_lock().has_value());
  });
}

TEST(Mutex, AbortedWaiterAndAbortedHolderLeaveNothingBehind) {
  run_main([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Mutex m;
    auto holder_released = make_flag();
    auto holder = spawn(ex, hold_lock(&m, holder_released));
    EXPECT_TRUE(co_await eventually([&] { return m.is_locked(); }));

    auto waiter = spawn(ex, hold_lock(&m, make_flag()));
    EXPECT_TRUE(co_await eventually([&] { return m.waiters() == 1; }));
    waiter.abort();
    // wait() only waits for the unwinding to finish; join() would rethrow the cancellation into
    // this test.
    co_await waiter.wait();
    EXPECT_EQ(m.waiters(), 0u);
    EXPECT_TRUE(m.is_locked());

    holder.abort();
    co_await holder.wait();
    EXPECT_TRUE(holder_released->load());
    EXPECT_FALSE(m.is_locked());  // neither the holder nor the aborted waiter owns it
    EXPECT_TRUE(m.try_lock().has_value());
  });
}

// Semaphore -------------------------------------------------------------------

TEST(Semaphore, APermitHeldByAnAbortedTaskComesBack) {
  run_main([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Semaphore slots(2);
    auto released = make_flag();
    auto holder = spawn(ex, hold_permit(&slots, released));
    // One unit of two is gone, so the holder really owns a permit; an abort before that would
    // prove nothing about returning it.
    EXPECT_TRUE(co_await eventually([&] { return slots.available() == 1; }));
    holder.abort();
    co_await holder.wait();
    EXPECT_TRUE(released->load());
    EXPECT_EQ(slots.available(), 2u);
  });
}

TEST(Semaphore, AbortedWaiterLeavesNoTraceAndTakesNoPermit) {
  run_main([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Semaphore slots(1);
    auto mine = slots.try_acquire();
    EXPECT_TRUE(mine.has_value());
    EXPECT_FALSE(slots.try_acquire().has_value());

    auto waiter = spawn(ex, hold_permit(&slots, make_flag()));
    EXPECT_TRUE(co_await eventually([&] { return slots.waiters() == 1; }));
    waiter.abort();
    co_await waiter.wait();
    EXPECT_EQ(slots.waiters(), 0u);

    mine.reset();
    // Had the aborted waiter stayed in the queue, the freed unit could have gone to it and the
    // count would still be 0.
    EXPECT_EQ(slots.available(), 1u);
  });
}

TEST(Semaphore, AcquireForTimesOutThenSucceedsOnceAUnitIsFree) {
  run_main([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Semaphore slots(1);
    auto mine = co_await slots.acquire();
    auto start = Clock::now();
    auto late = co_await slots.acquire_for(10ms);
    EXPECT_FALSE(late.has_value());
    EXPECT_GE(Clock::now() - start, 10ms);
    // A timed-out wait must also leave the queue, otherwise the later release could be spent on a
    // waiter nobody resumes.
    EXPECT_EQ(slots.waiters(), 0u);
    EXPECT_EQ(slots.available(), 0u);

    // A release during the wait hands the unit over.
    auto releaser = spawn(ex, [](Permit p) -> asio::awaitable<void> {
      co_await sleep_for(2ms);
      p.release();
    }(std::move(mine)));
    auto got = co_await slots.acquire_for(2s);
    EXPECT_TRUE(got.has_value());
    // Still 0, because the released unit now belongs to `got`.
    EXPECT_EQ(slots.available(), 0u);
    got.reset();
    EXPECT_EQ(slots.available(), 1u);
  });
}

TEST(Semaphore, NeverMoreHoldersThanUnits) {
  run_main([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Semaphore slots(3);
    std::atomic<int> holding{0}, most{0};
    std::vector<Task<void>> tasks;
    for (int t = 0; t < 12; ++t) {
      tasks.push_back(spawn(ex, [](Semaphore* s, std::atomic<int>* holding, std::atomic<int>* most) -> asio::awaitable<void> {
        for (int i = 0; i < 20; ++i) {
          auto p = co_await s->acquire();
          int now = holding->fetch_add(1) + 1;
          int prev = most->load();
          // Atomic maximum: a failed exchange reloads `prev`, and the loop ends once `now` is
          // stored or no longer larger. With now = 3 and prev = 2, another thread storing 3 first
          // makes prev 3, and there is nothing left to do.
          while (now > prev && !most->compare_exchange_weak(prev, now)) {
          }
          co_await yield();
          // Count down while the permit is still held; after its release a new holder could push
          // the count to 4 without any fault in the semaphore.
          holding->fetch_sub(1);
        }
      }(&slots, &holding, &most)));
    }
    for (auto& t : tasks) co_await t.join();
    EXPECT_LE(most.load(), 3);
    EXPECT_EQ(slots.available(), 3u);
    slots.add_permits(2);
    EXPECT_EQ(slots.available(), 5u);
  });
}

// Notify ----------------------------------------------------------------------

TEST(Notify, NotifyOneBeforeTheWaitIsKeptButOnlyOnce) {
  run_main([&]() -> asio::awaitable<void> {
    Notify n;
    n.notify_one();
    // With nobody waiting, the second call adds nothing to the wake-up already kept: the first
    // wait below returns, the second runs into its limit.
    n.notify_one();
    bool first = co_await with_timeout(1s, n.wait());
    EXPECT_TRUE(first);
    bool second = co_await with_timeout(5ms, n.wait());
    EXPECT_FALSE(second);
    EXPECT_EQ(n.waiters(), 0u);
  });
}

TEST(Notify, NotifyWaitersWakesEveryWaiterAndKeepsNothing) {
  run_main([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Notify n;
    std::atomic<int> woken{0};
    std::vector<Task<void>> tasks;
    for (int i = 0; i < 3; ++i) {
      tasks.push_back(spawn(ex, [](Notify* n, std::atomic<int>* woken) -> asio::awaitable<void> {
        co_await n->wait();
        woken->fetch_add(1);
      }(&n, &woken)));
    }
    // All three must be queued first, because notify_waiters keeps nothing for a task that arrives
    // later.
    EXPECT_TRUE(co_await eventually([&] { return n.waiters() == 3; }));
    n.notify_waiters();
    for (auto& t : tasks) co_await t.join();
    EXPECT_EQ(woken.load(), 3);
    bool kept = co_await with_timeout(5ms, n.wait());
    EXPECT_FALSE(kept);
  });
}

TEST(Notify, NoWakeUpIsLostBetweenProducerThreadsAndAWaitingTask) {
  // The condition-variable pattern: producers publish work, then notify_one;
  // the consumer drains, then waits. A lost wake-up would leave work unseen
  // and the consumer would sleep until the time limit.
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  run_main([&]() -> asio::awaitable<void> {
    Notify n;
    std::atomic<int> published{0};
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
      producers.emplace_back([&] {
        for (int i = 0; i < kPerThread; ++i) {
          // Publish before notifying. The other way round, the consumer could wake, read the old
          // count and go back to sleep with no further notification due.
          published.fetch_add(1);
          n.notify_one();
        }
      });
    }
    int seen = 0;
    bool stalled = false;
    while (seen < kThreads * kPerThread) {
      // Wake-ups can merge, so progress is read from the counter and not from the number of waits.
      // An item published between this load and the wait leaves a kept notification, which makes
      // the wait return at once.
      seen = published.load();
      if (seen == kThreads * kPerThread) break;
      if (!co_await with_timeout(5s, n.wait())) {
        stalled = true;
        break;
      }
    }
    // Needed on the stalled path too, since destroying a joinable std::thread terminates the
    // program. Blocking here is harmless to the producers, which run on threads of their own.
    for (auto& p : producers) p.join();
    EXPECT_FALSE(stalled);
    EXPECT_EQ(published.load(), kThreads * kPerThread);
  });
}

TEST(Notify, PingPongBetweenTasksOnDifferentThreads) {
  constexpr int kRounds = 2000;
  run_main([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Notify ping, pong;
    auto other = spawn(ex, [](Notify* ping, Notify* pong) -> asio::awaitable<void> {
      for (int i = 0; i < kRounds; ++i) {
        co_await ping->wait();
        pong->notify_one();
      }
    }(&ping, &pong));
    int rounds = 0;
    for (; rounds < kRounds; ++rounds) {
      // Each side signals again only after hearing from the other, so at most one notification per
      // direction is pending and the single kept one suffices, even if `other` is not waiting yet.
      ping.notify_one();
      if (!co_await with_timeout(5s, pong.wait())) break;
    }
    EXPECT_EQ(rounds, kRounds);
    co_await other.join();
  });
}

}  // namespace
