// The test clock's driver: it steps only code that sleeps, and never past
// the point its caller waits for.
#include "async_test_support.hpp"
#include "support/manual_clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace qn::testing {
namespace {

using namespace std::chrono_literals;
using Steps = std::vector<std::chrono::nanoseconds>;

TEST(ManualClockDrive, StepsFromSleepToSleepUntilDone) {
  ManualClock clock;
  std::atomic<int> rounds{0};
  std::thread loop([&] {
    for (int i = 0; i < 3; ++i) {
      clock.sleep(10ms * (i + 1));
      ++rounds;
    }
    clock.sleep(1h);  // the next pause, which no one drives
  });
  Steps steps;
  bool done = false;
  async::testing::run_main([&]() -> boost::asio::awaitable<void> {
    done = co_await drive_until(clock, [&] { return rounds.load() == 3 && clock.sleepers() > 0; }, &steps);
  });
  EXPECT_TRUE(done);
  EXPECT_EQ(steps, (Steps{10ms, 20ms, 30ms}));
  EXPECT_EQ(clock.pending(), Steps{1h});
  clock.advance(1h);
  loop.join();
}

// The code reaches the awaited point and goes to sleep just after the driver
// asked whether it was there: the driver must not take that sleep's step.
TEST(ManualClockDrive, TakesNoStepPastTheAwaitedPointReachedBetweenTwoLooks) {
  ManualClock clock;
  std::thread late;
  std::atomic<bool> started{false};
  Steps steps;
  bool done = false;
  async::testing::run_main([&]() -> boost::asio::awaitable<void> {
    const auto there = [&] {
      if (!started.exchange(true)) {
        // Arrives (and sleeps) right after this first look says "not yet".
        late = std::thread([&] { clock.sleep(5s); });
        while (clock.sleepers() == 0) std::this_thread::yield();
        return false;
      }
      return clock.sleepers() > 0;
    };
    done = co_await drive_until(clock, there, &steps);
  });
  EXPECT_TRUE(done);
  EXPECT_TRUE(steps.empty()) << steps.size() << " steps taken past the point";
  EXPECT_EQ(clock.pending(), Steps{5s});
  clock.advance(5s);
  late.join();
}

TEST(ManualClockDrive, GivesUpWhenNothingSleeps) {
  ManualClock clock;
  bool done = true;
  async::testing::run_main([&]() -> boost::asio::awaitable<void> {
    done = co_await drive_until(clock, [] { return false; }, nullptr, {}, 50ms);
  });
  EXPECT_FALSE(done);
  EXPECT_EQ(clock.now(), ManualClock().now());
}

}  // namespace
}  // namespace qn::testing
