#include "core/async/async.hpp"  // the whole kit, to keep the umbrella header compiling

#include "core/async_test_support.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <csignal>
#include <stdexcept>

namespace {

using namespace qn::async;
using namespace qn::async::testing;

asio::awaitable<int> answer() {
  co_await sleep_for(1ms);
  co_return 42;
}

TEST(Runtime, RunBlocksOnTheMainTaskAndReturnsItsValue) {
  Runtime rt(RuntimeOptions{3});
  EXPECT_EQ(rt.threads(), 3u);
  EXPECT_EQ(rt.run(answer()), 42);
  // A run time can run a second main task.
  EXPECT_EQ(rt.run(answer()), 42);

  Runtime per_core;
  EXPECT_GE(per_core.threads(), 1u);
}

TEST(Runtime, AnExceptionThatEndsMainIsRethrownByRun) {
  Runtime rt(RuntimeOptions{2});
  auto failing = []() -> asio::awaitable<int> {
    co_await sleep_for(1ms);
    throw std::runtime_error("main failed");
  };
  EXPECT_THROW(rt.run(failing()), std::runtime_error);
}

TEST(Runtime, TasksLeftWhenMainEndsAreAbortedAndUnwound) {
  auto released = make_flag();
  auto finished = make_flag();
  Runtime rt(RuntimeOptions{2});
  int rc = rt.run([](std::shared_ptr<std::atomic<bool>> released,
                     std::shared_ptr<std::atomic<bool>> finished) -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    auto leftover = spawn(ex, [](std::shared_ptr<std::atomic<bool>> released,
                                 std::shared_ptr<std::atomic<bool>> finished) -> asio::awaitable<void> {
      DropFlag held(std::move(released));
      Notify never;
      co_await never.wait();
      finished->store(true);
    }(released, finished));
    leftover.detach();
    co_await sleep_for(2ms);
    co_return 7;
  }(released, finished));
  EXPECT_EQ(rc, 7);
  EXPECT_TRUE(released->load());
  EXPECT_FALSE(finished->load());
}

TEST(Runtime, ShutdownSignalsCatchEveryStopSignal) {
  // Ctrl-C, SIGTERM, a closed terminal, Ctrl-\.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(sig);
    run_main([&]() -> asio::awaitable<void> {
      ShutdownSignals signals(co_await asio::this_coro::executor);
      std::raise(sig);  // before the wait: kept
      auto got = co_await with_timeout(2s, signals.wait());
      EXPECT_EQ(got, std::optional<int>(sig));
    });
  }
}

// Started by nohup, the process outlives its terminal: the hang-up stays
// ignored, the other stop signals are still caught.
TEST(Runtime, ShutdownSignalsLeaveAHangUpIgnoredByNohupIgnored) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &before), 0);
  run_main([&]() -> asio::awaitable<void> {
    ShutdownSignals signals(co_await asio::this_coro::executor);
    std::raise(SIGHUP);
    std::raise(SIGTERM);
    auto got = co_await with_timeout(2s, signals.wait());
    EXPECT_EQ(got, std::optional<int>(SIGTERM));
  });
  struct sigaction now {};
  ASSERT_EQ(::sigaction(SIGHUP, &before, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
}

TEST(Runtime, ACommandThatServesExitsWithZeroOnlyWhenStoppedByCtrlCOrSigterm) {
  EXPECT_EQ(served_exit_code(SIGINT), 0);
  EXPECT_EQ(served_exit_code(SIGTERM), 0);
  EXPECT_EQ(served_exit_code(SIGHUP), 129);
  EXPECT_EQ(served_exit_code(SIGQUIT), 131);
}

TEST(Runtime, CtrlCIsAnAwaitable) {
  run_main([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Held so that a signal raised before ctrl_c() registers cannot end the
    // test process; the loop raises until ctrl_c() has seen one.
    ShutdownSignals guard(ex);
    auto waiter = spawn(ex, ctrl_c());
    bool seen = co_await eventually([&] {
      if (waiter.done()) return true;
      std::raise(SIGTERM);
      return false;
    });
    EXPECT_TRUE(seen);
    if (seen) {
      int sig = co_await waiter.join();
      EXPECT_EQ(sig, SIGTERM);
    }
  });
}

}  // namespace
