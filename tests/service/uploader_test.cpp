/*
 * Checks how queued reports are sent to the server and what becomes of them after each kind of
 * answer. The first tests hand a batch and an answer straight to settle; the others run the whole
 * upload coroutine against a scripted server. A push followed by a notify gives the uploader work,
 * it posts batches from the queue, and the answer removes, strips or delays the reports. Time is a
 * manual clock, so a test has to see the uploader asleep before it moves the clock on. What the
 * server received is read back afterwards to check batch sizes and contents.
 */
#include "service/timing.hpp"
#include "service/uploader.hpp"

#include "core/async/task.hpp"
#include "core/log.hpp"
#include "fake_engine.hpp"
#include "support.hpp"
#include "support/log_capture.hpp"

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

namespace qn::service {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;
using testing::eventually;
using testing::FakeEngine;
using testing::make_report;
using testing::queued_run_ids;
using testing::run_main;
using testing::ScriptedServer;
using testing::status_error;
namespace asio = boost::asio;

// Everything one uploader test needs. The order of the members matters: the clock is built first
// because the engine and the state are made from it.
struct Rig {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>(clock);
  std::shared_ptr<ScriptedServer> server = std::make_shared<ScriptedServer>();
  // No store is passed, so these tests leave no report files behind.
  std::shared_ptr<ServiceState> state = std::make_shared<ServiceState>("i", clock, 2, nullptr, engine);
  qn::async::Task<void> task;

  UuidBytes queue(std::size_t evidence = 0) {
    auto r = make_report(clock->wall(), evidence);
    // The id is copied out before the report is moved into the queue.
    auto id = r.run_id;
    state->queue.push(std::move(r), clock->wall());
    // Notified after the push, so that an uploader woken by it finds the report already there.
    state->upload_notify.notify_one();
    return id;
  }
  asio::awaitable<void> start() {
    // Runs beside the test on the test's own executor; the task is kept so that stop can end it.
    task = qn::async::spawn(co_await asio::this_coro::executor, upload_results(server, "qnr_token", state));
  }
  asio::awaitable<void> stop() {
    task.abort();
    // The abort only asks for the end. Waiting for it makes sure the coroutine is no longer
    // running when the test body returns.
    co_await task.wait();
  }
  // Waits until the uploader sleeps on the clock (a back-off, or its 5 s wake).
  asio::awaitable<bool> idle(std::size_t sleepers = 1) {
    // The count must match exactly, so a test that has other sleepers on the clock has to pass
    // their number too.
    co_return co_await eventually([&] { return clock->sleepers() == sleepers; });
  }
};

// Builds a server answer that names just the given reports; with an empty list it is a valid
// answer that names none.
server::ResultsResponse answer(std::vector<std::tuple<UuidBytes, std::string, std::optional<std::string>>> items) {
  server::ResultsResponse r;
  for (auto& [id, status, reason] : items) r.items.push_back({id, status, reason});
  return r;
}

TEST(Settle, EachStatusDoesWhatItSays) {
  struct Case {
    std::string status;
    std::optional<std::string> reason;
    bool stays;
    bool stripped;
    bool warned;
  };
  // Only an exact "accepted" or "rejected" takes a report out of the queue. The one rejection that
  // keeps it is for evidence that is too large: the report stays without its evidence and can be
  // sent again. An unknown status must not lose the report, so it stays whole.
  const Case cases[] = {
      {"accepted", std::nullopt, false, false, false},
      {"rejected", std::nullopt, false, false, true},
      {"rejected", "script_error", false, false, true},
      {"rejected", "evidence_too_large", true, true, true},
      {"rejected", "Evidence_too_large", false, false, true},  // compared exactly
      {"Rejected", std::nullopt, true, false, true},           // unknown status: kept and logged
      {"ok", std::nullopt, true, false, true},
      {"", std::nullopt, true, false, true},
  };
  for (const auto& c : cases) {
    // A new rig for each case, so that neither the queue nor its dropped count carries over.
    Rig rig;
    qn::testing::LogCapture capture("warn");
    auto id = rig.queue(100);
    // Taking a batch leaves the reports in the queue; it is settle that removes them.
    auto batch = rig.state->queue.take_batch(20, 1 << 20, rig.clock->now());
    settle(*rig.state, batch, answer({{id, c.status, c.reason}}));
    EXPECT_EQ(rig.state->queue.size(), c.stays ? 1u : 0u) << c.status;
    if (c.stays) {
      EXPECT_EQ(rig.state->queue.is_stripped(id), c.stripped) << c.status;
    }
    EXPECT_EQ(!capture.text().empty(), c.warned) << c.status << ": " << capture.text();
    // A rejected report leaves the queue but is not counted as dropped.
    EXPECT_EQ(rig.state->queue.dropped(), 0u);
  }
}

TEST(Settle, UnnamedReportsWaitABackOffAndAreGivenUpAfterTheBound) {
  Rig rig;
  auto named = rig.queue();
  auto unnamed = rig.queue();
  auto batch = rig.state->queue.take_batch(20, 1 << 20, rig.clock->now());
  settle(*rig.state, batch, answer({{named, "accepted", std::nullopt}}));
  EXPECT_EQ(queued_run_ids(rig.state->queue), std::vector<UuidBytes>{unnamed});
  EXPECT_TRUE(rig.state->queue.take_batch(20, 1 << 20, rig.clock->now()).empty()) << "not again at once";
  // Read from the queue's limits, so the test follows if the bound is changed.
  const auto bound = rig.state->queue.limits().max_resends;
  // Starts at 1 because the settle above already counted as the first time the report went
  // unnamed.
  for (std::uint32_t i = 1; i < bound; ++i) {
    // Long enough for the growing back-off to have passed in each round, as the size check after
    // the next take confirms.
    rig.clock->advance(61s);
    auto again = rig.state->queue.take_batch(20, 1 << 20, rig.clock->now());
    ASSERT_EQ(again.size(), 1u) << i;
    settle(*rig.state, again, answer({}));
  }
  EXPECT_EQ(rig.state->queue.size(), 0u);
  EXPECT_EQ(rig.state->queue.dropped(), 1u) << "given up, and counted for the check-in";
}

TEST(Uploader, DrainsABacklogInBatchesOfTwenty) {
  run_main([]() -> asio::awaitable<void> {
    Rig rig;
    // All 25 are queued before the uploader starts, so the first batch can be full: 20, then the
    // remaining 5.
    for (int i = 0; i < 25; ++i) rig.queue();
    co_await rig.start();
    EXPECT_TRUE(co_await eventually([&] { return rig.state->queue.size() == 0; }));
    auto posts = rig.server->posted();
    CO_ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0].size(), 20u);
    EXPECT_EQ(posts[1].size(), 5u);
    EXPECT_EQ(rig.server->tokens.front(), "qnr_token");
    co_await rig.stop();
  });
}

TEST(Uploader, After413ABatchGoesOneByOneUntilAnAnswerAndASingleReportIsStripped) {
  run_main([]() -> asio::awaitable<void> {
    Rig rig;
    // Each report carries some evidence, as otherwise stripping would leave no visible difference.
    rig.queue(10);
    rig.queue(10);
    rig.queue(10);
    rig.server->results.push_back(status_error(413));  // the batch of 3
    rig.server->results.push_back(status_error(413));  // one by one: the first alone is stripped
    co_await rig.start();
    // The clock is never moved in this test, so the queue can empty only if a 413 is followed by
    // the next post without a back-off.
    EXPECT_TRUE(co_await eventually([&] { return rig.state->queue.size() == 0; }));
    auto posts = rig.server->posted();
    // The posts hold 3, 1, 1 and 2 reports: the refused batch, the first report alone and refused,
    // the same one stripped and answered, then the two left over.
    CO_ASSERT_EQ(posts.size(), 4u);
    EXPECT_EQ(posts[0].size(), 3u);
    EXPECT_EQ(posts[1].size(), 1u) << "one by one until an answer comes";
    EXPECT_EQ(posts[2].size(), 1u);
    EXPECT_EQ(posts[1][0].run_id, posts[2][0].run_id);
    EXPECT_FALSE(posts[1][0].evidence.empty());
    EXPECT_TRUE(posts[2][0].evidence.empty()) << "resent without its evidence";
    EXPECT_TRUE(posts[2][0].steps[0].evidence.empty());
    EXPECT_EQ(posts[3].size(), 2u) << "after the answer, batches of twenty again";
    co_await rig.stop();
  });
}

TEST(Uploader, AnOutageBacksOffAndAServerDelayIsHeldToOneSecondUpToAnHour) {
  run_main([]() -> asio::awaitable<void> {
    Rig rig;
    const server::ApiError outage = server::ApiError::transport("couldn't connect to server");
    for (int i = 0; i < 7; ++i) rig.server->results.push_back(outage);
    // From here on the server names its own delay: 0 s is raised to 1 s, the huge value is held to
    // 3600 s, and 30 s is followed as it is.
    rig.server->results.push_back(status_error(503, "busy", 0s));
    rig.server->results.push_back(status_error(503, "busy", 999999999s));
    rig.server->results.push_back(status_error(503, "busy", 30s));
    rig.queue();
    co_await rig.start();
    const auto sub = [&] {  // the clock's sub-second part
      return Millis(std::chrono::duration_cast<Millis>(rig.clock->wall().time_since_epoch()).count() % 1000);
    };
    std::vector<Millis> expected;
    // The first failure already waits 2 s, so the row is 2, 4, 8, 16, 32, 60, 60; the last two
    // would be 64 and 128 without the cap.
    for (std::uint32_t n = 1; n <= 7; ++n) expected.push_back(std::min<Millis>(Millis(1000 << n), 60s));
    expected.push_back(1s);
    expected.push_back(3600s);
    expected.push_back(30s);
    for (std::size_t i = 0; i < expected.size(); ++i) {
      // Both conditions are needed: the post shows that this attempt was made, the sleeper that
      // its wait has begun.
      EXPECT_TRUE(co_await eventually([&] { return rig.server->post_count() == i + 1 && rig.clock->sleepers() == 1; }));
      auto slept = rig.clock->pending().at(0);
      // Read before the clock moves, since the jitter came from the wall time at which the sleep
      // began. Delays set by the server carry none.
      auto extra = i < 7 ? sub() : Millis(0);
      EXPECT_EQ(slept, expected[i] + extra) << "attempt " << i + 1;
      rig.clock->advance_to_next();  // the back-off
      EXPECT_TRUE(co_await rig.idle());
      rig.clock->advance_to_next();  // then the wait of at most 5 s
    }
    // The ten scripted failures are used up, so the eleventh post gets through and empties the
    // queue.
    EXPECT_TRUE(co_await eventually([&] { return rig.state->queue.size() == 0; }));
    co_await rig.stop();
  });
}

TEST(Uploader, AnEmptyQueueWakesEveryFiveSecondsAndPostsNothing) {
  run_main([]() -> asio::awaitable<void> {
    Rig rig;
    co_await rig.start();
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(co_await rig.idle());
      EXPECT_EQ(rig.clock->pending().at(0), 5s);
      rig.clock->advance(5s);
      // Looks for a full 5 s still to go, which tells the new sleep from the one just ended.
      EXPECT_TRUE(co_await eventually([&] { return rig.clock->sleepers() == 1 && rig.clock->pending().at(0) == 5s; }));
    }
    EXPECT_EQ(rig.server->post_count(), 0u);
    co_await rig.stop();
  });
}

TEST(Uploader, AReportTheServerNeverNamesIsNotPostedWithoutPause) {
  run_main([]() -> asio::awaitable<void> {
    Rig rig;
    // More empty answers than the posts expected, so that the script does not run out before the
    // report is given up.
    for (int i = 0; i < 50; ++i) rig.server->results.push_back(answer({}));
    rig.queue();
    co_await rig.start();
    // Each pass posts it once, then it waits out a growing back-off (and the
    // uploader its 5 s wake); after the bound it is given up and counted.
    for (int pass = 0; pass < 400 && rig.state->queue.size() > 0; ++pass) {
      EXPECT_TRUE(co_await rig.idle());
      // Moves to whichever sleep ends first. That may be just a 5 s wake with the report still
      // held back, so a pass need not bring a post.
      rig.clock->advance_to_next();
    }
    EXPECT_EQ(rig.state->queue.size(), 0u);
    // Exactly one post for each permitted try; a higher number would mean that a wake had sent the
    // report before its back-off was over.
    EXPECT_EQ(rig.server->post_count(), rig.state->queue.limits().max_resends);
    EXPECT_EQ(rig.state->queue.dropped(), 1u);
    co_await rig.stop();
  });
}

}  // namespace
}  // namespace qn::service
