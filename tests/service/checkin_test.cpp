/*
 * Drives the check-in loop one pass at a time against a scripted server, a fake engine and a
 * manual clock. A test queues answers in the server, awaits once() on the loop and compares the
 * delay it returns; the recorded requests, the shared state, the stored configuration file and the
 * captured log show what else the pass did. State and engine read the same clock, so back-off
 * times come out exact. Order matters throughout: a request reports what was applied before it was
 * sent, so the effect of one pass shows in the request of the next.
 */
#include "service/checkin.hpp"
#include "service/timing.hpp"

#include "core/log.hpp"
#include "fake_engine.hpp"
#include "server/state.hpp"
#include "support.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace qn::service {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;
using testing::FakeEngine;
using testing::run_main;
using testing::ScriptedServer;
using testing::status_error;
using testing::TempDir;
namespace asio = boost::asio;
using server::Json;

// Makes a journey for either the browser or the desktop, never both. The secrets map leads from
// the name used in the journey to a reference such as "db" or "db@v2"; the value itself travels
// apart, in the secrets of the configuration.
server::HelperJourney journey(std::string name, server::NameMap secrets = {}, bool desktop = false) {
  server::HelperJourney j;
  j.name = std::move(name);
  j.interval = "60s";
  j.timeout = "30s";
  if (desktop) {
    j.desktop = Json::parse(R"({"app":"Notepad"})");
  } else {
    j.browser = Json::parse(R"({"startUrl":"http://127.0.0.1:1/","allowHosts":["127.0.0.1"]})");
  }
  j.secrets = std::move(secrets);
  j.script = "1";
  j.script_hash = "h";
  return j;
}

// Member order matters: engine and state are built from the clock, and state from the engine, so
// each must be declared after what it takes. The loop comes last, is built in the constructor body
// and is destroyed first, while the directory and state it was given still exist.
struct Rig {
  TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>(clock);
  std::shared_ptr<ScriptedServer> server = std::make_shared<ScriptedServer>();
  std::shared_ptr<ServiceState> state = std::make_shared<ServiceState>("i", clock, 2, nullptr, engine);
  std::unique_ptr<CheckinLoop> loop;
  explicit Rig(std::uint32_t explore = 0) {
    loop = std::make_unique<CheckinLoop>(server, "qnr_tok", state, dir.path(), explore);
  }
  // Returns a copy taken under the server's mutex, the one checkin() holds while it records. At
  // least one check-in must have been made, as back() on an empty vector is undefined.
  server::CheckinRequest last() const {
    std::lock_guard lock(server->mutex);
    return server->checkin_requests.back();
  }
};

// The sub-second part of the wall clock, which the loop adds to its own back-offs as jitter. A
// wall time ending in .370 s turns a 2000 ms back-off into 2370 ms.
std::int64_t sub_ms(const Clock& c) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(c.wall().time_since_epoch()).count() % 1000;
}

TEST(Checkin, SleepsTheServersCadenceHeldToOneSecondUpToAnHour) {
  // Both ends of the range are tried from inside and outside: 0 is raised to 1 s and 3601 lowered
  // to 3600 s. The empty case leaves the response's field as constructed and expects 60 s.
  const std::pair<std::optional<std::uint64_t>, Millis> cases[] = {
      {0, 1s}, {1, 1s}, {59, 59s}, {3600, 3600s}, {3601, 3600s}, {std::nullopt, 60s}};
  for (const auto& c : cases) {
    run_main([&c]() -> asio::awaitable<void> {
      Rig rig;
      server::CheckinResponse r;
      if (c.first) r.next_checkin_s = *c.first;
      rig.server->checkins.push_back(r);
      EXPECT_EQ(co_await rig.loop->once(), c.second);
    });
  }
}

TEST(Checkin, FailuresBackOffAndServerDelaysAreClamped) {
  run_main([]() -> asio::awaitable<void> {
    Rig rig;
    qn::testing::LogCapture capture("warn");
    const auto transport = server::ApiError::transport("couldn't connect to server");
    struct Step {
      Result<server::CheckinResponse, server::ApiError> answer;
      std::int64_t expect_ms;  // -1: back-off of that attempt
      // True for back-offs the loop works out itself, which carry the jitter; a delay named by the
      // server is expected to the millisecond.
      bool with_sub = true;
    };
    // Back-off doubles with each failure in a row: 2, 4, 8, 16, 32 s, then 60 s where doubling
    // would give 64. Jitter is added after that cap, so a wait can slightly exceed 60 s.
    std::vector<Step> steps = {
        {transport, 2000}, {transport, 4000}, {transport, 8000}, {transport, 16000}, {transport, 32000},
        {transport, 60000}, {transport, 60000},
        {status_error(503, "busy", 0s), 1000, false},             // 0 would hammer: 1 s
        {status_error(503, "busy", 7s), 7000, false},
        {status_error(429, "slow", 86400s * 365), 3600000, false},  // a year would stall: 1 h
        {server::CheckinResponse{std::nullopt, 5}, 5000, false},
        {transport, 2000},  // the success reset the count
    };
    for (auto& s : steps) rig.server->checkins.push_back(s.answer);
    for (std::size_t i = 0; i < steps.size(); ++i) {
      rig.clock->advance(std::chrono::milliseconds(137 * (i + 1)));  // a different sub-second part each time
      // Read after the advance and before the pass. The fake server answers without moving the
      // clock, so the loop sees the same sub-second part.
      const auto sub = steps[i].with_sub ? sub_ms(*rig.clock) : 0;
      auto delay = co_await rig.loop->once();
      EXPECT_EQ(delay.count(), steps[i].expect_ms + sub) << "step " << i;
    }
    EXPECT_NE(capture.text().find("checkin: couldn't connect to server"), std::string::npos);
    EXPECT_NE(capture.text().find("checkin: HTTP 503: busy"), std::string::npos);
  });
}

TEST(Checkin, A401IsLoggedEachTimeAndNeverLeadsToANewEnrollment) {
  run_main([]() -> asio::awaitable<void> {
    Rig rig;
    qn::testing::LogCapture capture("error");
    for (int i = 0; i < 3; ++i) rig.server->checkins.push_back(status_error(401, "no"));
    // Overwritten by each pass, so the check below sees only the third delay.
    Millis last{};
    for (int i = 0; i < 3; ++i) last = co_await rig.loop->once();
    std::size_t count = 0;
    for (const auto& line : capture.lines()) {
      count += line.find("checkin rejected: the runner token is not valid (re-enroll by removing state.json)") != std::string::npos;
    }
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(rig.server->enroll_calls, 0u);
    EXPECT_EQ(last.count(), 8000 + sub_ms(*rig.clock)) << "the third failure in a row: 2^3 s and the jitter";
    // Enrolling would record its token here as well, so this covers every call the server
    // received.
    for (const auto& t : rig.server->tokens) EXPECT_EQ(t, "qnr_tok");
  });
}

TEST(Health, TheFirstRuleThatHoldsDecides) {
  struct Case {
    std::string what;
    EngineNeeds needs;
    bool browser_ok;
    std::optional<std::string> browser_message;
    bool desktop_ok;
    std::optional<std::string> desktop_message;
    std::uint64_t dropped;
    HealthStatus expect;
  };
  // The first need is the browser, the second the desktop. With neither set the browser still
  // counts, as the second row shows; only a need for the desktop alone excuses a missing one. An
  // unavailable desktop is ignored unless needed, and dropped results matter only when nothing has
  // failed.
  const Case cases[] = {
      {"all well", {true, false}, true, {}, false, {}, 0, {"healthy", {}}},
      {"nothing applied, no chromium", {false, false}, false, "chromium not found", true, {}, 0,
       {"failed", "chromium not found"}},
      {"no chromium, no message", {true, false}, false, {}, true, {}, 0, {"failed", "chromium not available"}},
      {"desktop only: a missing browser does not count", {false, true}, false, {}, true, {}, 0, {"healthy", {}}},
      {"desktop logged off", {false, true}, true, {}, false, "kiosk is not logged on", 0,
       {"failed", "desktop: kiosk is not logged on"}},
      {"desktop unavailable without message", {false, true}, true, {}, false, {}, 0, {"failed", "desktop: not available"}},
      {"dropped", {true, false}, true, {}, false, {}, 3, {"degraded", "3 results dropped while the server was unreachable"}},
      {"failed wins over degraded", {true, false}, false, {}, false, {}, 3, {"failed", "chromium not available"}},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.state->set_needs(c.needs);
    rig.engine->browser.available = c.browser_ok;
    rig.engine->browser.message = c.browser_message;
    rig.engine->desktop.available = c.desktop_ok;
    rig.engine->desktop.message = c.desktop_message;
    EXPECT_EQ(health(*rig.state, c.dropped), c.expect) << c.what;
  }
}

TEST(Checkin, DroppedResultsAreReportedAndForgottenOnceHeard) {
  run_main([]() -> asio::awaitable<void> {
    TempDir dir;
    auto clock = std::make_shared<ManualClock>();
    auto engine = std::make_shared<FakeEngine>(clock);
    auto server = std::make_shared<ScriptedServer>();
    // The queue limit goes in through the constructor of the state, so this test builds its parts
    // by hand instead of using Rig. With room for one report, four pushes leave one queued and
    // three dropped.
    QueueLimits one;
    one.max_reports = 1;
    auto state = std::make_shared<ServiceState>("i", clock, 1, nullptr, engine, one);
    for (int i = 0; i < 4; ++i) state->queue.push(testing::make_report(clock->wall()), clock->wall());  // 3 dropped
    CheckinLoop loop(server, "qnr_tok", state, dir.path(), 2);
    // Only the first check-in is scripted to fail; later ones fall through to the default answer
    // and succeed.
    server->checkins.push_back(server::ApiError::transport("down"));
    (void)co_await loop.once();
    EXPECT_EQ(server->checkin_requests.back().health, "degraded");
    EXPECT_EQ(server->checkin_requests.back().message, "3 results dropped while the server was unreachable");
    EXPECT_EQ(server->checkin_requests.back().results_dropped, 3u);
    EXPECT_EQ(state->queue.dropped(), 3u) << "a failed check-in keeps the count";
    (void)co_await loop.once();
    // The request is made before its answer is known, so it still carries the 3; the successful
    // answer then clears the count, and the next request is healthy.
    EXPECT_EQ(server->checkin_requests.back().results_dropped, 3u);
    EXPECT_EQ(state->queue.dropped(), 0u);
    // The plain ASSERT macros of GoogleTest use a bare return, which a coroutine does not allow.
    // The check must stop the test here, because the next line dereferences the optional.
    CO_ASSERT_TRUE(server->checkin_requests.back().explore.has_value());
    EXPECT_EQ(server->checkin_requests.back().explore->sessions, 2u);
    (void)co_await loop.once();
    EXPECT_EQ(server->checkin_requests.back().health, "healthy");
    EXPECT_FALSE(server->checkin_requests.back().message);
  });
}

TEST(Checkin, TheDesiredArtifactDecidesWhatIsPulledAppliedAndStored) {
  run_main([]() -> asio::awaitable<void> {
    Rig rig;
    qn::testing::LogCapture capture("info");
    server::HelperConfig config;
    config.revision = 3;
    // The reference names a version, yet the value is delivered under plain "db"; the journey must
    // still be applied.
    config.journeys.push_back(journey("web", {{"pw", "db@v2"}}));
    config.secrets = {{"db", "s3cret-value"}};
    rig.server->config = config;
    const auto applied_file = server::state::applied_path(rig.dir.path());

    // Nothing desired, nothing applied: nothing.
    rig.server->checkins.push_back(server::CheckinResponse{std::nullopt, 60});
    (void)co_await rig.loop->once();
    EXPECT_EQ(rig.server->config_calls, 0u);
    EXPECT_FALSE(rig.last().applied_artifact);

    // Desired: pulled, applied, stored without its secret values.
    rig.server->checkin_default = server::CheckinResponse{"art-1", 60};
    (void)co_await rig.loop->once();
    EXPECT_EQ(rig.server->config_calls, 1u);
    EXPECT_TRUE(rig.state->journey("web"));
    std::ifstream in(applied_file);
    std::string stored((std::istreambuf_iterator<char>(in)), {});
    // Finding the artifact first proves the file was written and read, so the missing secret below
    // is not just an empty string.
    EXPECT_NE(stored.find("art-1"), std::string::npos);
    EXPECT_EQ(stored.find("s3cret-value"), std::string::npos) << "secret values never reach config.json";
    EXPECT_EQ(capture.text().find("s3cret-value"), std::string::npos) << "nor the log";

    // The same artifact: nothing pulled.
    (void)co_await rig.loop->once();
    EXPECT_EQ(rig.server->config_calls, 1u);
    // The artifact applied in the previous pass but one is reported now, since each request tells
    // what ran when it was made.
    EXPECT_EQ(rig.last().applied_artifact, "art-1");

    // A 403 keeps what runs; a failed pull too.
    rig.server->checkin_default = server::CheckinResponse{"art-2", 60};
    // A successful result holding no configuration stands for the 403; the entry after it is a
    // real error. Both must leave art-1 in place.
    rig.server->configs.push_back(std::optional<server::HelperConfig>{});
    rig.server->configs.push_back(status_error(500, "oops"));
    (void)co_await rig.loop->once();
    (void)co_await rig.loop->once();
    // One earlier pull plus two: art-2 was never applied, so it still differs from what runs and
    // each check-in tries again.
    EXPECT_EQ(rig.server->config_calls, 3u);
    EXPECT_TRUE(rig.state->journey("web"));
    EXPECT_NE(capture.text().find("config not served: pending approval or quarantined"), std::string::npos);
    EXPECT_NE(capture.text().find("pulling the config: HTTP 500: oops"), std::string::npos);

    // No artifact any more: everything stops, config.json goes.
    rig.server->checkin_default = server::CheckinResponse{std::nullopt, 60};
    (void)co_await rig.loop->once();
    EXPECT_EQ(rig.last().applied_artifact, "art-1") << "what still ran when the check-in was made";
    EXPECT_FALSE(rig.state->journey("web"));
    // With the file gone, a restart has nothing to resume.
    EXPECT_FALSE(std::filesystem::exists(applied_file));
    EXPECT_NE(capture.text().find("no journeys for this runner"), std::string::npos);
    (void)co_await rig.loop->once();
    EXPECT_FALSE(rig.last().applied_artifact);
  });
}

TEST(Checkin, AConfigLackingASecretIsPulledAgainAtEveryCheckinAndAResumeWaitsForValues) {
  run_main([]() -> asio::awaitable<void> {
    Rig rig;
    qn::testing::LogCapture capture("warn");
    server::HelperConfig config;
    // Refers to "db", for which the configuration carries no value; "plain" needs none and must
    // run regardless.
    config.journeys.push_back(journey("needs", {{"pw", "db"}}));
    config.journeys.push_back(journey("plain"));
    rig.server->config = config;  // delivers no value
    rig.server->checkin_default = server::CheckinResponse{"art", 60};
    (void)co_await rig.loop->once();
    (void)co_await rig.loop->once();
    EXPECT_EQ(rig.server->config_calls, 2u) << "pulled again: a secret is missing";
    EXPECT_NE(capture.text().find("the config names secrets this runner did not receive; those journeys report errors"),
              std::string::npos);
    EXPECT_TRUE(rig.state->journey("plain"));
    EXPECT_FALSE(rig.state->journey("needs"));
    EXPECT_EQ(rig.state->queue.size(), 2u) << "each pull that withholds the secret reports the journey";

    // A new start resumes config.json (no values): only "plain" runs until a
    // check-in pulls the configuration again, even for the same artifact.
    // Until a pull has answered, "needs" is neither run nor reported.
    for (const bool withheld : {false, true}) {
      const char* what = withheld ? "the pull withholds the secret" : "the pull delivers the secret";
      qn::testing::LogCapture errors("error");
      Rig again;
      // Plays a restart: only the stored file carries over, while state, queue, server and clock
      // are new.
      std::filesystem::copy(server::state::applied_path(rig.dir.path()), server::state::applied_path(again.dir.path()));
      // Rig built its loop before the file was copied, so a new one is made with the file in
      // place.
      again.loop = std::make_unique<CheckinLoop>(again.server, "qnr_tok", again.state, again.dir.path(), 0);
      co_await again.loop->resume();
      EXPECT_TRUE(again.state->journey("plain")) << what;
      EXPECT_FALSE(again.state->journey("needs")) << what;
      EXPECT_EQ(again.state->queue.size(), 0u) << what;
      // A pull that does not answer changes nothing.
      again.server->configs.push_back(server::ApiError::transport("couldn't connect to server"));
      again.server->checkin_default = server::CheckinResponse{"art", 60};
      (void)co_await again.loop->once();
      // resume() took the artifact name from the file. Desired and applied are therefore equal,
      // and the pull happens only because a secret value is missing.
      EXPECT_EQ(again.last().applied_artifact, "art") << what << ": the resumed artifact is reported";
      EXPECT_TRUE(again.state->journey("plain")) << what;
      EXPECT_FALSE(again.state->journey("needs")) << what;
      EXPECT_EQ(again.state->queue.size(), 0u) << what;
      EXPECT_EQ(errors.text().find("invalid journey in config"), std::string::npos) << errors.text();
      server::HelperConfig pulled = config;
      if (!withheld) pulled.secrets = {{"db", "v"}};
      again.server->config = pulled;
      (void)co_await again.loop->once();
      // One failed pull and one answered.
      EXPECT_EQ(again.server->config_calls, 2u);
      EXPECT_TRUE(again.state->journey("plain")) << what;
      EXPECT_EQ(static_cast<bool>(again.state->journey("needs")), !withheld) << what;
      // The limits are far wider than the single report expected, so the batch shows all that was
      // queued.
      auto reports = again.state->queue.take_batch(100, ~0ull, MonoTime::max());
      CO_ASSERT_EQ(reports.size(), withheld ? 1u : 0u);
      if (withheld) {
        EXPECT_EQ(reports[0].message,
                  "invalid journey in config: secret db was not delivered to this runner (its grant must select this host)");
      }
      (void)co_await again.loop->once();
      // A complete configuration ends the repeated pulls at 2; with the secret still withheld, the
      // same artifact is pulled a third time.
      EXPECT_EQ(again.server->config_calls, withheld ? 3u : 2u) << what;
    }
  });
}

TEST(Checkin, TheDesktopUsersWorkerIsKeptStarted) {
  struct Case {
    bool user_session;
    bool available;
    bool starts;
  };
  // A start is expected only when the mode is a user session and the desktop is available; either
  // one missing means no attempt.
  for (const auto c : {Case{true, true, true}, Case{true, false, false}, Case{false, true, false}}) {
    run_main([c]() -> asio::awaitable<void> {
      Rig rig;
      qn::testing::LogCapture capture("warn");
      rig.engine->user_session = c.user_session;
      rig.engine->desktop.enabled = c.user_session;
      rig.engine->desktop.available = c.available;
      // The start is made to fail so that an attempt also leaves a warning, which the log check
      // below relies on.
      rig.engine->desktop_start = make_error("worker did not greet");
      (void)co_await rig.loop->once();
      EXPECT_EQ(rig.engine->desktop_starts.load(), c.starts ? 1 : 0);
      EXPECT_EQ(capture.text().find("desktop worker: worker did not greet") != std::string::npos, c.starts);
    });
  }
}

// The reason a worker gives may be a line its user wrote on its error
// stream, of any length: the log line carries its start.
TEST(Checkin, AWorkersLongReasonIsLoggedCut) {
  run_main([]() -> asio::awaitable<void> {
    Rig rig;
    qn::testing::LogCapture capture("warn");
    rig.engine->user_session = true;
    rig.engine->desktop.enabled = true;
    rig.engine->desktop.available = true;
    rig.engine->desktop_start = make_error("gtk says " + std::string(64 * 1024, 'w'));
    (void)co_await rig.loop->once();
    const auto lines = capture.lines();
    EXPECT_EQ(lines.size(), 1u) << capture.text().substr(0, 2048);
    // Stops before lines[0] is read from an empty vector; the check above has already printed the
    // log, cut to stay readable.
    CO_ASSERT_EQ(lines.size(), 1u);
    // The message is cut at 512 bytes, counted from "desktop worker: " (16) through "gtk says "
    // (9). That leaves 512 - 25 = 487 of the w's, and the ellipsis comes on top. The leading space
    // belongs to the log line's prefix and is not counted.
    EXPECT_TRUE(lines[0].ends_with(" desktop worker: gtk says " + std::string(512 - 25, 'w') + "\u2026"))
        << lines[0].substr(0, 2048);
  });
}

}  // namespace
}  // namespace qn::service
