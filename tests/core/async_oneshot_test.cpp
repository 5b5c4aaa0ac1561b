/*
 * Checks the single-use reply channel in its two forms: one whose receiver is awaited in a
 * coroutine, and one whose receiver blocks a plain thread. In both, the sender either delivers one
 * value or is dropped, which the receiver sees as an empty optional, and a send fails once the
 * receiver is gone. The last test joins the blocking form to a channel, so that a thread can make
 * calls into a coroutine loop and wait for each answer.
 */
#include "core/async/channel.hpp"
#include "core/async/oneshot.hpp"
#include "core/async/task.hpp"
#include "core/async/timeout.hpp"

#include "core/async_test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

using namespace qn::async;
using namespace qn::async::testing;

TEST(Oneshot, DeliversOneValue) {
  run_main([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [reply, answer] = oneshot<std::string>();
    auto sender = spawn(ex, [](OneshotSender<std::string>* reply) -> asio::awaitable<void> {
      co_await sleep_for(1ms);
      EXPECT_TRUE(reply->send("ok"));
      // Refused because a value was already accepted, whether or not the receiver has taken it
      // yet.
      auto second = reply->send("again");
      EXPECT_FALSE(second);
      if (!second) {
        EXPECT_EQ(second.error().text(), "reply already sent");
      }
    }(&reply));
    auto v = co_await answer.recv();
    EXPECT_EQ(v, std::optional<std::string>("ok"));
    // The task holds a pointer to reply in this frame and may still be at its second send when the
    // value arrives, so it must finish before this body returns.
    co_await sender.join();
  });
}

TEST(Oneshot, ADroppedSenderWakesTheReceiverAsClosed) {
  run_main([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [reply, answer] = oneshot<int>();
    auto dropper = spawn(ex, [](OneshotSender<int> reply) -> asio::awaitable<void> {
      co_await sleep_for(2ms);
      reply.reset();
    }(std::move(reply)));
    auto v = co_await answer.recv();
    EXPECT_FALSE(v.has_value());
  });
}

TEST(Oneshot, ADroppedReceiverMakesSendFail) {
  auto [reply, answer] = oneshot<std::shared_ptr<int>>();
  EXPECT_FALSE(reply.is_closed());
  answer.reset();
  EXPECT_TRUE(reply.is_closed());
  auto payload = std::make_shared<int>(1);
  auto r = reply.send(payload);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "reply receiver dropped");
  // The refused copy was released, leaving only the local pointer.
  EXPECT_EQ(payload.use_count(), 1);
}

TEST(Oneshot, ACancelledReceiveKeepsTheValueForLater) {
  run_main([&]() -> asio::awaitable<void> {
    auto [reply, answer] = oneshot<int>();
    // Nothing has been sent, so the deadline wins; the cancelled receive must leave the receiver
    // usable for the value sent next.
    auto early = co_await with_timeout(2ms, answer.recv());
    EXPECT_FALSE(early.has_value());
    EXPECT_TRUE(reply.send(5));
    auto v = co_await answer.recv();
    EXPECT_EQ(v, std::optional<int>(5));
  });
}

TEST(BlockingOneshot, AThreadOutsideTheRuntimeGetsTheValueOrTheClose) {
  // (1) a value sent by a coroutine; (2) the sender dropped by a coroutine.
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "dropped" : "sent");
    auto pair = blocking_oneshot<std::string>();
    auto& reply = pair.first;
    // Starts with a text that neither outcome produces, so an empty result proves that wait()
    // returned one.
    std::optional<std::string> got{"untouched"};
    // The thread writes got without a lock; it is read only after the join.
    std::thread waiter([&got, answer = std::move(pair.second)]() mutable { got = answer.wait(); });
    run_main([&]() -> asio::awaitable<void> {
      co_await sleep_for(2ms);
      if (drop) {
        reply.reset();
      } else {
        EXPECT_TRUE(reply.send("answer"));
      }
    });
    waiter.join();
    EXPECT_EQ(got, drop ? std::nullopt : std::optional<std::string>("answer"));
  }
}

TEST(BlockingOneshot, WaitForGivesUpAndADroppedReceiverFailsTheSend) {
  auto [reply, answer] = blocking_oneshot<int>();
  // Giving up does not use up the receiver: the same one gets 3 once it is sent.
  EXPECT_FALSE(answer.wait_for(std::chrono::milliseconds(1)).has_value());
  EXPECT_TRUE(reply.send(3));
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(1)), std::optional<int>(3));

  auto [reply2, answer2] = blocking_oneshot<int>();
  answer2.reset();
  auto r = reply2.send(1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "reply receiver dropped");
}

// The way a script thread talks to its step loop: calls over a channel, each
// with a blocking reply; the loop ends when the thread drops its sender.
struct Call {
  int n;
  // Travels with the call, so the serving loop needs no table to match answers to callers.
  BlockingSender<int> reply;
};

TEST(BlockingOneshot, AScriptThreadCallsTheRuntimeAndWaitsForEachAnswer) {
  constexpr int kCalls = 1000;
  run_main([&]() -> asio::awaitable<void> {
    auto [calls, serve] = channel<Call>();
    std::atomic<int> wrong{0};
    // The only sender moves into the thread. Were one kept here, the serving loop would never see
    // the end.
    std::thread script([calls = std::move(calls), &wrong]() mutable {
      for (int i = 0; i < kCalls; ++i) {
        auto [reply, answer] = blocking_oneshot<int>();
        if (!calls.send(Call{i, std::move(reply)})) break;
        auto a = answer.wait();
        // Call 3 must bring back 6; an empty reply counts as wrong too.
        if (a != std::optional<int>(i * 2)) ++wrong;
      }
      // Dropping the calls sender ends the serving loop.
    });
    int served = 0;
    // Awaiting keeps the runtime thread free between calls. The script waits for each answer
    // before its next call, so at most one call is queued.
    while (auto call = co_await serve.recv()) {
      (void)call->reply.send(call->n * 2);
      ++served;
    }
    script.join();
    EXPECT_EQ(served, kCalls);
    EXPECT_EQ(wrong.load(), 0);
  });
}

}  // namespace
