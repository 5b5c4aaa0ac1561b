/*
 * Checks the channel that carries messages from any number of senders, in coroutines or plain
 * threads, to one receiver. A send is an ordinary call that returns at once with success or an
 * error, while recv() is awaited and gives an empty optional once the channel is closed and
 * drained. The tests follow messages through both ends: order, wake-up, closing from either side,
 * cancelled receives, and load from several threads. How many senders are alive matters
 * throughout, because the end is only seen when the last copy is gone or the receiver closes.
 */
#include "core/async/channel.hpp"
#include "core/async/task.hpp"
#include "core/async/timeout.hpp"

#include "core/async_test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using namespace qn::async;
using namespace qn::async::testing;

TEST(Channel, DeliversInOrderAndWakesAWaitingReceiver) {
  run_main([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = channel<std::string>();
    EXPECT_TRUE(tx.send("a"));
    EXPECT_TRUE(tx.send("b"));
    EXPECT_EQ(rx.size(), 2u);
    auto first = co_await rx.recv();
    auto second = co_await rx.recv();
    EXPECT_EQ(first, std::optional<std::string>("a"));
    EXPECT_EQ(second, std::optional<std::string>("b"));
    EXPECT_FALSE(rx.try_recv().has_value());

    // A receiver already waiting is woken by a send from another task.
    auto sender = spawn(ex, [](Sender<std::string> tx) -> asio::awaitable<void> {
      // The pause gives the receiver time to suspend in recv(); a message sent earlier would just
      // be queued and the wake-up would go untested.
      co_await sleep_for(2ms);
      (void)tx.send("late");
    }(tx));
    auto late = co_await rx.recv();
    EXPECT_EQ(late, std::optional<std::string>("late"));
  });
}

// The ways a channel closes while messages are queued. In every case the
// queued messages are still delivered, then the receiver sees the end.
enum class CloseBy { ReceiverClose, LastSenderDropped };

TEST(Channel, QueuedMessagesAreDeliveredAfterCloseThenTheEnd) {
  for (CloseBy how : {CloseBy::ReceiverClose, CloseBy::LastSenderDropped}) {
    SCOPED_TRACE(how == CloseBy::ReceiverClose ? "receiver close" : "last sender dropped");
    run_main([&]() -> asio::awaitable<void> {
      auto [tx, rx] = channel<int>();
      auto other = tx;  // a second sender
      for (int i = 1; i <= 3; ++i) EXPECT_TRUE(tx.send(i));
      if (how == CloseBy::ReceiverClose) {
        // Closing refuses new messages from both senders but keeps 1, 2 and 3 in the queue.
        rx.close();
        auto refused = other.send(4);
        EXPECT_FALSE(refused);
        if (!refused) {
          EXPECT_EQ(refused.error().text(), "channel closed");
        }
        EXPECT_TRUE(tx.is_closed());
      } else {
        tx.reset();
        EXPECT_FALSE(rx.is_finished());  // `other` still lives
        EXPECT_TRUE(other.send(4));
        other.reset();
      }
      // After a receiver close, tx and other are still alive, so the loop ends through the close
      // alone.
      std::vector<int> got;
      while (auto v = co_await rx.recv()) got.push_back(*v);
      std::vector<int> expected = how == CloseBy::ReceiverClose ? std::vector<int>{1, 2, 3} : std::vector<int>{1, 2, 3, 4};
      EXPECT_EQ(got, expected);
      EXPECT_TRUE(rx.is_finished());
      // The end is lasting: a further recv() returns empty at once instead of waiting.
      auto again = co_await rx.recv();
      EXPECT_FALSE(again.has_value());
    });
  }
}

TEST(Channel, AWaitingReceiverSeesTheEndWhenTheLastSenderGoes) {
  run_main([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = channel<int>();
    // The sender is moved into a coroutine parameter, which lives in the coroutine's frame. A copy
    // would leave the outer tx alive, and recv() below would wait forever.
    auto dropper = spawn(ex, [](Sender<int> tx) -> asio::awaitable<void> {
      co_await sleep_for(2ms);
      tx.reset();
    }(std::move(tx)));
    auto v = co_await rx.recv();
    EXPECT_FALSE(v.has_value());
  });
}

TEST(Channel, DroppingTheReceiverFailsSendersAndDestroysQueuedMessages) {
  auto [tx, rx] = channel<std::shared_ptr<int>>();
  auto payload = std::make_shared<int>(7);
  ASSERT_TRUE(tx.send(payload));
  // One count is the local pointer, the other the queued message.
  EXPECT_EQ(payload.use_count(), 2);
  { auto gone = std::move(rx); }
  EXPECT_EQ(payload.use_count(), 1);
  auto refused = tx.send(payload);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "channel closed");
  EXPECT_EQ(payload.use_count(), 1);  // the refused message was dropped too
}

TEST(Channel, ACancelledReceiveLeavesNoTraceAndLosesNoMessage) {
  run_main([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto ch = channel<int>();
    auto& tx = ch.first;
    auto& rx = ch.second;

    // Aborted task waiting in recv().
    auto waiter = spawn(ex, [](Receiver<int>* rx) -> asio::awaitable<void> { (void)co_await rx->recv(); }(&rx));
    // Aborting before the task is registered as a waiter would not test the removal of one.
    EXPECT_TRUE(co_await eventually([&] { return rx.waiters() == 1; }));
    waiter.abort();
    co_await waiter.wait();
    EXPECT_EQ(rx.waiters(), 0u);

    // recv() losing a deadline race.
    auto timed = co_await with_timeout(2ms, rx.recv());
    EXPECT_FALSE(timed.has_value());
    EXPECT_EQ(rx.waiters(), 0u);

    // A waiter left behind by either cancelled receive could swallow this message; it has to reach
    // the next recv().
    EXPECT_TRUE(tx.send(42));
    auto v = co_await rx.recv();
    EXPECT_EQ(v, std::optional<int>(42));
  });
}

TEST(Channel, ManyProducersOnManyThreadsLoseNothing) {
  constexpr int kThreads = 6;
  constexpr int kTasks = 2;
  constexpr int kPerProducer = 3000;
  constexpr int kProducers = kThreads + kTasks;
  run_main([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = channel<std::pair<int, int>>();  // (producer, sequence)

    std::vector<std::thread> threads;
    for (int p = 0; p < kThreads; ++p) {
      // The init capture gives each thread a sender of its own, destroyed when the thread's
      // function is done.
      threads.emplace_back([tx = tx, p] {
        for (int i = 0; i < kPerProducer; ++i) (void)tx.send({p, i});
      });
    }
    std::vector<Task<void>> tasks;
    for (int p = kThreads; p < kProducers; ++p) {
      tasks.push_back(spawn(ex, [](Sender<std::pair<int, int>> tx, int p) -> asio::awaitable<void> {
        for (int i = 0; i < kPerProducer; ++i) {
          (void)tx.send({p, i});
          // Suspends at i = 0, 256, up to 2816, so the two tasks interleave with the receiver
          // rather than sending all 3000 in one go.
          if (i % 256 == 0) co_await sleep_for(std::chrono::microseconds(1));
        }
      }(tx, p)));
    }
    tx.reset();  // the copies held by the producers are the last senders

    // next[p] is the sequence number due from producer p. Order holds only within a producer:
    // getting 5 while 4 is due clears in_order, whatever the others sent between.
    std::vector<int> next(kProducers, 0);
    int total = 0;
    bool in_order = true;
    while (auto m = co_await rx.recv()) {
      auto [p, i] = *m;
      if (i != next[p]) in_order = false;
      next[p] = i + 1;
      ++total;
    }
    // The loop ended because the threads' senders are gone, so these joins hold up the runtime
    // thread only briefly.
    for (auto& t : threads) t.join();
    EXPECT_TRUE(in_order);
    EXPECT_EQ(total, kProducers * kPerProducer);
    for (int p = 0; p < kProducers; ++p) EXPECT_EQ(next[p], kPerProducer) << "producer " << p;
  });
}

}  // namespace
