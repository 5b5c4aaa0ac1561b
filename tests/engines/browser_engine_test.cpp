// The browser engine with a launcher that starts nothing: one start for many
// borrowers, replacement of a dead browser, the facts after each start, and
// the shutdown.
#include <gtest/gtest.h>

#include "engines/fakes.hpp"

namespace qn::engines {
namespace {

namespace asio = boost::asio;
using async::testing::eventually;
using async::testing::run_main;
using testing::FakeChromium;
using namespace std::chrono_literals;

std::shared_ptr<Engines> make(const FakeChromium& chromium, browser::LaunchOptions options = {},
                              DesktopMode mode = DesktopMode::off("none")) {
  Hooks hooks;
  hooks.browser = chromium.ops();
  return Engines::create(std::move(options), 3, std::move(mode), {}, std::move(hooks));
}

asio::awaitable<Result<BrowserPtr>> borrow(std::shared_ptr<Engines> engines) { co_return co_await engines->browser(); }

TEST(BrowserEngine, ConcurrentBorrowersShareOneStart) {
  run_main([]() -> asio::awaitable<void> {
    FakeChromium chromium;
    chromium.script(FakeChromium::ok("120.0", /*hold=*/true));
    auto engines = make(chromium);
    auto ex = co_await asio::this_coro::executor;
    std::vector<async::Task<Result<BrowserPtr>>> borrowers;
    for (int i = 0; i < 8; ++i) borrowers.push_back(async::spawn(ex, borrow(engines)));
    // The first start is under way and holds the slot; the facts do not wait for it.
    EXPECT_TRUE(co_await eventually([&] { return chromium.held() == 1; }));
    EXPECT_EQ(to_json(engines->browser_health()), R"({"available":false,"concurrency":3,"message":null})");
    chromium.open_gate();
    std::vector<BrowserPtr> got;
    for (auto& b : borrowers) {
      auto r = co_await b.join();
      EXPECT_TRUE(r);
      if (r) got.push_back(*r);
    }
    EXPECT_EQ(chromium.launches(), 1);
    CO_ASSERT_TRUE(got.size() == 8u);
    for (const auto& b : got) EXPECT_EQ(b.get(), got.front().get());
    EXPECT_EQ(engines->browser_health(), (BrowserHealth{true, "120.0", 3, std::nullopt}));
    // A later borrow while it lives reuses it and leaves the facts alone.
    auto again = co_await engines->browser();
    CO_ASSERT_TRUE(again);
    EXPECT_EQ(again->get(), got.front().get());
    EXPECT_EQ(chromium.launches(), 1);
  });
}

TEST(BrowserEngine, LaunchOptionsReachTheStartUnchanged) {
  run_main([]() -> asio::awaitable<void> {
    FakeChromium chromium;
    browser::LaunchOptions options;
    options.chromium_args = {"--lang=de", "--window-size=800,600"};
    auto engines = make(chromium, options);
    EXPECT_TRUE(co_await engines->browser());
    EXPECT_EQ(chromium.last_args(), options.chromium_args);
  });
}

TEST(BrowserEngine, DeadBrowserIsReplacedAtTheNextBorrow) {
  run_main([]() -> asio::awaitable<void> {
    FakeChromium chromium;
    chromium.script(FakeChromium::ok("120.0"));
    chromium.script(FakeChromium::ok("121.0"));
    auto engines = make(chromium);
    auto first = co_await engines->browser();
    CO_ASSERT_TRUE(first);
    BrowserPtr run = *first;  // a run still holds the old browser
    chromium.crash(run);
    // Until the next borrow the facts still say available.
    EXPECT_EQ(engines->browser_health(), (BrowserHealth{true, "120.0", 3, std::nullopt}));
    auto second = co_await engines->browser();
    CO_ASSERT_TRUE(second);
    EXPECT_NE(second->get(), run.get());
    EXPECT_EQ((*second)->version(), "121.0");
    EXPECT_EQ(engines->browser_health(), (BrowserHealth{true, "121.0", 3, std::nullopt}));
    // The dead one was not closed by the engine; it goes with its last holder.
    EXPECT_TRUE(chromium.closed().empty());
    EXPECT_EQ(chromium.releases(), 0);
    run.reset();
    first->reset();
    EXPECT_EQ(chromium.releases(), 1);
    EXPECT_EQ(chromium.launches(), 2);
  });
}

TEST(BrowserEngine, FactsAfterFailedAndSuccessfulStarts) {
  run_main([]() -> asio::awaitable<void> {
    FakeChromium chromium;
    chromium.script(FakeChromium::fail("chromium not found (set QUARNEL_CHROMIUM or the chromium path in the config)"));
    chromium.script(FakeChromium::ok("120.0"));
    chromium.script(FakeChromium::fail("chromium did not start within 30s"));
    chromium.script(FakeChromium::ok("122.0"));
    auto engines = make(chromium);

    auto r = co_await engines->browser();
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "chromium not found (set QUARNEL_CHROMIUM or the chromium path in the config)");
    EXPECT_EQ(to_json(engines->browser_health()),
              R"j({"available":false,"concurrency":3,"message":"chromium not found (set QUARNEL_CHROMIUM or the chromium path in the config)"})j");

    // The failure left the slot empty: the next borrow tries again at once.
    auto ok = co_await engines->browser();
    CO_ASSERT_TRUE(ok);
    EXPECT_EQ(to_json(engines->browser_health()),
              R"({"available":true,"version":"120.0","concurrency":3,"message":null})");

    chromium.crash(*ok);
    r = co_await engines->browser();
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "chromium did not start within 30s");
    // The last known version stays beside the failure.
    EXPECT_EQ(to_json(engines->browser_health()),
              R"({"available":false,"version":"120.0","concurrency":3,"message":"chromium did not start within 30s"})");

    auto back = co_await engines->browser();
    CO_ASSERT_TRUE(back);
    EXPECT_EQ(to_json(engines->browser_health()),
              R"({"available":true,"version":"122.0","concurrency":3,"message":null})");
    EXPECT_EQ(chromium.launches(), 4);
  });
}

TEST(BrowserEngine, BorrowersQueuedBehindAFailedStartEachTryAgain) {
  run_main([]() -> asio::awaitable<void> {
    // A failing start that holds the slot while a second borrower queues.
    FakeChromium held;
    held.script(FakeChromium::Outcome{std::nullopt, "chromium exited before listening: boom", true});
    held.script(FakeChromium::ok("130.0"));
    auto engines2 = make(held);
    auto ex = co_await asio::this_coro::executor;
    auto a = async::spawn(ex, borrow(engines2));
    EXPECT_TRUE(co_await eventually([&] { return held.held() == 1; }));
    auto b = async::spawn(ex, borrow(engines2));
    held.open_gate();
    auto ra = co_await a.join();
    auto rb = co_await b.join();
    CO_ASSERT_FALSE(ra);
    EXPECT_EQ(ra.error().message, "chromium exited before listening: boom");
    CO_ASSERT_TRUE(rb);
    EXPECT_EQ((*rb)->version(), "130.0");
    EXPECT_EQ(held.launches(), 2);
    EXPECT_EQ(engines2->browser_health(), (BrowserHealth{true, "130.0", 3, std::nullopt}));
  });
}

TEST(BrowserEngine, CancelledStartLeavesSlotEmptyAndFactsUnchanged) {
  run_main([]() -> asio::awaitable<void> {
    FakeChromium chromium;
    chromium.script(FakeChromium::ok("120.0", /*hold=*/true));
    chromium.script(FakeChromium::ok("121.0"));
    auto engines = make(chromium);
    auto ex = co_await asio::this_coro::executor;
    auto task = async::spawn(ex, borrow(engines));
    EXPECT_TRUE(co_await eventually([&] { return chromium.held() == 1; }));
    task.abort();
    co_await task.wait();
    EXPECT_EQ(to_json(engines->browser_health()), R"({"available":false,"concurrency":3,"message":null})");
    auto next = co_await engines->browser();
    CO_ASSERT_TRUE(next);
    EXPECT_EQ((*next)->version(), "121.0");
    EXPECT_EQ(chromium.launches(), 2);
  });
}

TEST(BrowserEngine, ShutdownClosesOnlyWhatNobodyHolds) {
  run_main([]() -> asio::awaitable<void> {
    // Nobody else holds the browser: it is closed.
    {
      FakeChromium chromium;
      auto engines = make(chromium);
      EXPECT_TRUE(co_await engines->browser());  // the borrow's reference is let go at once
      co_await engines->shutdown();
      EXPECT_EQ(chromium.closed(), (std::vector<std::string>{"1.0"}));
      EXPECT_EQ(chromium.releases(), 1);
      // The facts stay; the next borrow starts afresh.
      EXPECT_TRUE(engines->browser_health().available);
      EXPECT_TRUE(co_await engines->browser());
      EXPECT_EQ(chromium.launches(), 2);
    }
    // A run still holds it: it is not closed and lives on until the run lets go.
    {
      FakeChromium chromium;
      auto engines = make(chromium);
      auto run = co_await engines->browser();
      CO_ASSERT_TRUE(run);
      co_await engines->shutdown();
      EXPECT_TRUE(chromium.closed().empty());
      EXPECT_EQ(chromium.releases(), 0);
      EXPECT_TRUE(chromium.ops().is_alive(**run));
      run->reset();
      EXPECT_EQ(chromium.releases(), 1);
      EXPECT_TRUE(chromium.closed().empty());
    }
    // An empty slot: nothing to close.
    {
      FakeChromium chromium;
      auto engines = make(chromium);
      co_await engines->shutdown();
      EXPECT_EQ(chromium.launches(), 0);
      EXPECT_TRUE(chromium.closed().empty());
    }
  });
}

}  // namespace
}  // namespace qn::engines
