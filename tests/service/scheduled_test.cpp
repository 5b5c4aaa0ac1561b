/*
 * Tests the periodic running of journeys by moving a manual clock and watching what reaches the
 * report queue. A schedule sleeps to its due time and starts a run; the run takes a slot and the
 * journey's skipped count, calls the engine and queues a report, or gives the count back when no
 * report comes of it. State, schedule and fake engine share one ManualClock, so a test first waits
 * with eventually until the expected sleepers are registered and only then advances it. The
 * MissedRuns counter is tested directly, without coroutines.
 */
#include "service/schedule.hpp"
#include "service/scheduled.hpp"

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
using testing::run_main;
namespace asio = boost::asio;

// A journey's phase is computed from its name, this id and the interval, so a test that predicts a
// due time must use the id the state was built with.
const std::string kInstance = "0190a6d2-7f3c-7a31-9b2e-4c1d5e6f7a8b";

// One clock drives the schedule's sleeps, the wait for a slot and the engine's run time, so a
// single advance moves them together. The clock is declared before the engine because members are
// initialized in declaration order and the engine's initializer reads it.
struct Rig {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>(clock);
  std::shared_ptr<ServiceState> state;
  explicit Rig(std::size_t concurrency = 2) {
    // The null argument stands where another test passes a QueueStore, so no result files are
    // involved here.
    state = std::make_shared<ServiceState>(kInstance, clock, concurrency, nullptr, engine);
  }
  run::JourneyPlan plan(std::string name) const {
    run::JourneyPlan p;
    p.name = std::move(name);
    p.script_hash = "h";
    p.revision = 7;
    return p;
  }
  // Tests poll this and expect the count to grow from one run to the next, so it relies on
  // take_batch leaving the reports in the queue.
  std::vector<run::RunReport> queued() const {
    std::vector<run::RunReport> out = state->queue.take_batch(1000, ~std::uint64_t{0}, MonoTime::max());
    return out;
  }
};

std::uint64_t wall_ms(const Clock& c) {
  // The cast drops any part below a millisecond; the tests move the clock in whole milliseconds or
  // more.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(c.wall().time_since_epoch()).count());
}

TEST(ScheduleTask, WakesOnItsGridAndQueuesEachRun) {
  run_main([]() -> asio::awaitable<void> {
    Rig rig;
    rig.clock->advance(12345ms);  // not on any grid point
    const auto interval = Duration::from_secs(60);
    const auto phase = phase_ms("checkout", kInstance, interval);
    // Worked out before the task starts; the manual clock stands still meanwhile, so the schedule
    // computes from the same instant.
    const auto first_due = next_due_ms(wall_ms(*rig.clock), phase, 60000);
    auto ex = co_await asio::this_coro::executor;
    auto task = qn::async::spawn(ex, schedule_journey(rig.plan("checkout"), interval, rig.state));
    // pending().at(0) throws on an empty list, so the sleep must be registered before it is read.
    EXPECT_TRUE(co_await eventually([&] { return rig.clock->sleepers() == 1; }));
    // If the wall time were 12345 ms into the minute and the phase 20000, the sleep would be 7655
    // ms.
    EXPECT_EQ(rig.clock->pending().at(0), std::chrono::milliseconds(first_due - wall_ms(*rig.clock)));
    for (int round = 1; round <= 3; ++round) {
      rig.clock->advance_to_next();
      EXPECT_EQ(wall_ms(*rig.clock) % 60000, phase) << "woken on the grid";
      EXPECT_TRUE(co_await eventually([&] { return rig.queued().size() == static_cast<std::size_t>(round); }));
      // The schedule must be asleep again before the next round, or there would be no due time to
      // advance to.
      EXPECT_TRUE(co_await eventually([&] { return rig.clock->sleepers() == 1; }));
      EXPECT_EQ(rig.clock->pending().at(0), 60s) << "the next due time is one interval later";
    }
    EXPECT_FALSE(rig.state->running_flag("checkout")->load());
    for (const auto& r : rig.queued()) EXPECT_EQ(r.skipped_since_last, 0u);
    EXPECT_EQ(rig.state->slots.available(), 2u);
    // The schedule loops until it is aborted; waiting afterwards lets it unwind while the rig
    // still exists.
    task.abort();
    co_await task.wait();
  });
}

TEST(ScheduleTask, ARunLongerThanItsIntervalSkipsAndTheNextReportCarriesTheCount) {
  run_main([]() -> asio::awaitable<void> {
    Rig rig;
    // 90 s covers exactly one later due time: a run started at T is still going at T+60 s and over
    // before T+120 s.
    rig.engine->run_time_ns = std::chrono::nanoseconds(90s).count();
    auto ex = co_await asio::this_coro::executor;
    auto task = qn::async::spawn(ex, schedule_journey(rig.plan("slow"), Duration::from_secs(60), rig.state));
    EXPECT_TRUE(co_await eventually([&] { return rig.clock->sleepers() == 1; }));
    rig.clock->advance_to_next();  // first due: the run starts and lasts 90 s
    // The two sleepers are the run inside the engine and the schedule, already sleeping toward its
    // next due time.
    EXPECT_TRUE(co_await eventually([&] { return rig.engine->active == 1 && rig.clock->sleepers() == 2; }));
    rig.clock->advance(60s);  // the next due time finds it running
    EXPECT_TRUE(co_await eventually([&] { return rig.state->skipped("slow") == 1; }));
    rig.clock->advance(30s);  // the run ends
    EXPECT_TRUE(co_await eventually([&] { return rig.queued().size() == 1; }));
    // The count was taken when this run started, before the skip at T+60 s, so that skip is not in
    // its report.
    EXPECT_EQ(rig.queued()[0].skipped_since_last, 0u);
    // Set only after the first run has ended, so that the second one finishes without another
    // clock move.
    rig.engine->run_time_ns = 0;
    EXPECT_TRUE(co_await eventually([&] { return rig.clock->sleepers() == 1; }));
    // Moves from T+90 s to T+120 s, the first due time that finds the journey idle.
    rig.clock->advance_to_next();
    EXPECT_TRUE(co_await eventually([&] { return rig.queued().size() == 2; }));
    EXPECT_EQ(rig.queued()[1].skipped_since_last, 1u) << "the skip travels in the next report";
    EXPECT_EQ(rig.state->skipped("slow"), 0u);
    task.abort();
    co_await task.wait();
  });
}

// The wait for a slot and the run share one interval: a slot freed after 20 s of 30 s leaves the
// run 10 s, and a slot not freed by then turns the run into a skip.
TEST(RunTask, WaitsAtMostOneIntervalForASlot) {
  struct Case {
    bool free_in_time;
  };
  for (const auto c : {Case{true}, Case{false}}) {
    run_main([c]() -> asio::awaitable<void> {
      Rig rig(1);
      auto held = rig.state->slots.try_acquire();  // another journey's run
      auto flag = rig.state->running_flag("second");
      // The flag is raised before the claim is built from it, as run_scheduled expects a journey
      // already marked running; the tests then check that it is down once the task ends.
      flag->store(true);
      auto plan = std::make_shared<const run::JourneyPlan>(rig.plan("second"));
      auto ex = co_await asio::this_coro::executor;
      auto task = qn::async::spawn(ex, run_scheduled(Duration::from_secs(30), rig.state, plan, RunningClaim(flag)));
      // With the only slot taken, this sleeper is the run's own time limit on its wait.
      EXPECT_TRUE(co_await eventually([&] { return rig.clock->sleepers() == 1; }));
      rig.clock->advance(20s);
      if (c.free_in_time) {
        held->release();
        EXPECT_TRUE(co_await eventually([&] { return rig.engine->started().size() == 1; }));
      }
      // Brings the total to 30 s, which ends the wait in the case where the slot was not released.
      rig.clock->advance(10s);
      co_await task.wait();
      EXPECT_FALSE(flag->load());
      // In the second case the slot is still held by this test, not by the run, so none is
      // available.
      EXPECT_EQ(rig.state->slots.available(), 1u - (c.free_in_time ? 0u : 1u));
      if (c.free_in_time) {
        EXPECT_EQ(rig.engine->started().size(), 1u);
        // EXPECT_EQ does not stop the test on failure, so the index below needs its own check.
        if (!rig.engine->started().empty()) {
          EXPECT_EQ(rig.engine->started()[0].limit, 10s) << "the rest of the interval";
        }
        EXPECT_EQ(rig.queued().size(), 1u);
      } else {
        EXPECT_TRUE(rig.engine->started().empty());
        EXPECT_TRUE(rig.queued().empty());
        EXPECT_EQ(rig.state->skipped("second"), 1u);
      }
    });
  }
}

// The run takes the count of 2 with it, gets no desktop within its interval, and puts back 2 plus
// 1 for itself.
TEST(RunTask, ABusyDesktopGivesNoReportAndKeepsTheCountPlusOne) {
  run_main([]() -> asio::awaitable<void> {
    Rig rig;
    rig.engine->desktop_busy = true;
    rig.state->note_skipped("desk");
    rig.state->note_skipped("desk");
    auto flag = rig.state->running_flag("desk");
    flag->store(true);
    auto ex = co_await asio::this_coro::executor;
    auto task = qn::async::spawn(
        ex, run_scheduled(Duration::from_secs(60), rig.state,
                          std::make_shared<const run::JourneyPlan>(rig.plan("desk")), RunningClaim(flag)));
    // Waiting for the desktop: its wait is on the clock.
    EXPECT_TRUE(co_await eventually([&] { return rig.engine->active == 1 && rig.clock->sleepers() == 1; }));
    // The engine is told the count taken at the start, before the outcome is known.
    EXPECT_EQ(rig.engine->started()[0].skipped, 2u);
    rig.clock->advance(60s);
    co_await task.wait();
    EXPECT_TRUE(rig.queued().empty());
    EXPECT_EQ(rig.state->skipped("desk"), 3u);
    EXPECT_FALSE(flag->load());
    EXPECT_EQ(rig.state->slots.available(), 2u);
  });
}

// Unlike a run that found no desktop, an aborted one adds nothing for itself: the count goes from
// 1 to 0 when taken and back to 1, not 2.
TEST(RunTask, AnAbortedRunGivesBackFlagSlotAndCount) {
  run_main([]() -> asio::awaitable<void> {
    Rig rig(1);
    rig.engine->run_time_ns = std::chrono::nanoseconds(3600s).count();
    rig.state->note_skipped("cut");
    auto flag = rig.state->running_flag("cut");
    flag->store(true);
    auto ex = co_await asio::this_coro::executor;
    auto task = qn::async::spawn(
        ex, run_scheduled(Duration::from_secs(60), rig.state, std::make_shared<const run::JourneyPlan>(rig.plan("cut")),
                          RunningClaim(flag)));
    EXPECT_TRUE(co_await eventually([&] { return rig.engine->active == 1; }));
    EXPECT_EQ(rig.state->slots.available(), 0u);
    EXPECT_EQ(rig.state->skipped("cut"), 0u);
    task.abort();
    // The flag, slot and count are given back while the task unwinds, so they are checked only
    // after this wait.
    co_await task.wait();
    EXPECT_FALSE(flag->load());
    EXPECT_EQ(rig.state->slots.available(), 1u);
    EXPECT_EQ(rig.state->skipped("cut"), 1u) << "the taken count is not lost";
    EXPECT_EQ(rig.engine->active, 0);
  });
}

// The service stops (its run tasks are aborted) at the moment a run hands
// back its report: the report is queued all the same, file and all, and the
// stop can wait for that; a run cut short by the stop queues nothing. The run
// task is held and stopped as the service does it, by the state's run tasks,
// which the engine's thread may stop while the task is being added.
TEST(RunTask, AReportMadeAsTheServiceStopsIsQueuedAndARunCutShortIsNot) {
  for (const bool cut_short : {false, true}) {
    run_main([cut_short]() -> asio::awaitable<void> {
      testing::TempDir dir;
      auto clock = std::make_shared<ManualClock>();
      auto engine = std::make_shared<FakeEngine>(clock);
      auto state = std::make_shared<ServiceState>(kInstance, clock, 1, std::make_unique<QueueStore>(dir.path()), engine);
      qn::testing::LogCapture capture("info");
      if (cut_short) {
        engine->run_time_ns = std::chrono::nanoseconds(60s).count();
        // The engine then hands back a report even though it was stopped, and the run must drop it
        // instead of queueing it.
        engine->report_when_stopped = true;
      } else {
        // The callback holds a plain pointer; a shared_ptr to the state, which was itself given
        // the engine, could keep the two alive through each other.
        engine->on_report = [runs = &state->runs] { runs->abort_all(); };
      }
      auto flag = state->running_flag("j");
      flag->store(true);
      run::JourneyPlan plan;
      plan.name = "j";
      state->runs.add(qn::async::spawn(co_await asio::this_coro::executor,
                                       run_scheduled(Duration::from_secs(60), state,
                                                     std::make_shared<const run::JourneyPlan>(plan), RunningClaim(flag))));
      if (cut_short) {
        EXPECT_TRUE(co_await eventually([&] { return engine->active == 1; }));
        state->runs.abort_all();
      }
      // Runs are awaited before writes, because a run that is just ending may still start a write
      // that an earlier wait for writes would miss.
      co_await state->runs.wait_all();
      co_await state->writes_done();
      std::size_t files = 0;
      for (const auto& e : std::filesystem::directory_iterator(dir.path())) files += e.path().extension() == ".result";
      EXPECT_EQ(state->queue.size(), cut_short ? 0u : 1u) << cut_short;
      EXPECT_EQ(files, cut_short ? 0u : 1u) << cut_short;
      EXPECT_FALSE(flag->load());
      EXPECT_EQ(state->slots.available(), 1u);
      // This is the text of boost::asio::multiple_exceptions, thrown when more than one of several
      // jointly awaited operations fails; a stop must not surface that way.
      EXPECT_EQ(capture.text().find("multiple exceptions"), std::string::npos) << capture.text();
    });
  }
}

// A run's message may quote what the desktop showed (an app's name, a
// window's title, which its user chooses): its log line carries the start.
TEST(RunTask, TheLoggedMessageOfARunIsCut) {
  struct Case {
    std::string name;
    std::string message;
    std::string logged;  // the message field as the line shows it
  };
  const std::string title(100000, 'T');
  // The cut falls after 512 characters: the words before the title take 17, so 495 of its letters
  // remain, followed by an ellipsis. The short message stays whole, with its quotes escaped.
  const std::vector<Case> cases = {
      {"short", "no window titled \"Mail\"", R"(message="no window titled \"Mail\"")"},
      {"a title of any length", "no window titled " + title,
       "message=\"no window titled " + std::string(512 - 17, 'T') + "\u2026\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_main([&]() -> asio::awaitable<void> {
      Rig rig;
      rig.engine->report_message = c.message;
      qn::testing::LogCapture capture("info");
      auto flag = rig.state->running_flag("j");
      flag->store(true);
      co_await run_scheduled(Duration::from_secs(60), rig.state,
                             std::make_shared<const run::JourneyPlan>(rig.plan("j")), RunningClaim(flag));
      const auto lines = capture.lines();
      EXPECT_EQ(lines.size(), 1u) << capture.text().substr(0, 2048);
      // The lines below index into the list, so the coroutine has to end here if it is empty.
      CO_ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(" run finished journey=j result=Failed "), std::string::npos) << lines[0];
      // The message is the last field of the line, so comparing the end also shows that nothing
      // follows the cut.
      EXPECT_TRUE(lines[0].ends_with(c.logged)) << lines[0].substr(0, 2048);
      co_await rig.state->writes_done();
    });
  }
}

// The first skip of a journey is logged at once and later ones are held for a minute. For "busy"
// the lines say 1, then 101 (99 held, one at 59 s, one at 60 s), then 5 at the stop, which adds up
// to the 107 counted.
TEST(ServiceState, SkipsAreLoggedOnceAMinutePerJourneyWithTheirCount) {
  run_main([]() -> asio::awaitable<void> {
    Rig rig;
    qn::testing::LogCapture capture("info");
    for (int i = 0; i < 100; ++i) rig.state->note_skipped("busy");
    rig.state->note_skipped("other");
    EXPECT_EQ(capture.lines().size(), 2u) << capture.text();
    rig.clock->advance(59s);
    rig.state->note_skipped("busy");
    EXPECT_EQ(capture.lines().size(), 2u);
    rig.clock->advance(1s);
    rig.state->note_skipped("busy");  // a minute after its last line: 100 since then
    for (int i = 0; i < 5; ++i) rig.state->note_skipped("busy");
    // "other" has nothing held back since its only line, so the stop adds a line for "busy" alone.
    rig.state->at_stop();  // what is still counted is written at the stop
    const auto lines = capture.lines();
    CO_ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[0].find("run skipped: the previous run is still running or no slot was free journey=busy times=1"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("journey=other times=1"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("journey=busy times=101"), std::string::npos) << lines[2];
    EXPECT_NE(lines[3].find("journey=busy times=5"), std::string::npos) << lines[3];
    EXPECT_EQ(rig.state->skipped("busy"), 107u) << "the count itself is exact";
  });
}

TEST(ScheduleTask, AnAbortedScheduleLeavesItsRunGoing) {
  run_main([]() -> asio::awaitable<void> {
    Rig rig;
    rig.engine->run_time_ns = std::chrono::nanoseconds(10s).count();
    auto ex = co_await asio::this_coro::executor;
    auto task = qn::async::spawn(ex, schedule_journey(rig.plan("j"), Duration::from_secs(60), rig.state));
    EXPECT_TRUE(co_await eventually([&] { return rig.clock->sleepers() == 1; }));
    rig.clock->advance_to_next();
    EXPECT_TRUE(co_await eventually([&] { return rig.engine->active == 1 && rig.clock->sleepers() == 2; }));
    task.abort();
    co_await task.wait();
    // The sleeper that remains is the run; the schedule's own sleep went away with its abort.
    EXPECT_TRUE(co_await eventually([&] { return rig.clock->sleepers() == 1; }));
    rig.clock->advance(10s);
    EXPECT_TRUE(co_await eventually([&] { return rig.queued().size() == 1; }));
    EXPECT_FALSE(rig.state->running_flag("j")->load());
  });
}

TEST(ScheduleTask, AClockChangeTakesEffectAtTheNextDueTime) {
  run_main([]() -> asio::awaitable<void> {
    Rig rig;
    const auto interval = Duration::from_secs(60);
    const auto phase = phase_ms("j", kInstance, interval);
    auto ex = co_await asio::this_coro::executor;
    auto task = qn::async::spawn(ex, schedule_journey(rig.plan("j"), interval, rig.state));
    EXPECT_TRUE(co_await eventually([&] { return rig.clock->sleepers() == 1; }));
    auto before = rig.clock->pending().at(0);
    // The hour is a whole number of intervals, so only the 7 s shift the wall time against the
    // grid.
    rig.clock->set_wall(rig.clock->wall() + 1h + 7s);
    EXPECT_EQ(rig.clock->pending().at(0), before) << "a sleep under way is not changed";
    rig.clock->advance_to_next();
    EXPECT_TRUE(co_await eventually([&] { return rig.queued().size() == 1 && rig.clock->sleepers() == 1; }));
    auto now = wall_ms(*rig.clock);
    // The wake came 7 s past the grid point by the new wall time, so the next sleep is 53 s, not
    // 60 s, and the schedule is back on its phase.
    EXPECT_EQ(rig.clock->pending().at(0), std::chrono::milliseconds(next_due_ms(now, phase, 60000) - now));
    task.abort();
    co_await task.wait();
  });
}

TEST(MissedRuns, TheSettleCountsEachDueTimeThatHasComeOnceAndNothingAfter) {
  // The task of a waiting journey may be stopped by the settle after its due
  // time has come and before it noted it: the settle counts that one.
  struct Case {
    std::string what;
    std::uint64_t carried;
    int reached;                                  // due times slept to and reached before
    std::optional<std::chrono::milliseconds> last;  // the due time slept toward, from the settle's instant
    bool last_reached;                            // and reached before the settle
    std::uint64_t expect;
  };
  const Case cases[] = {
      {"carried and reached", 2, 3, std::nullopt, false, 5},
      {"the due time slept toward is still to come", 0, 1, 1ms, false, 1},
      {"it has come, not yet reached", 0, 1, -1ms, false, 2},
      {"it comes at the settle's instant", 0, 1, 0ms, false, 2},
      {"it has come and was reached", 0, 1, -1ms, true, 2},
  };
  for (const auto& c : cases) {
    // Five hours leaves room for due times up to ten minutes earlier without going below zero.
    const MonoTime settle_at = MonoTime(std::chrono::hours(5));
    MissedRuns missed(c.carried);
    for (int i = 0; i < c.reached; ++i) {
      // The due times climb one minute at a time from ten minutes before the settle, so they lie
      // in the past and in order.
      missed.sleeping_until(settle_at - std::chrono::minutes(10 - i));
      missed.reached();
    }
    if (c.last) {
      // A due time at or before the settle counts even if not reached, so -1 ms and 0 ms each give
      // 1 + 1 = 2, while +1 ms leaves 1. One already reached is not counted again.
      missed.sleeping_until(settle_at + *c.last);
      if (c.last_reached) missed.reached();
    }
    EXPECT_EQ(missed.settle(settle_at), c.expect) << c.what;
    // The task noting a due time after the settle changes nothing.
    missed.sleeping_until(settle_at + 1ms);
    missed.reached();
    // The first settle fixes the total: a second one an hour later returns the same number,
    // although another due time was reached in between.
    EXPECT_EQ(missed.settle(settle_at + 1h), c.expect) << c.what;
  }
}

}  // namespace
}  // namespace qn::service
