#include "core/async/pool.hpp"
#include "core/async/task.hpp"
#include "core/async/timeout.hpp"

#include "core/async_test_support.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace qn::async;
using namespace qn::async::testing;

constexpr std::size_t kMiB = std::size_t{1} << 20;

// A gate that blocking jobs wait at until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return open; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    cv.notify_all();
  }
};

std::size_t current_stack_size() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  std::size_t size = 0;
  pthread_attr_getstacksize(&attr, &size);
  pthread_attr_destroy(&attr);
  return size;
}

// Uses about `depth` * 64 KiB of stack.
__attribute__((noinline)) int deep(int depth) {
  volatile char frame[64 * 1024];
  std::memset(const_cast<char*>(frame), depth & 0x7f, sizeof frame);
  if (depth == 0) return frame[100];
  return deep(depth - 1) + frame[depth % sizeof frame];
}

TEST(BlockingPool, SubmitGivesTheValueOrTheExceptionWithoutBlockingTheRuntime) {
  BlockingPool pool;
  run_main([&]() -> asio::awaitable<void> {
    auto caller = std::this_thread::get_id();
    auto worker = co_await pool.submit([] { return std::this_thread::get_id(); });
    EXPECT_NE(worker, caller);

    std::string caught;
    try {
      co_await pool.submit([]() -> int { throw std::runtime_error("disk gone"); });
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
    EXPECT_EQ(caught, "disk gone");

    int v = co_await blocking([] { return 41 + 1; });  // the process-wide pool
    EXPECT_EQ(v, 42);
  });
}

TEST(BlockingPool, StackSizeIsHonoured) {
  // A pool whose threads default to 1 MiB; a job asking for 8 MiB gets a
  // thread with at least that and can recurse 3 MiB deep.
  BlockingPool pool(PoolOptions{16, std::chrono::milliseconds(1000), 1 * kMiB});
  run_main([&]() -> asio::awaitable<void> {
    auto small = co_await pool.submit([] { return current_stack_size(); });
    EXPECT_GE(small, 1 * kMiB);
    EXPECT_LT(small, 8 * kMiB);

    auto [big, result] = co_await pool.submit([] { return std::pair(current_stack_size(), deep(48)); },
                                              JobOptions{8 * kMiB});
    EXPECT_GE(big, 8 * kMiB);
    // Each of the 48 frames of 64 KiB adds its depth on the way back: the
    // recursion went all the way down on that thread and returned.
    EXPECT_EQ(result, 48 * 49 / 2);
  });
  // The default pool's threads all have 8 MiB, enough for a script engine.
  auto def = PoolOptions{};
  EXPECT_EQ(def.stack_size, 8 * kMiB);
  EXPECT_EQ(def.max_threads, 512u);
}

TEST(BlockingPool, ThreadsAreCappedAndExtraWorkWaits) {
  constexpr int kJobs = 24;
  BlockingPool pool(PoolOptions{4, std::chrono::milliseconds(1000), 1 * kMiB});
  Gate gate;
  std::atomic<int> running{0}, most{0}, finished{0};
  run_main([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<Task<void>> tasks;
    for (int i = 0; i < kJobs; ++i) {
      tasks.push_back(spawn(ex, [](BlockingPool* pool, Gate* gate, std::atomic<int>* running, std::atomic<int>* most,
                                   std::atomic<int>* finished) -> asio::awaitable<void> {
        co_await pool->submit([=] {
          int now = running->fetch_add(1) + 1;
          int prev = most->load();
          while (now > prev && !most->compare_exchange_weak(prev, now)) {
          }
          gate->wait();
          running->fetch_sub(1);
          finished->fetch_add(1);
        });
      }(&pool, &gate, &running, &most, &finished)));
    }
    bool saturated = co_await eventually([&] {
      auto s = pool.stats();
      return s.threads == 4 && s.queued == kJobs - 4 && running.load() == 4;
    });
    EXPECT_TRUE(saturated);
    gate.release();
    for (auto& t : tasks) co_await t.join();
  });
  EXPECT_EQ(finished.load(), kJobs);
  EXPECT_EQ(most.load(), 4);
  EXPECT_EQ(pool.stats().peak_threads, 4u);
}

TEST(BlockingPool, IdleThreadsRetire) {
  BlockingPool pool(PoolOptions{8, std::chrono::milliseconds(20), 1 * kMiB});
  run_main([&]() -> asio::awaitable<void> {
    co_await pool.submit([] {});
    EXPECT_EQ(pool.stats().threads, 1u);
    bool retired = co_await eventually([&] { return pool.stats().threads == 0; });
    EXPECT_TRUE(retired);
    int again = co_await pool.submit([] { return 1; });  // a new thread is made on demand
    EXPECT_EQ(again, 1);
  });
}

TEST(BlockingPool, AJobWithdrawnBeforeItStartsNeverRuns) {
  BlockingPool pool(PoolOptions{1, std::chrono::milliseconds(1000), 1 * kMiB});
  Gate gate;
  std::atomic<bool> second_ran{false};
  auto captured = std::make_shared<int>(0);
  run_main([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto first = spawn(ex, [](BlockingPool* pool, Gate* gate) -> asio::awaitable<void> {
      co_await pool->submit([gate] { gate->wait(); });
    }(&pool, &gate));
    EXPECT_TRUE(co_await eventually([&] { return pool.stats().threads == 1 && pool.stats().idle == 0; }));

    auto second = spawn(ex, [](BlockingPool* pool, std::atomic<bool>* ran, std::shared_ptr<int> keep) -> asio::awaitable<void> {
      // Named first: g++ 12 destroys a lambda temporary of a co_await statement twice.
      auto job = [ran, keep] { ran->store(true); };
      co_await pool->submit(std::move(job));
    }(&pool, &second_ran, captured));
    EXPECT_TRUE(co_await eventually([&] { return pool.stats().queued == 1; }));
    second.abort();
    co_await second.wait();
    EXPECT_EQ(pool.stats().queued, 0u);
    EXPECT_TRUE(co_await eventually([&] { return captured.use_count() == 1; }));  // its captures are gone

    gate.release();
    co_await first.join();
  });
  EXPECT_FALSE(second_ran.load());
}

TEST(BlockingPool, AbortingTheWaiterOfARunningJobReturnsAtOnce) {
  // The job may still be leaving the gate when the test's body ends: what it
  // touches is made before the pool, whose destructor waits for it.
  Gate gate;
  std::atomic<bool> finished{false};
  BlockingPool pool(PoolOptions{2, std::chrono::milliseconds(1000), 1 * kMiB});
  run_main([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto waiter = spawn(ex, [](BlockingPool* pool, Gate* gate, std::atomic<bool>* finished) -> asio::awaitable<int> {
      co_return co_await pool->submit([gate, finished] {
        gate->wait();
        finished->store(true);
        return 1;
      });
    }(&pool, &gate, &finished));
    EXPECT_TRUE(co_await eventually([&] { return pool.stats().threads == 1 && pool.stats().idle == 0; }));
    waiter.abort();
    co_await waiter.wait();  // does not wait for the job
    EXPECT_FALSE(finished.load());
    gate.release();
  });
  // The pool's destructor waits for the job, whose result nobody takes.
}

TEST(BlockingPool, ExecuteRunsFireAndForgetWorkFromAnyThread) {
  BlockingPool pool(PoolOptions{4, std::chrono::milliseconds(1000), 1 * kMiB});
  std::mutex mu;
  std::condition_variable cv;
  int done = 0;
  std::thread outsider([&] {
    for (int i = 0; i < 10; ++i) {
      pool.execute([&, owned = std::make_unique<int>(i)] {
        std::lock_guard<std::mutex> lock(mu);
        ++done;
        cv.notify_all();
      });
    }
    pool.execute([] { throw std::runtime_error("ignored"); });  // logged, not fatal
  });
  outsider.join();
  std::unique_lock<std::mutex> lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return done == 10; }));
}

}  // namespace
