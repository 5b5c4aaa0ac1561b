/*
 * These tests call the handler made by make_manual_run_handler, which runs one journey on request
 * and answers in JSON. A request passes through the lookup of the journey, its running flag, a run
 * slot and the engine; the report is then queued and posted, and the answer tells what became of
 * it. Rig joins the handler to a fake engine, a scripted server and a manual clock through one
 * ServiceState, whose flag, slots and queue the tests inspect afterwards. Most tests also check
 * that flag and slot are given back, since a leak would block later runs.
 */
#include "service/apply.hpp"
#include "service/manual.hpp"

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
using testing::queued_run_ids;
using testing::FakeEngine;
using testing::run_main;
using testing::ScriptedServer;
using testing::status_error;
namespace asio = boost::asio;
using server::Json;

// One applied journey, "checkout", with an interval of 60 s, which is also the longest a manual
// run waits for its turn. The handler keeps the state it was made with, so a test that replaces
// state has to make a new handler too.
struct Rig {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>(clock);
  std::shared_ptr<ScriptedServer> server = std::make_shared<ScriptedServer>();
  std::shared_ptr<ServiceState> state;
  ManualRunHandler handler;
  explicit Rig(std::size_t concurrency = 2) {
    // No store is passed, so this queue writes no files. The test of the durable queue builds its
    // own state with a QueueStore.
    state = std::make_shared<ServiceState>("i", clock, concurrency, nullptr, engine);
    handler = make_manual_run_handler(server, "qnr_tok", state);
    run::JourneyPlan plan;
    plan.name = "checkout";
    plan.script_hash = "h";
    state->put_journey("checkout", AppliedJourney{plan, Duration::from_secs(60)});
  }
  server::ExploreRequest request(Json body) const {
    server::ExploreRequest r;
    // Fresh ids on every call, so that a report can be matched to the very request that caused it.
    r.id = uuid_v7_bytes();
    r.session = uuid_v7_bytes();
    r.op = "run";
    r.body = std::move(body);
    return r;
  }
  // The limits are set wide open and the time is the latest there is, so a report that is held
  // back for now is counted as well.
  std::vector<run::RunReport> queued() const { return state->queue.take_batch(1000, ~0ull, MonoTime::max()); }
  // Starts a call as its own task; the answer lands in `out`.
  asio::awaitable<qn::async::Task<void>> start(server::ExploreRequest req, std::shared_ptr<Json> out) {
    // The task gets its own copy of the handler, and the request and the output pointer are moved
    // in as parameters. Nothing in its frame then refers back to the Rig.
    auto h = handler;
    auto body = [](ManualRunHandler h, server::ExploreRequest req, std::shared_ptr<Json> out) -> asio::awaitable<void> {
      *out = co_await h(std::move(req));
    };
    // Awaiting start() yields the running task, not the answer. It is a coroutine only because it
    // needs the executor of its caller.
    co_return qn::async::spawn(co_await asio::this_coro::executor, body(std::move(h), std::move(req), std::move(out)));
  }
};

// A missing name, a name that isn't a string and a null body are all treated as an empty name,
// which is why those texts begin with a space. Names are matched by case, so "CHECKOUT" does not
// find "checkout".
TEST(ManualRun, UnknownJourneysAreNamedAsTheyCame) {
  const std::pair<Json, std::string> cases[] = {
      {Json::parse(R"({"journey":"nope"})"), "nope is not in this runner's applied config"},
      {Json::parse(R"({"journey":5})"), " is not in this runner's applied config"},
      {Json::parse(R"({})"), " is not in this runner's applied config"},
      {Json(nullptr), " is not in this runner's applied config"},
      {Json::parse(R"({"journey":"CHECKOUT"})"), "CHECKOUT is not in this runner's applied config"},
  };
  for (const auto& c : cases) {
    const Json& body = c.first;
    const std::string& text = c.second;
    run_main([&]() -> asio::awaitable<void> {
      Rig rig;
      auto answer = co_await rig.handler(rig.request(body));
      // The whole object is compared, so an error answer may carry no run_id or other key.
      EXPECT_EQ(answer, Json({{"error", text}}));
    });
  }
}

TEST(ManualRun, RunsPostsAndAnswersWithTheReport) {
  run_main([]() -> asio::awaitable<void> {
    Rig rig;
    qn::testing::LogCapture capture("info");
    // Leaves a count of one before the manual run. The report must say 0 and the count must stay,
    // or the next scheduled report would lose a skipped run.
    rig.state->note_skipped("checkout");
    auto req = rig.request(Json::parse(R"({"journey":"checkout"})"));
    auto answer = co_await rig.handler(req);
    auto posts = rig.server->posted();
    // Ends the test here on a wrong count, because posts[0][0] is read below.
    CO_ASSERT_EQ(posts.size(), 1u);
    CO_ASSERT_EQ(posts[0].size(), 1u);
    const auto& report = posts[0][0];
    EXPECT_EQ(report.request, req.id);
    EXPECT_EQ(report.skipped_since_last, 0u);
    EXPECT_EQ(rig.state->skipped("checkout"), 1u) << "the count stays for the next scheduled report";
    EXPECT_EQ(answer["run_id"], uuid_text(report.run_id));
    EXPECT_EQ(answer["result"], "passed");
    EXPECT_EQ(answer["message"], Json(nullptr));
    EXPECT_EQ(answer["duration_ms"], 5);
    EXPECT_EQ(answer["upload"], "delivered");
    // Position 1 is right after the opening brace, so duration_ms must be the first key, ahead of
    // message, result, run_id and upload.
    EXPECT_EQ(answer.dump().find("\"duration_ms\""), 1u) << "keys in ascending order";
    // A delivered report must leave the queue, or the uploader would send it a second time.
    EXPECT_TRUE(rig.queued().empty());
    EXPECT_FALSE(rig.state->running_flag("checkout")->load());
    EXPECT_EQ(rig.state->slots.available(), 2u);
    EXPECT_NE(capture.text().find("manual run finished"), std::string::npos);
  });
}

TEST(ManualRun, WhatThePostGivesDecidesWhereTheReportGoes) {
  // `answer` builds the server's reply from the run id it is given. `upload` is the text the
  // caller must see, and the two flags tell whether the report stays queued and whether its
  // evidence was removed.
  struct Case {
    std::string what;
    std::function<Result<server::ResultsResponse, server::ApiError>(const UuidBytes&)> answer;
    std::string upload;
    bool queued;
    bool queued_stripped;
  };
  // Only a plain rejection ends with the report dropped. A failed request, a reply that leaves the
  // run out and a status that isn't known all keep it queued for another try.
  const Case cases[] = {
      {"transport", [](auto&) { return server::ApiError::transport("down"); }, "queued", true, false},
      {"413", [](auto&) { return status_error(413); }, "queued", true, false},
      {"rejected", [](const UuidBytes& id) { return server::ResultsResponse{{{id, "rejected", "bad"}}}; }, "rejected",
       false, false},
      // Refused for its evidence: sent again without it, and said so.
      {"too large",
       [](const UuidBytes& id) { return server::ResultsResponse{{{id, "rejected", "evidence_too_large"}}}; },
       "queued without evidence", true, true},
      {"not named", [](auto&) { return server::ResultsResponse{}; }, "queued", true, false},
      {"unknown status", [](const UuidBytes& id) { return server::ResultsResponse{{{id, "later", std::nullopt}}}; },
       "queued", true, false},
  };
  for (const auto& c : cases) {
    run_main([&c]() -> asio::awaitable<void> {
      Rig rig;
      // Gives the report some evidence. Without it, a stripped report and a full one would look
      // the same in the check below.
      rig.engine->evidence = 64;
      // The answer needs the run id, which is known only once the run is made:
      // answer through a server that looks at what it was sent.
      struct Answering : ScriptedServer {
        // Has to be set before the handler is called, since post_results reads the reply through
        // it.
        const Case* c;
        asio::awaitable<Result<server::ResultsResponse, server::ApiError>> post_results(
            std::string token, std::vector<run::RunReport> reports) override {
          {
            // The lock covers only the recording and is released before the reply is made.
            std::lock_guard lock(mutex);
            posts.push_back(reports);
            tokens.push_back(token);
          }
          co_return c->answer(reports.at(0).run_id);
        }
      };
      auto server = std::make_shared<Answering>();
      server->c = &c;
      // A second handler on the same state: its reports go to the Answering server, while
      // rig.queued() still sees what is left in the queue.
      auto handler = make_manual_run_handler(server, "qnr_tok", rig.state);
      auto answer = co_await handler(rig.request(Json::parse(R"({"journey":"checkout"})")));
      EXPECT_EQ(answer["upload"], c.upload) << c.what;
      EXPECT_TRUE(answer.contains("run_id")) << c.what;
      auto queued = rig.queued();
      EXPECT_EQ(queued.size(), c.queued ? 1u : 0u) << c.what;
      if (!queued.empty()) {
        // Empty evidence is expected only in the "too large" case. In the others the report must
        // wait with its evidence intact.
        EXPECT_EQ(queued[0].evidence.empty(), c.queued_stripped) << c.what;
        EXPECT_TRUE(queued[0].request.has_value()) << c.what;
      }
    });
  }
}

// A manual run doesn't overlap a scheduled run of the same journey: it polls the running flag
// every 250 ms and gives up after the journey's interval.
TEST(ManualRun, WaitsForTheRunningFlagUntilOneInterval) {
  struct Case {
    bool cleared_in_time;
  };
  for (const auto c : {Case{true}, Case{false}}) {
    run_main([c]() -> asio::awaitable<void> {
      Rig rig;
      auto flag = rig.state->running_flag("checkout");
      flag->store(true);  // a scheduled run is going on
      auto out = std::make_shared<Json>();
      auto task = co_await rig.start(rig.request(Json::parse(R"({"journey":"checkout"})")), out);
      // 100 steps of 250 ms make 25 s, well within the interval of 60 s, so the call must still be
      // waiting in both cases.
      for (int i = 0; i < 100; ++i) {  // 25 s in 250 ms steps
        EXPECT_TRUE(co_await eventually([&] { return rig.clock->sleepers() == 1; }));
        EXPECT_EQ(rig.clock->pending().at(0), 250ms);
        rig.clock->advance(250ms);
      }
      if (c.cleared_in_time) flag->store(false);
      // If the flag was cleared, the next poll sees it and the run goes ahead. If not, the
      // remaining 35 s pass in further steps of 250 ms until the call gives up.
      while (!task.done()) {
        if (rig.clock->sleepers() > 0) rig.clock->advance_to_next();
        co_await qn::async::sleep_for(1ms);
      }
      if (c.cleared_in_time) {
        EXPECT_EQ((*out)["result"], "passed");
        EXPECT_FALSE(flag->load());
      } else {
        EXPECT_EQ(*out, Json({{"error", "a run of checkout is still in progress"}}));
        // The call never took the flag, so it must not clear it on the way out. Doing so would let
        // another run start beside the one in progress.
        EXPECT_TRUE(flag->load()) << "the other run's flag is left alone";
      }
    });
  }
}

// Moves the clock on by the journey's interval until `task` has ended: the
// call may sleep on the clock more than once (a race against a timer that is
// cancelled leaves its sleeper for a moment), so one step could come before
// the sleep it was meant for.
asio::awaitable<bool> until_done(Rig& rig, qn::async::Task<void>& task) {
  // The predicate also does the work: every time it is tried it moves the clock once if someone
  // sleeps, then tells whether the task has ended.
  const bool ended = co_await eventually([&] {
    if (!task.done() && rig.clock->sleepers() > 0) rig.clock->advance(60s);
    return task.done();
  });
  if (ended) co_await task.wait();
  co_return ended;
}

// Two ways to run out of time before a run starts. Each has its own error text, and neither may
// leave a report, a post, a taken flag or a used slot behind.
TEST(ManualRun, NoSlotOrNoDesktopWithinTheIntervalIsAnError) {
  run_main([]() -> asio::awaitable<void> {
    // With a single slot, the one the test takes itself is enough to make the handler wait.
    Rig rig(1);
    auto held = rig.state->slots.try_acquire();
    auto out = std::make_shared<Json>();
    auto task = co_await rig.start(rig.request(Json::parse(R"({"journey":"checkout"})")), out);
    CO_ASSERT_TRUE(co_await until_done(rig, task));
    EXPECT_EQ(*out, Json({{"error", "no free run slot (concurrency) within the journey's interval"}}));
    EXPECT_FALSE(rig.state->running_flag("checkout")->load());
    // Giving up on a manual run is not a skipped due time, so the count for the scheduled reports
    // stays at 0.
    EXPECT_EQ(rig.state->skipped("checkout"), 0u);
    // Frees the slot, so that the second call gets past that wait and is stopped by the busy
    // desktop.
    held.reset();

    rig.engine->desktop_busy = true;
    task = co_await rig.start(rig.request(Json::parse(R"({"journey":"checkout"})")), out);
    CO_ASSERT_TRUE(co_await until_done(rig, task));
    EXPECT_EQ(*out, Json({{"error",
                           "the desktop of this runner stayed busy (an exploration session or another desktop journey)"}}));
    EXPECT_EQ(rig.server->post_count(), 0u);
    EXPECT_TRUE(rig.queued().empty());
    EXPECT_FALSE(rig.state->running_flag("checkout")->load());
    EXPECT_EQ(rig.state->slots.available(), 1u);
  });
}

TEST(ManualRun, ARunDroppedMidwayGivesBackFlagAndSlot) {
  run_main([]() -> asio::awaitable<void> {
    Rig rig(1);
    // The run takes 30 s of a clock that the test never moves, so it is certain to be under way
    // when the task is aborted.
    rig.engine->run_time_ns = std::chrono::nanoseconds(30s).count();
    auto out = std::make_shared<Json>();
    auto task = co_await rig.start(rig.request(Json::parse(R"({"journey":"checkout"})")), out);
    EXPECT_TRUE(co_await eventually([&] { return rig.engine->active == 1; }));
    EXPECT_TRUE(rig.state->running_flag("checkout")->load());
    EXPECT_EQ(rig.state->slots.available(), 0u);
    task.abort();  // the exploration request was dropped
    // The checks below rely on the aborted call having unwound, since that is when the flag and
    // the slot are given back.
    co_await task.wait();
    EXPECT_FALSE(rig.state->running_flag("checkout")->load()) << "later due times are not skipped for ever";
    EXPECT_EQ(rig.state->slots.available(), 1u);
    EXPECT_EQ(rig.engine->active, 0);
    // And the journey can run again at once.
    rig.engine->run_time_ns = 0;
    // With a concurrency of one, this call could not finish if the dropped run still held the flag
    // or the slot.
    auto answer = co_await rig.handler(rig.request(Json::parse(R"({"journey":"checkout"})")));
    EXPECT_EQ(answer["result"], "passed");
  });
}

// Every report waits in the durable queue until the server has it: a manual
// run's report is in the queue's files before it is posted, the uploader
// leaves it to that post, and a stop (or a crash) while the post is
// unanswered leaves it there for the uploader of this or the next start.
TEST(ManualRun, TheReportIsQueuedDurablyBeforeItsPostAndStaysWhenTheStopComesFirst) {
  run_main([]() -> asio::awaitable<void> {
    testing::TempDir dir;
    Rig rig;
    // This state writes its queue to dir, which is declared first and so outlives it. The journey
    // has to be added again, because the new state starts without any.
    rig.state = std::make_shared<ServiceState>("i", rig.clock, 2, std::make_unique<QueueStore>(dir.path()), rig.engine);
    run::JourneyPlan plan;
    plan.name = "checkout";
    rig.state->put_journey("checkout", AppliedJourney{plan, Duration::from_secs(60)});
    // A server that takes the post and never answers it.
    struct Unanswered : ScriptedServer {
      std::filesystem::path folder;
      std::atomic<std::size_t> files_at_post{0};
      // Nothing notifies this before the last line of the test, so the post stays unanswered when
      // the task is aborted.
      qn::async::Notify never;
      asio::awaitable<Result<server::ResultsResponse, server::ApiError>> post_results(std::string,
                                                                                std::vector<run::RunReport> reports) override {
        // Counted before the post is recorded: the test reads the count as
        // soon as it sees the post, possibly from another thread.
        std::size_t n = 0;
        // The comparison adds 1 for each file that ends in .result. The count is taken inside the
        // post, so it shows what was on disk at that moment and not what was written later.
        for (const auto& e : std::filesystem::directory_iterator(folder)) n += e.path().extension() == ".result";
        files_at_post = n;
        {
          std::lock_guard lock(mutex);
          posts.push_back(reports);
        }
        co_await never.wait();
        co_return server::ResultsResponse{};
      }
    };
    auto server = std::make_shared<Unanswered>();
    server->folder = dir.path();
    auto handler = make_manual_run_handler(server, "qnr_tok", rig.state);
    auto out = std::make_shared<Json>();
    auto body = [](ManualRunHandler h, server::ExploreRequest req, std::shared_ptr<Json> out) -> asio::awaitable<void> {
      *out = co_await h(std::move(req));
    };
    auto task = qn::async::spawn(co_await asio::this_coro::executor,
                                 body(handler, rig.request(Json::parse(R"({"journey":"checkout"})")), out));
    CO_ASSERT_TRUE(co_await eventually([&] { return server->post_count() == 1; }));
    EXPECT_EQ(server->files_at_post.load(), 1u) << "written before it was posted";
    // Asked at the current time, the queue holds the report back. Otherwise the uploader could
    // post it a second time while the first post is still open.
    EXPECT_TRUE(rig.state->queue.take_batch(20, ~0ull, rig.clock->now()).empty()) << "the uploader leaves it to the post";
    task.abort();  // the stop
    co_await task.wait();
    // Waits for the queue's pending writes, so that the second queue below reads files that no
    // longer change.
    co_await rig.state->writes_done();
    const auto posted_id = server->posted().at(0).at(0).run_id;
    // The same question as before the abort now gives the report: dropping the post has released
    // it, without any step of the clock.
    auto waiting = rig.state->queue.take_batch(20, ~0ull, rig.clock->now());
    CO_ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0].run_id, posted_id) << "now the uploader's";
    // The next start finds it in the files.
    DurableQueue again(QueueLimits{}, std::make_unique<QueueStore>(dir.path()));
    again.restore(rig.clock->wall());
    EXPECT_EQ(queued_run_ids(again), std::vector<UuidBytes>{posted_id});
    server->never.notify_waiters();
  });
}

}  // namespace
}  // namespace qn::service
