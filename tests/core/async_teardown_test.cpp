// Tearing down an io_context while coroutines wait in the kit's primitives:
// the frames the teardown destroys may wake other waiters, whose own frames
// are then destroyed as well. None of this may deadlock.
#include "core/async/channel.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace {

namespace asio = boost::asio;
using namespace qn::async;

// A waiting receiver whose frame owns the receiver itself (as a connection's
// writer task does), and a sender held by a task that never got to run: the
// strand's shutdown destroys the sender's frame, which closes the channel and
// wakes the receiver on a strand that no longer takes work.
TEST(AsyncTeardown, DestroyedSenderWakesAReceiverOwningItsChannel) {
  std::promise<bool> done;
  auto finished = done.get_future();
  std::thread worker([&done] {
    {
      asio::io_context ctx;
      auto strand = asio::make_strand(ctx);
      auto [tx, rx] = channel<int>();
      auto waiter = [](Receiver<int> r) -> asio::awaitable<void> {
        while (co_await r.recv()) {
        }
      };
      auto holder = [](Sender<int> s) -> asio::awaitable<void> {
        s.send(1);
        co_return;
      };
      auto waiting = waiter(std::move(rx));
      asio::co_spawn(strand, std::move(waiting), asio::detached);
      ctx.run_for(std::chrono::milliseconds(50));  // the receiver now waits in recv()
      auto holding = holder(std::move(tx));
      asio::co_spawn(strand, std::move(holding), asio::detached);  // queued, never run
    }  // the io_context is destroyed here
    done.set_value(true);
  });
  const bool ended = finished.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (ended) {
    worker.join();
  } else {
    worker.detach();
  }
  EXPECT_TRUE(ended) << "tearing down the io_context deadlocked";
}

}  // namespace
