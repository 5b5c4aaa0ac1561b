/*
 * Checks racing an operation against a time limit, where the outcome is a value, a timeout, an
 * exception or a cancellation from outside. An operation with a result gives an optional that is
 * empty on timeout; one without gives a bool. The losing side is cancelled and unwound before the
 * race returns, so the tests can read its flags straight after the co_await. Hour-long sleeps
 * stand for operations that end only by cancellation.
 */
#include "core/async/sync.hpp"
#include "core/async/task.hpp"
#include "core/async/timeout.hpp"

#include "core/async_test_support.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace qn::async;
using namespace qn::async::testing;

// Takes the text by value, so it lives in the frame across the sleep.
asio::awaitable<std::string> answer_after(Clock::duration d, std::string text) {
  co_await sleep_for(d);
  co_return text;
}

// Sleeps for an hour holding `released`, or until cancelled.
asio::awaitable<int> hold_and_sleep(std::shared_ptr<std::atomic<bool>> released) {
  DropFlag held(std::move(released));
  co_await sleep_for(1h);
  co_return 1;
}

// The unreachable co_return makes this a coroutine; without it the exception would leave the call
// itself, before with_timeout had anything to await.
asio::awaitable<int> fail_now() {
  throw std::runtime_error("broken");
  co_return 0;
}

TEST(Timeout, TheOperationThatEndsFirstGivesItsValue) {
  run_main([&]() -> asio::awaitable<void> {
    auto v = co_await with_timeout(2s, answer_after(1ms, "fast"));
    EXPECT_EQ(v, std::optional<std::string>("fast"));
    bool in_time = co_await with_timeout(2s, sleep_for(1ms));
    EXPECT_TRUE(in_time);
  });
}

TEST(Timeout, TheDeadlineCancelsTheOperationAndWaitsForItToUnwind) {
  run_main([&]() -> asio::awaitable<void> {
    auto released = make_flag();
    auto start = Clock::now();
    auto v = co_await with_timeout(10ms, hold_and_sleep(released));
    EXPECT_FALSE(v.has_value());
    EXPECT_TRUE(released->load());  // the loser's destructors ran before the race returned
    EXPECT_GE(Clock::now() - start, 10ms);
    // Far below the hour the operation would sleep, so the deadline really cut it short.
    EXPECT_LT(Clock::now() - start, 2s);

    bool in_time = co_await with_deadline(Clock::now() - 1s, sleep_for(1h));
    EXPECT_FALSE(in_time);  // a deadline already past
  });
}

TEST(Timeout, AnExceptionOfTheOperationIsRethrownAtOnce) {
  run_main([&]() -> asio::awaitable<void> {
    auto start = Clock::now();
    std::string caught;
    try {
      (void)co_await with_timeout(1h, fail_now());
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
    EXPECT_EQ(caught, "broken");
    EXPECT_LT(Clock::now() - start, 2s);
  });
}

TEST(Timeout, CancellingTheRaceCancelsBothSidesAndIsNotATimeout) {
  run_main([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto released = make_flag();
    // Starts as "running" so that a task which never recorded a result cannot pass for any of the
    // outcomes below.
    auto outcome = std::make_shared<std::string>("running");
    auto task = spawn(ex, [](std::shared_ptr<std::atomic<bool>> released,
                             std::shared_ptr<std::string> outcome) -> asio::awaitable<void> {
      try {
        auto v = co_await with_timeout(1h, hold_and_sleep(released));
        *outcome = v ? "value" : "timed out";
      } catch (const boost::system::system_error& e) {
        *outcome = is_aborted(e) ? "aborted" : e.what();
      }
    }(released, outcome));
    // Lets the race get under way, so the abort arrives inside with_timeout and not before the
    // task has started.
    co_await sleep_for(2ms);
    task.abort();
    co_await task.wait();
    EXPECT_EQ(*outcome, "aborted");
    EXPECT_TRUE(released->load());
  });
}

TEST(Timeout, APermitWonTooLateIsGivenBack) {
  // Many short races on a contended semaphore: whatever the timing, no unit
  // may be lost and no waiter left behind.
  run_main([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Semaphore sem(1);
    std::vector<Task<void>> tasks;
    for (int i = 0; i < 8; ++i) {
      tasks.push_back(spawn(ex, [](Semaphore* sem) -> asio::awaitable<void> {
        for (int round = 0; round < 50; ++round) {
          // The permit lives to the end of the if statement, so it is held during the sleep. A
          // unit held for about 100 us against a limit of 200 us makes a waiter with others ahead
          // of it likely to time out close to a release, which is the moment where a unit could
          // get lost.
          if (auto p = co_await sem->acquire_for(std::chrono::microseconds(200))) co_await sleep_for(std::chrono::microseconds(100));
        }
      }(&sem)));
    }
    for (auto& t : tasks) co_await t.join();
    EXPECT_EQ(sem.available(), 1u);
    EXPECT_EQ(sem.waiters(), 0u);
  });
}

}  // namespace
