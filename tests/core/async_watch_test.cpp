/*
 * Checks a watched value whose subscribers each remember the last version they saw. Writes raise
 * the version and wake waiters; changed() compares versions, so a write made before the wait still
 * counts, and several writes merge into one change. Subscribers can outlive the Watch: they still
 * read the last value, and once nothing is unseen their waits end with false or an empty optional.
 */
#include "core/async/task.hpp"
#include "core/async/timeout.hpp"
#include "core/async/watch.hpp"

#include "core/async_test_support.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>

namespace {

using namespace qn::async;
using namespace qn::async::testing;

TEST(Watch, ASubscriberCountsThePresentValueAsSeen) {
  run_main([&]() -> asio::awaitable<void> {
    Watch<std::uint64_t> signal{0};
    signal.modify([](auto& n) { ++n; });
    auto rx = signal.subscribe();
    EXPECT_FALSE(rx.has_changed());
    EXPECT_EQ(rx.get(), 1u);
    auto early = co_await with_timeout(2ms, rx.changed());
    // Empty means the time limit passed; a contained false would mean that the Watch was gone.
    EXPECT_FALSE(early.has_value());  // nothing new since the subscription

    // Writes made while nobody waits are not lost; several wake once.
    signal.modify([](auto& n) { ++n; });
    signal.modify([](auto& n) { ++n; });
    EXPECT_TRUE(rx.has_changed());
    bool changed = co_await rx.changed();
    EXPECT_TRUE(changed);
    EXPECT_EQ(rx.get(), 3u);
    EXPECT_FALSE(rx.has_changed());
    // One initial modify and two later ones: the version counts the writes, although changed()
    // reported the last two as one.
    EXPECT_EQ(signal.version(), 3u);
  });
}

TEST(Watch, AWriteFromAnotherThreadWakesTheWaiter) {
  run_main([&]() -> asio::awaitable<void> {
    Watch<int> value{0};
    auto rx = value.subscribe();
    std::thread writer([&] {
      // Makes it likely that the reader is already waiting; a write that came first would be
      // unseen and end the wait as well.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      value.send(7);
    });
    bool changed = co_await rx.changed();
    writer.join();
    EXPECT_TRUE(changed);
    EXPECT_EQ(rx.get_and_mark_seen(), 7);
  });
}

TEST(Watch, WaitUntilTestsThePresentValueThenEachChange) {
  run_main([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Watch<int> loads{5};
    auto rx = loads.subscribe();
    auto now = co_await rx.wait_until([](int n) { return n >= 5; });
    EXPECT_EQ(now, std::optional<int>(5));

    auto bumper = spawn(ex, [](Watch<int>* w) -> asio::awaitable<void> {
      for (int i = 0; i < 5; ++i) {
        co_await sleep_for(1ms);
        w->modify([](int& n) { ++n; });
      }
    }(&loads));
    auto reached = co_await rx.wait_until([](int n) { return n >= 8; });
    EXPECT_TRUE(reached.has_value());
    // The bumper raises 5 to 10 in steps and the reader may miss some of them, so it can see 8, 9
    // or 10.
    EXPECT_GE(reached.value_or(0), 8);
    co_await bumper.join();
  });
}

TEST(Watch, DestroyingTheWatchEndsTheWaitsAfterTheLastUnseenValue) {
  run_main([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto owner = std::make_unique<Watch<int>>(0);
    auto rx = owner->subscribe();
    auto pred_rx = owner->subscribe();
    owner->send(1);
    owner.reset();
    bool first = co_await rx.changed();  // the unseen value still counts
    EXPECT_TRUE(first);
    EXPECT_EQ(rx.get(), 1);
    bool second = co_await rx.changed();
    EXPECT_FALSE(second);
    // The last value, 1, fails the test and no further write can come, so the wait gives up with
    // an empty optional.
    auto never = co_await pred_rx.wait_until([](int n) { return n > 10; });
    EXPECT_FALSE(never.has_value());

    // A reader already waiting when the Watch goes away is woken.
    auto owner2 = std::make_unique<Watch<int>>(0);
    auto rx2 = owner2->subscribe();
    auto dropper = spawn(ex, [](std::unique_ptr<Watch<int>> w) -> asio::awaitable<void> {
      co_await sleep_for(2ms);
      w.reset();
    }(std::move(owner2)));
    // False, not true: this subscriber had no unseen value when the Watch was destroyed.
    bool woken = co_await rx2.changed();
    EXPECT_FALSE(woken);
  });
}

}  // namespace
