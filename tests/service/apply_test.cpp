/*
 * Checks how a helper configuration becomes scheduled journeys: each journey is converted to a
 * plan and an interval, gets a task, or ends in an error report. The conversion tests call
 * to_journey alone. The others give a Rig's tasks and state to apply_config and then read the
 * state, the task counts and the report queue. Time is a ManualClock that moves when a test
 * advances it, so a test first waits with eventually until the task in question sleeps on the
 * clock; advancing earlier would miss it.
 */
#include "service/apply.hpp"
#include "service/schedule.hpp"

#include "core/async/task.hpp"
#include "core/log.hpp"
#include "fake_engine.hpp"
#include "support.hpp"
#include "support/log_capture.hpp"

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <algorithm>

namespace qn::service {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;
using testing::eventually;
using testing::FakeEngine;
using testing::run_main;
namespace asio = boost::asio;
using server::Json;

// Builds a journey that converts as it stands, provided its secrets are held, so each test changes
// just the part it is about. The secrets map goes from the journey's own name for a value to the
// reference it is delivered under, as in {"pw", "db@v7"}.
server::HelperJourney browser_journey(std::string name, server::NameMap secrets = {}) {
  server::HelperJourney j;
  j.name = std::move(name);
  j.interval = "60s";
  j.timeout = "30s";
  j.browser = Json::parse(R"({"startUrl":"http://127.0.0.1:1/","allowHosts":["127.0.0.1"]})");
  j.secrets = std::move(secrets);
  j.script = "app.step('a')";
  j.script_hash = "abc";
  return j;
}

TEST(SecretName, IsTheTextBeforeTheLastVersionMark) {
  // The cut is at the last "@v", so "a@vb@v2" keeps "a@vb". What follows the mark need not be a
  // number ("name@version" gives "name"), the v must be lower case, and a reference that starts
  // with the mark leaves an empty name.
  const std::pair<std::string, std::string> cases[] = {
      {"db-password@v3", "db-password"}, {"db-password", "db-password"}, {"a@vb@v2", "a@vb"},
      {"@v1", ""},                       {"name@version", "name"},        {"x@V2", "x@V2"},
  };
  for (const auto& [ref, name] : cases) EXPECT_EQ(secret_name(ref), name) << ref;
}

TEST(ToJourney, ConvertsOrSaysWhy) {
  struct Case {
    std::string what;
    std::function<void(server::HelperJourney&)> change;
    std::string error;  // empty: converts
  };
  const SecretValues held{{"db", "hunter2"}, {"api", "k"}};
  // A browser value that is JSON null counts as absent, while one of another wrong type is a fault
  // of its own with the "browser: " prefix. One undelivered secret is enough to refuse a journey,
  // and the message gives the name from the reference, "gone", not the journey's own name "tok".
  const Case cases[] = {
      {"plain", [](auto&) {}, ""},
      {"bad interval and timeout", [](auto& j) { j.interval = "soon"; j.timeout = "later"; }, "invalid duration"},
      {"bad timeout", [](auto& j) { j.timeout = "5 parsecs"; }, "unknown unit"},
      {"neither", [](auto& j) { j.browser.reset(); }, "a journey has either browser or desktop"},
      {"both", [](auto& j) { j.desktop = Json::parse(R"({"app":"Notepad"})"); }, "a journey has either browser or desktop"},
      {"null browser", [](auto& j) { j.browser = Json(nullptr); }, "a journey has either browser or desktop"},
      {"browser not a record", [](auto& j) { j.browser = Json(5); }, "browser: "},
      {"desktop not a record", [](auto& j) { j.browser.reset(); j.desktop = Json("x"); }, "desktop: "},
      {"desktop", [](auto& j) { j.browser.reset(); j.desktop = Json::parse(R"({"app":"Notepad"})"); }, ""},
      {"secret delivered by name and version", [](auto& j) { j.secrets = {{"pw", "db@v7"}}; }, ""},
      {"secret not delivered", [](auto& j) { j.secrets = {{"pw", "db@v7"}, {"tok", "gone"}}; },
       "secret gone was not delivered to this runner (its grant must select this host)"},
  };
  for (const auto& c : cases) {
    auto j = browser_journey("j");
    c.change(j);
    // The secrets are passed by pointer because a null pointer has its own meaning, a trial run,
    // which differs from holding no secrets.
    auto r = to_journey(j, 9, &held);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.what << ": " << (r ? "" : r.error().message);
    } else {
      EXPECT_FALSE(r) << c.what;
      if (!r) {
        // Compares a part of the message, since several cases give just its prefix or its central
        // words.
        EXPECT_NE(r.error().message.find(c.error), std::string::npos) << c.what << ": " << r.error().message;
      }
      if (!r) {
        // Error messages end up in reports and logs, so no held secret value may appear in them,
        // whichever case failed.
        EXPECT_EQ(r.error().message.find("hunter2"), std::string::npos);
      }
    }
  }
  // What a plan carries.
  auto j = browser_journey("checkout", {{"pw", "db@v7"}});
  j.evidence = false;
  j.browser = Json::parse(R"({"startUrl":"http://127.0.0.1:1/","allowHosts":["a"],"viewport":{"width":800,"height":600}})");
  auto r = to_journey(j, 9, &held);
  ASSERT_TRUE(r);
  const auto& [plan, interval] = *r;
  EXPECT_EQ(plan.name, "checkout");
  EXPECT_EQ(plan.revision, 9);
  EXPECT_EQ(plan.script_hash, "abc");
  EXPECT_EQ(plan.timeout, Duration::from_secs(30));
  EXPECT_FALSE(plan.evidence);
  // The plan stores the value under the journey's own name: "pw" refers to "db@v7", which is
  // looked up as "db" and gives "hunter2". The held "api" is not carried, as the journey does not
  // ask for it.
  EXPECT_EQ(plan.secrets.values, (SecretValues{{"pw", "hunter2"}}));
  ASSERT_TRUE(plan.target.browser());
  EXPECT_EQ(plan.target.browser()->viewport, (spec::Viewport{800, 600}));
  EXPECT_EQ(interval, Duration::from_secs(60));
  // A trial run (no values): every secret withheld.
  auto trial = to_journey(browser_journey("t", {{"pw", "db"}, {"x", "nope"}}), 1, nullptr);
  // With no values to look up, even the reference "nope" is no error. The names go into `withheld`
  // so that the plan still knows which secrets it lacks.
  ASSERT_TRUE(trial);
  EXPECT_TRUE(trial->first.secrets.values.empty());
  EXPECT_EQ(trial->first.secrets.withheld, (std::set<std::string>{"pw", "x"}));
}

TEST(ToJourney, ScheduleIntervalIsAtLeastOneSecond) {
  // One second is a lower bound and not a rounding step: 0 and 500ms are raised to it, while
  // 1500ms stays as it is.
  const std::pair<std::string, Duration> cases[] = {
      {"0", Duration::from_secs(1)}, {"500ms", Duration::from_secs(1)}, {"1s", Duration::from_secs(1)},
      {"1500ms", Duration::from_millis(1500)}, {"2m", Duration::from_secs(120)}};
  for (const auto& [text, expect] : cases) {
    auto j = browser_journey("j");
    j.interval = text;
    auto r = to_journey(j, 1, nullptr);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(r->second, expect) << text;
  }
}

TEST(ToJourney, APageLargerThanTheAgentOpensIsRefused) {
  // Two limits apply: 4096 pixels per side and 4194304 in total. 4096x1024 and 2048x2048 hit the
  // total exactly and pass. 3840x2160 is 8294400 pixels, too many although both sides fit.
  // 8000x8000 breaks both limits and is refused for its width, so the sides are checked before the
  // area.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"width":4096,"height":1024})", ""},
      {R"({"width":2048,"height":2048})", ""},
      {R"({"width":8000,"height":8000})", "browser: viewport width 8000 is larger than 4096 pixels"},
      {R"({"width":100,"height":4097})", "browser: viewport height 4097 is larger than 4096 pixels"},
      {R"({"width":3840,"height":2160})", "browser: viewport 3840x2160 has more than 4194304 pixels"},
  };
  for (const auto& [viewport, refusal] : cases) {
    auto j = browser_journey("j");
    (*j.browser)["viewport"] = Json::parse(viewport);
    auto r = to_journey(j, 1, nullptr);
    if (refusal.empty()) {
      ASSERT_TRUE(r) << viewport << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r) << viewport;
      EXPECT_EQ(r.error().message, refusal) << viewport;
    }
  }
}

TEST(MissingSecrets, AnyReferenceNotDeliveredCounts) {
  server::HelperConfig c;
  // The reference "db@v2" is satisfied by a delivered "db", because the version is cut off before
  // the lookup.
  c.journeys.push_back(browser_journey("a", {{"pw", "db@v2"}}));
  EXPECT_TRUE(missing_secrets(c));
  c.secrets = {{"db", "v"}};
  EXPECT_FALSE(missing_secrets(c));
  // The journey's own name for the secret plays no part in the lookup; only the reference "DB"
  // does, and "db" does not satisfy it. One such journey makes the whole configuration count as
  // missing secrets.
  c.journeys.push_back(browser_journey("b", {{"own-name-db", "DB"}}));
  EXPECT_TRUE(missing_secrets(c)) << "case matters";
  c.journeys.clear();
  EXPECT_FALSE(missing_secrets(c));
}

// Engine and state share one clock, so a run's duration and the schedules advance together.
// Members are initialised in order of declaration, so the clock must come before the two that use
// it. Destruction goes the other way, and the tasks go before the state they work on.
struct Rig {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>(clock);
  std::shared_ptr<ServiceState> state = std::make_shared<ServiceState>("i", clock, 2, nullptr, engine);
  ScheduleTasks tasks;
  // Looks at the queue without emptying it, so repeated calls see the same reports until they are
  // removed by id. The limits are set high enough that they do not cut the batch short.
  std::vector<run::RunReport> queued() const { return state->queue.take_batch(1000, ~0ull, MonoTime::max()); }
  void queue_cleared() {
    for (const auto& r : queued()) state->queue.remove(r.run_id);
  }
};

TEST(ApplyConfig, ConvertsSchedulesAndReportsWhatItCannotRun) {
  run_main([]() -> asio::awaitable<void> {
    Rig rig;
    // Captures the log from "error" upwards, so the text found at the end was logged as an error
    // and not just queued as a report.
    qn::testing::LogCapture capture("error");
    server::HelperConfig c;
    c.revision = 4;
    c.journeys.push_back(browser_journey("web"));
    auto desk = browser_journey("desk");
    desk.browser.reset();
    desk.desktop = Json::parse(R"({"app":"Notepad"})");
    c.journeys.push_back(desk);
    auto broken = browser_journey("both");
    broken.desktop = Json::parse(R"({"app":"Notepad"})");
    c.journeys.push_back(broken);
    c.journeys.push_back(browser_journey("needs-secret", {{"pw", "db"}}));
    // A bad journey does not stop the rest: the two that convert are scheduled, and the two that
    // do not are reported.
    co_await apply_config(rig.tasks, rig.state, c, ConfigSource::pulled);
    EXPECT_EQ(rig.tasks.size(), 2u);
    // Of the configuration's journeys, the two that can run.
    EXPECT_TRUE(rig.state->journey("web"));
    EXPECT_TRUE(rig.state->journey("desk"));
    EXPECT_FALSE(rig.state->journey("both"));
    EXPECT_FALSE(rig.state->journey("needs-secret"));
    EXPECT_TRUE(rig.state->needs().browser);
    EXPECT_TRUE(rig.state->needs().desktop) << "the refused journey with a desktop value counts too";
    auto reports = rig.queued();
    // Stops here on a wrong count, since the indexing below would read past the end. The reports
    // come in the order of the journeys in the configuration.
    CO_ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].journey, "both");
    EXPECT_EQ(reports[0].message, "invalid journey in config: a journey has either browser or desktop");
    EXPECT_EQ(reports[0].result, run::RunResult::error);
    EXPECT_EQ(reports[0].revision, 4);
    EXPECT_EQ(reports[0].script_hash, "abc");
    // The journey never ran, so duration and steps are empty, but revision and script hash are
    // still filled in to tie the error to its configuration.
    EXPECT_EQ(reports[0].duration_ms, 0u);
    EXPECT_TRUE(reports[0].steps.empty());
    EXPECT_EQ(reports[1].message,
              "invalid journey in config: secret db was not delivered to this runner (its grant must select this host)");
    EXPECT_NE(capture.text().find("invalid journey in config"), std::string::npos);
    // An empty configuration ends everything.
    const server::HelperConfig nothing;
    // Applying replaces what is running and does not add to it, so an empty configuration has to
    // end the tasks and clear both the journeys and the needs.
    co_await apply_config(rig.tasks, rig.state, nothing, ConfigSource::pulled);
    EXPECT_EQ(rig.tasks.size(), 0u);
    for (const char* name : {"web", "desk", "both", "needs-secret"}) EXPECT_FALSE(rig.state->journey(name)) << name;
    EXPECT_FALSE(rig.state->needs().browser);
    EXPECT_FALSE(rig.state->needs().desktop);
  });
}

TEST(ApplyConfig, APulledConfigsSecretsReplaceTheHeldOnesEntirely) {
  struct Case {
    std::string what;
    SecretValues held;
    server::NameMap delivered;
    ConfigSource source;
    bool journey_names_secret;
    SecretValues expect;
  };
  // The source decides what an empty delivery means: from a pull it revokes what is held, from a
  // resume it says nothing about it. New values replace the whole map, so "old" disappears
  // although nothing names it.
  const Case cases[] = {
      {"new values replace all", {{"old", "1"}, {"db", "0"}}, {{"db", "2"}}, ConfigSource::pulled, true, {{"db", "2"}}},
      // A pulled configuration that delivers none revokes them, also when a
      // journey still names one (that journey then reports an error).
      {"none delivered, journey names one", {{"db", "revoked"}}, {}, ConfigSource::pulled, true, {}},
      {"none delivered, none named", {{"db", "x"}}, {}, ConfigSource::pulled, false, {}},
      // config.json never stores values: a resumed configuration keeps what is held.
      {"resumed", {{"db", "kept"}}, {}, ConfigSource::resumed, true, {{"db", "kept"}}},
  };
  for (const auto& c : cases) {
    run_main([&c]() -> asio::awaitable<void> {
      Rig rig;
      // Puts values in place as an earlier pull would have left them, before the configuration
      // under test arrives.
      rig.state->set_secrets(c.held);
      server::HelperConfig config;
      config.secrets = c.delivered;
      config.journeys.push_back(c.journey_names_secret ? browser_journey("j", {{"pw", "db"}}) : browser_journey("j"));
      co_await apply_config(rig.tasks, rig.state, config, c.source);
      EXPECT_EQ(rig.state->secrets(), c.expect) << c.what;
      auto applied = rig.state->journey("j");
      // A journey that names "db" can run only if that secret is held after applying; one that
      // names none runs in either case.
      const bool runnable = !c.journey_names_secret || c.expect.contains("db");
      EXPECT_EQ(applied.has_value(), runnable) << c.what;
      if (applied && c.journey_names_secret) {
        // The plan must be built from the secrets after their replacement: in the first case it
        // carries "2", not the "0" held before.
        EXPECT_EQ(applied->plan.secrets.values.at("pw"), c.expect.at("db"));
      }
    });
  }
}

TEST(ApplyConfig, TwoJourneysOfOneNameBothRunAndTheLaterIsKept) {
  run_main([]() -> asio::awaitable<void> {
    Rig rig;
    server::HelperConfig c;
    c.journeys.push_back(browser_journey("same"));
    auto later = browser_journey("same");
    later.script_hash = "later";
    c.journeys.push_back(later);
    co_await apply_config(rig.tasks, rig.state, c, ConfigSource::pulled);
    // Tasks are kept per entry while the state looks journeys up by name. Both schedules therefore
    // run, but a lookup of "same" finds the later one.
    EXPECT_EQ(rig.tasks.size(), 2u);
    EXPECT_EQ(rig.state->journey("same")->plan.script_hash, "later");
  });
}

TEST(ApplyConfig, ARunUnderWayFinishesWithItsOldPlan) {
  run_main([]() -> asio::awaitable<void> {
    Rig rig;
    // Makes each fake run last 30 s of the manual clock, which leaves a window in which to apply
    // the second configuration.
    rig.engine->run_time_ns = std::chrono::nanoseconds(30s).count();
    server::HelperConfig c;
    c.revision = 1;
    c.journeys.push_back(browser_journey("j"));
    co_await apply_config(rig.tasks, rig.state, c, ConfigSource::pulled);
    // The task must be asleep on the clock before the clock moves, otherwise there is no due time
    // to advance to.
    EXPECT_TRUE(co_await eventually([&] { return rig.clock->sleepers() == 1; }));
    rig.clock->advance_to_next();
    // The run is under way once it sleeps its 30 s on the clock.
    EXPECT_TRUE(co_await eventually([&] {
      auto pending = rig.clock->pending();
      // An active engine alone is not enough: the 30 s sleep must be registered too, or the
      // advance below could happen before it and the run would not end.
      return rig.engine->active == 1 && std::find(pending.begin(), pending.end(), 30s) != pending.end();
    }));
    c.revision = 2;
    // The clock stands still during this call, so applying cannot wait for the run under way to
    // finish; it has to leave the run to complete by itself.
    co_await apply_config(rig.tasks, rig.state, c, ConfigSource::pulled);
    rig.clock->advance(30s);
    EXPECT_TRUE(co_await eventually([&] { return rig.queued().size() == 1; }));
    EXPECT_EQ(rig.queued()[0].revision, 1) << "the report carries its own configuration's revision";
    // The report above belongs to revision 1 while the state already holds revision 2: the run
    // kept its own plan, and later ones use the new plan.
    EXPECT_EQ(rig.state->journey("j")->plan.revision, 2);
  });
}

// A configuration as a new start resumes it from config.json: its journey
// "w" names a secret that no pull has delivered since the start.
server::HelperConfig resumed_waiting() {
  server::HelperConfig c;
  c.revision = 1;
  // The configuration's own secrets stay empty, so "db" is named but not available until a test
  // adds it.
  c.journeys.push_back(browser_journey("w", {{"pw", "db"}}));
  return c;
}

// Moves the clock to the due time of the one task that sleeps on it, once it sleeps.
asio::awaitable<bool> pass_due_time(ManualClock& clock) {
  // Exactly one sleeper is required, because with several the clock could advance to another
  // task's time. If that state is not reached, the result is false and the clock has not moved.
  if (!co_await eventually([&] { return clock.sleepers() == 1; })) co_return false;
  clock.advance_to_next();
  co_return true;
}

// The first report of `name` its schedule makes, the schedule being the one sleeper.
asio::awaitable<std::optional<run::RunReport>> first_scheduled_report(Rig& rig, const std::string& name) {
  if (!co_await pass_due_time(*rig.clock)) co_return std::nullopt;
  std::optional<run::RunReport> found;
  // The run finishes some time after its due time, so the queue is polled. The outcome of the wait
  // can be ignored because `found` stays empty if no report came. An older report of the same name
  // would be found as well, so the queue must be cleared before asking for the next one.
  co_await eventually([&] {
    for (auto& r : rig.queued()) {
      if (r.journey == name) {
        found = r;
        return true;
      }
    }
    return false;
  });
  co_return found;
}

// allowHosts entries that cannot do what they seem to are logged once per
// journey as its configuration is applied, not at each of its runs.
TEST(ApplyConfig, AllowHostsEntriesThatCannotMatchAreLoggedOnceAsTheJourneyIsApplied) {
  run_main([]() -> asio::awaitable<void> {
    Rig rig;
    qn::testing::LogCapture capture("warn");
    server::HelperConfig c;
    c.revision = 1;
    auto hosts = browser_journey("hosts");
    hosts.browser = Json::parse(
        R"({"startUrl":"http://127.0.0.1:1/","allowHosts":["http://localhost:42167","127.0.0.1","localhost:42167"]})");
    c.journeys.push_back(hosts);
    co_await apply_config(rig.tasks, rig.state, c, ConfigSource::pulled);
    // Two runs of it.
    for (int i = 0; i < 2; ++i) {
      CO_ASSERT_TRUE(co_await pass_due_time(*rig.clock));
      CO_ASSERT_TRUE(co_await eventually([&] { return rig.queued().size() == 1; }));
      // Emptied after each run, so that a queue size of 1 means a new report in the next round
      // too.
      rig.queue_cleared();
    }
    // Read after both runs: a warning given at each run would have added lines beyond the two from
    // applying.
    const auto lines = capture.lines();
    EXPECT_EQ(lines.size(), 2u) << capture.text();
    CO_ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("allowHosts entry \"http://localhost:42167\" can never match a host: an entry is a host "
                            "name such as example.com or a pattern such as *.example.com, without a scheme, a port or "
                            "a path; write \"localhost\""),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("allowHosts entry \"localhost:42167\" matches localhost on every port: ports are not "
                            "matched; write \"localhost\""),
              std::string::npos)
        << lines[1];
    // The quoted texts spell the setting "allowHosts" with a capital H, so the lower-case "hosts"
    // has to come from the journey's name.
    for (const auto& line : lines) EXPECT_NE(line.find("hosts"), std::string::npos) << line;
  });
}

TEST(ApplyConfig, TheDueTimesAJourneyMissedWaitingForItsSecretsGoToItsFirstReport) {
  struct Case {
    std::string what;
    int passed;             // due times of "w" that pass while it waits
    bool pull_on_due_time;  // the pull comes at the instant of the last one, before its task has woken
    std::function<void(server::HelperConfig&)> change;  // to the pulled configuration, which delivers the secret
    std::optional<std::uint64_t> first;  // skipped_since_last of the first report of "w"; none: no report
    bool refused;                        // that report is the pull's error report
  };
  // The count belongs to the journey's name: it survives a changed interval, script and secret
  // list, and goes with a removed journey. A refusal does not lose it either, since the error
  // report carries the 3.
  const Case cases[] = {
      {"the pull delivers the secret", 3, false, [](auto&) {}, 3, false},
      {"the pull comes before any due time", 0, false, [](auto&) {}, 0, false},
      {"the pull comes at the instant of a due time", 3, true, [](auto&) {}, 3, false},
      {"the pull withholds the secret", 3, false, [](auto& c) { c.secrets.clear(); }, 3, true},
      {"the pull changes the journey",
       3,
       false,
       [](auto& c) {
         c.journeys[0].interval = "30s";
         c.journeys[0].secrets.clear();
         c.journeys[0].script_hash = "changed";
       },
       3,
       false},
      {"the pull removes the journey", 3, false, [](auto& c) { c.journeys.clear(); }, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    run_main([&c]() -> asio::awaitable<void> {
      Rig rig;
      co_await apply_config(rig.tasks, rig.state, resumed_waiting(), ConfigSource::resumed);
      EXPECT_FALSE(rig.state->journey("w")) << c.what;
      // The journey cannot run and is not in the state, but a waiting task sleeps to its due times
      // and counts them.
      EXPECT_EQ(rig.tasks.waiting(), 1u) << c.what;
      for (int i = 0; i < c.passed; ++i) CO_ASSERT_TRUE(co_await pass_due_time(*rig.clock));
      // Waits until the task has woken from the last due time and sleeps again, so that this time
      // is counted. The case of a pull at that very instant leaves out the wait: the task has not
      // woken yet, and the pull must still arrive at 3.
      if (!c.pull_on_due_time) CO_ASSERT_TRUE(co_await eventually([&] { return rig.clock->sleepers() == 1; }));
      // The count stays with the waiting task until a pull settles what becomes of the journey;
      // only then does it reach the state.
      EXPECT_EQ(rig.state->skipped("w"), 0u) << c.what << ": nothing is counted as skipped while it waits";
      EXPECT_TRUE(rig.queued().empty()) << c.what;
      auto pulled = resumed_waiting();
      pulled.revision = 2;
      pulled.secrets = {{"db", "v"}};
      c.change(pulled);
      co_await apply_config(rig.tasks, rig.state, pulled, ConfigSource::pulled);
      EXPECT_EQ(rig.tasks.waiting(), 0u) << c.what;
      if (!c.first) {
        EXPECT_TRUE(rig.queued().empty()) << c.what;
        EXPECT_EQ(rig.state->skipped("w"), 0u) << c.what << ": the count went with the journey";
        // The waiting task has to end as well; one left behind would go on sleeping on the clock.
        EXPECT_TRUE(co_await eventually([&] { return rig.clock->sleepers() == 0; })) << c.what << ": nothing counts on";
        // Back in a later configuration, it starts from nothing.
        auto back = resumed_waiting();
        back.revision = 3;
        back.secrets = {{"db", "v"}};
        co_await apply_config(rig.tasks, rig.state, back, ConfigSource::pulled);
        auto report = co_await first_scheduled_report(rig, "w");
        CO_ASSERT_TRUE(report.has_value());
        // The three due times from before the removal must not return with the name.
        EXPECT_EQ(report->skipped_since_last, 0u) << c.what;
        co_return;
      }
      if (c.refused) {
        auto reports = rig.queued();
        CO_ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].journey, "w");
        EXPECT_EQ(reports[0].message,
                  "invalid journey in config: secret db was not delivered to this runner (its grant must select this host)");
        // The error report is the first report of the journey after the wait, so it takes the
        // whole count and leaves 0 in the state.
        EXPECT_EQ(reports[0].skipped_since_last, *c.first) << c.what;
        EXPECT_EQ(rig.state->skipped("w"), 0u) << c.what << ": counted once, in the error report";
        EXPECT_TRUE(co_await eventually([&] { return rig.clock->sleepers() == 0; })) << c.what << ": nothing counts on";
        co_return;
      }
      EXPECT_TRUE(rig.state->journey("w")) << c.what;
      auto report = co_await first_scheduled_report(rig, "w");
      EXPECT_TRUE(report.has_value()) << c.what;
      CO_ASSERT_TRUE(report.has_value());
      EXPECT_EQ(report->result, run::RunResult::passed) << c.what;
      EXPECT_EQ(report->revision, 2) << c.what;
      EXPECT_EQ(report->skipped_since_last, *c.first) << c.what;
      EXPECT_EQ(rig.state->skipped("w"), 0u) << c.what << ": the report took the count";
      // The next report carries nothing more.
      rig.queue_cleared();
      // The queue was cleared above because the search would otherwise find the previous report
      // again, with its old count.
      auto next = co_await first_scheduled_report(rig, "w");
      CO_ASSERT_TRUE(next.has_value());
      EXPECT_EQ(next->skipped_since_last, 0u) << c.what;
    });
  }
}

TEST(ApplyConfig, AJourneyWaitingForItsSecretsCountsItsDueTimesAcrossAClockChangeAsItsScheduleWould) {
  // The schedule keeps a sleep under way and takes the new reading at its
  // next due time: the jump itself neither adds due times nor takes any away.
  for (const auto jump : {std::chrono::seconds(1h + 20s), -std::chrono::seconds(1h + 20s)}) {
    run_main([jump]() -> asio::awaitable<void> {
      Rig rig;
      // Computed from the journey's name, the Rig's instance "i" and the 60s interval, so that the
      // expected due times can be worked out independently of the task.
      const auto phase = phase_ms("w", "i", Duration::from_secs(60));
      co_await apply_config(rig.tasks, rig.state, resumed_waiting(), ConfigSource::resumed);
      CO_ASSERT_TRUE(co_await eventually([&] { return rig.clock->sleepers() == 1; }));
      const auto before = rig.clock->pending().at(0);
      // The jump is 3620 s, which is 20 s more than a multiple of the 60 s interval. A whole
      // number of minutes would leave the due times where they were, and the check below would
      // pass even if the new reading were ignored.
      rig.clock->set_wall(rig.clock->wall() + jump);
      EXPECT_EQ(rig.clock->pending().at(0), before) << "a sleep under way is not changed";
      for (int i = 0; i < 3; ++i) {
        CO_ASSERT_TRUE(co_await pass_due_time(*rig.clock));
        CO_ASSERT_TRUE(co_await eventually([&] { return rig.clock->sleepers() == 1; }));
        const auto now = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(rig.clock->wall().time_since_epoch()).count());
        // Pending sleeps are relative, so the expected one is the next due time minus the current
        // wall time. With due times 60 s apart, the first sleep after the forward jump is 40 s and
        // after the backward jump 20 s; the later ones are 60 s.
        EXPECT_EQ(rig.clock->pending().at(0), std::chrono::milliseconds(next_due_ms(now, phase, 60000) - now))
            << "the next due time of the new reading";
      }
      auto pulled = resumed_waiting();
      pulled.secrets = {{"db", "v"}};
      co_await apply_config(rig.tasks, rig.state, pulled, ConfigSource::pulled);
      // Three due times were passed, so the count is 3 for both directions of the jump. It is
      // still in the state because no report has taken it yet.
      EXPECT_EQ(rig.state->skipped("w"), 3u) << jump.count();
    });
  }
}

}  // namespace
}  // namespace qn::service
