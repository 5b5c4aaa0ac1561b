/*
 * These tests run settle_identity against a scripted server, a manual clock and a state folder of
 * their own, and check which identity it settles on and what it says on the way. The identity can
 * come from the state file, from two environment variables or from a fresh enrollment. Rig holds
 * the fakes and the configuration; a test changes them first, then calls Rig::settle(), which
 * moves the clock past each sleep and records its length. Two tests cover waits that never end by
 * themselves, so they spawn settle_identity directly, step the clock by hand and abort the task.
 */
#include "service/service.hpp"
#include "service/timing.hpp"

#include "core/async/task.hpp"
#include "core/log.hpp"
#include "core/mask.hpp"
#include "fake_engine.hpp"
#include "server/state.hpp"
#include "support.hpp"
#include "support/log_capture.hpp"

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <map>

namespace qn::service {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;
using testing::eventually;
using testing::FakeEngine;
using testing::run_main;
using testing::ScriptedServer;
using testing::status_error;
using testing::TempDir;
namespace asio = boost::asio;

const std::string kUrl = "http://127.0.0.1:9/";

// Default settings let settle_identity enroll: the state folder holds no state file, env is empty
// and an enrollment token is set. The members are built in the order written, so clock has to stay
// above engine, which is constructed from it.
struct Rig {
  TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>(clock);
  std::shared_ptr<ScriptedServer> server = std::make_shared<ScriptedServer>();
  std::map<std::string, std::string> env;
  ServiceConfig config;
  ServiceParts parts;
  Rig() {
    config.server_url = kUrl;
    config.enrollment_token = "qet_enroll";
    config.state_dir = dir.path();
    parts.clock = clock;
    parts.engines = engine;
    parts.server = server;
    // The lookup reads env at the time of the call, so a test may fill env after the Rig is built.
    // It captures this, so a Rig must not be copied or moved. A name that is missing gives
    // nullopt, while a name set to "" gives an empty string.
    parts.env = [this](std::string_view name) -> std::optional<std::string> {
      auto it = env.find(std::string(name));
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    parts.enroll_request = [](server::BrowserHealth b, server::DesktopHealth d) {
      return server::enroll_request_for_this_host(std::move(b), std::move(d));
    };
  }
  // Runs settle_identity to its end, moving the clock whenever it sleeps.
  asio::awaitable<server::State> settle() {
    // The result is held through a shared_ptr, so the spawned task has a valid place to write to
    // for as long as it runs.
    auto out = std::make_shared<std::optional<server::State>>();
    // What the coroutine needs comes in as parameters, which are copied into its frame. Captures
    // would stay in the lambda object, which may be gone when the coroutine resumes.
    auto body = [](Rig* rig, std::shared_ptr<std::optional<server::State>> out) -> asio::awaitable<void> {
      *out = co_await settle_identity(rig->config, rig->parts);
    };
    auto task = qn::async::spawn(co_await asio::this_coro::executor, body(this, out));
    // Manual time stands still unless someone moves it, so a sleeping settle_identity would never
    // wake without this loop. The short sleep on each pass gives the spawned task its turn to run.
    while (!task.done()) {
      if (clock->sleepers() > 0) {
        sleeps.push_back(*clock->advance_to_next());
      }
      co_await qn::async::sleep_for(1ms);
    }
    // value() throws if the task ended without storing an identity, so a failed run can't pass for
    // an empty one.
    co_return out->value();
  }
  // One entry for each clock step that settle() made, in order. The pacing tests compare these
  // with the delays they expect.
  std::vector<std::chrono::nanoseconds> sleeps;
};

// The Rig has an enrollment token as well, so the zero enroll calls show that the stored identity
// is preferred to a new enrollment.
TEST(Identity, AStoredEnrollmentForThisServerIsUsed) {
  run_main([]() -> asio::awaitable<void> {
    Rig rig;
    server::State stored{"HTTP://127.0.0.1:9", "inst-7", "qnr_stored"};  // written another way, the same server
    EXPECT_TRUE(server::state::save_state(rig.dir.path(), stored));
    auto id = co_await rig.settle();
    EXPECT_EQ(id.token, "qnr_stored");
    EXPECT_EQ(id.instance_id, "inst-7");
    EXPECT_EQ(rig.server->enroll_calls, 0u);
    // The tokens are masked in everything the agent writes from now on.
    EXPECT_EQ(mask_protected("Bearer qnr_stored"), "Bearer <secret:runner_token>");
    // The enrollment token is masked too, although this run never had to send it.
    EXPECT_EQ(mask_protected("qet_enroll"), "<secret:enrollment_token>");
  });
}

// The state file names another host and an enrollment token is at hand, so the stored identity is
// given up and replaced. The test checks the tokens sent, the warning, the new state file and the
// copy of the old one.
TEST(Identity, ATokenOfAnotherServerIsNeverSentHere) {
  run_main([]() -> asio::awaitable<void> {
    Rig rig;
    qn::testing::LogCapture capture("warn");
    server::State stored{"https://other.example/", "inst-7", "qnr_other"};
    EXPECT_TRUE(server::state::save_state(rig.dir.path(), stored));
    auto id = co_await rig.settle();
    EXPECT_EQ(id.token, "qnr_issued") << "enrolled anew with this server";
    EXPECT_EQ(mask_protected("qnr_issued"), "<secret:runner_token>");
    // tokens collects what the server was sent, so the old token would show up here whichever
    // request carried it.
    for (const auto& t : rig.server->tokens) EXPECT_NE(t, "qnr_other");
    EXPECT_NE(capture.text().find("enrolled with a different server URL"), std::string::npos);
    // The result has two layers to check before the token can be read: that the load worked, and
    // that it found a state.
    auto now = server::state::load_state(rig.dir.path());
    EXPECT_TRUE(now && *now && (*now)->token == "qnr_issued");
    bool kept = false;
    // The name of the file set aside goes on after this prefix, so the folder is searched instead
    // of opening one fixed path.
    for (const auto& e : std::filesystem::directory_iterator(rig.dir.path())) {
      kept |= e.path().filename().string().starts_with("state.json.bad-");
    }
    EXPECT_TRUE(kept) << "the other server's enrollment is kept aside, not lost";
  });
}

TEST(Identity, AnotherServerWithoutAnEnrollmentTokenKeepsTheStoredIdentityAndSaysWhatToDo) {
  run_main([]() -> asio::awaitable<void> {
    Rig rig;
    qn::testing::LogCapture capture("warn");
    rig.config.server_url = "http://localhost:9";  // enrolled as 127.0.0.1: another name, another server
    rig.config.enrollment_token.reset();
    const server::State stored{"http://127.0.0.1:9/", "inst-7", "qnr_stored"};
    EXPECT_TRUE(server::state::save_state(rig.dir.path(), stored));
    // Rig::settle() would never return here, because without an enrollment token settle_identity
    // keeps waiting. The task is spawned directly so that the test can abort it.
    auto body = [](Rig* rig) -> asio::awaitable<void> { (void)co_await settle_identity(rig->config, rig->parts); };
    auto task = qn::async::spawn(co_await asio::this_coro::executor, body(&rig));
    for (int i = 0; i < 2; ++i) {
      // The clock may move only once the task is asleep. A step made earlier would be lost, and
      // the sleep would then start from the later time and still need its full 60 s.
      EXPECT_TRUE(co_await eventually([&] { return rig.clock->sleepers() == 1; }));
      EXPECT_EQ(rig.clock->pending().at(0), 60s);
      rig.clock->advance(60s);
    }
    // Two rounds were let through, so at least two lines are due. The wait is needed because the
    // task may not have run yet after the last step of the clock.
    EXPECT_TRUE(co_await eventually([&] { return capture.lines().size() >= 2; }));
    EXPECT_NE(capture.text().find("enrolled with http://127.0.0.1:9/ but server_url is http://localhost:9: set "
                                  "server_url back to http://127.0.0.1:9/, or give an enrollment token for "
                                  "http://localhost:9"),
              std::string::npos)
        << capture.text();
    auto kept = server::state::load_state(rig.dir.path());
    // The whole state is compared, so a rewritten URL or instance id would fail as well as a
    // changed token.
    EXPECT_TRUE(kept && *kept && **kept == stored) << "state.json stays where it is";
    EXPECT_EQ(rig.server->enroll_calls, 0u);
    EXPECT_TRUE(rig.server->tokens.empty()) << "the stored token goes nowhere";
    // The task holds a pointer to rig, which lives in this coroutine. It has to be aborted and
    // waited for before rig goes out of scope.
    task.abort();
    co_await task.wait();
  });
}

// Both variables must be there and the token must begin with "qnr_". Otherwise the pair is ignored
// as a whole and the runner enrolls, so an instance id from the environment is never joined to an
// issued token.
TEST(Identity, AnIdentityInTheEnvironmentIsAdoptedOnlyWhenWhole) {
  struct Case {
    std::map<std::string, std::string> env;
    bool adopted;
  };
  // The prefix is matched by case and from the first byte: "qnr_" alone is enough, while "Qnr_a"
  // and "xqnr_" are refused. "qnr" is shorter than the prefix and must be refused without reading
  // past its end.
  const Case cases[] = {
      {{{"QUARNEL_HELPER_TOKEN", "qnr_abc"}, {"QUARNEL_INSTANCE_ID", "inst-env"}}, true},
      {{{"QUARNEL_HELPER_TOKEN", "qnr_abc"}}, false},
      {{{"QUARNEL_INSTANCE_ID", "inst-env"}}, false},
      {{{"QUARNEL_HELPER_TOKEN", "qet_abc"}, {"QUARNEL_INSTANCE_ID", "inst-env"}}, false},  // not a runner token
      // Around the length of the prefix: 3, 4 and 5 bytes, with the prefix or not.
      {{{"QUARNEL_HELPER_TOKEN", "qnr"}, {"QUARNEL_INSTANCE_ID", "inst-env"}}, false},
      {{{"QUARNEL_HELPER_TOKEN", "qnr_"}, {"QUARNEL_INSTANCE_ID", "inst-env"}}, true},
      {{{"QUARNEL_HELPER_TOKEN", "qnr_a"}, {"QUARNEL_INSTANCE_ID", "inst-env"}}, true},
      {{{"QUARNEL_HELPER_TOKEN", "qnr-"}, {"QUARNEL_INSTANCE_ID", "inst-env"}}, false},
      {{{"QUARNEL_HELPER_TOKEN", "Qnr_a"}, {"QUARNEL_INSTANCE_ID", "inst-env"}}, false},
      {{{"QUARNEL_HELPER_TOKEN", "xqnr_"}, {"QUARNEL_INSTANCE_ID", "inst-env"}}, false},
      {{{"QUARNEL_HELPER_TOKEN", ""}, {"QUARNEL_INSTANCE_ID", "inst-env"}}, false},
  };
  for (const auto& c : cases) {
    run_main([&c]() -> asio::awaitable<void> {
      Rig rig;
      rig.env = c.env;
      auto id = co_await rig.settle();
      // The two branches differ in type, so the conditional yields a temporary string. Binding it
      // to a const reference keeps it alive to the end of the scope.
      const std::string& token = c.env.count("QUARNEL_HELPER_TOKEN") ? c.env.at("QUARNEL_HELPER_TOKEN") : "";
      // Compares two booleans, so one line covers both kinds of case: the id from the environment
      // must appear when the pair is adopted and must not appear otherwise.
      EXPECT_EQ(id.instance_id == "inst-env", c.adopted) << token;
      if (c.adopted) {
        EXPECT_EQ(id.token, token);
        EXPECT_EQ(mask_protected(token), "<secret:runner_token>") << token;
      } else {
        EXPECT_EQ(id.token, "qnr_issued") << token;
      }
      EXPECT_EQ(rig.server->enroll_calls, c.adopted ? 0u : 1u);
      auto saved = server::state::load_state(rig.dir.path());
      EXPECT_TRUE(saved && *saved && (*saved)->instance_id == id.instance_id) << "saved either way";
    });
  }
}

// Fourteen answers are lined up: ten transport errors, three 503s with a delay from the server,
// then success. Each of the 13 failures is followed by one sleep, so index i in sleeps belongs to
// failure i.
TEST(Identity, EnrollmentBacksOffUpTo300SecondsAndHoldsServerDelays) {
  run_main([]() -> asio::awaitable<void> {
    Rig rig;
    qn::testing::LogCapture capture("info");
    const auto down = server::ApiError::transport("couldn't connect to server");
    for (int i = 0; i < 10; ++i) rig.server->enrolls.push_back(down);
    rig.server->enrolls.push_back(status_error(503, "busy", 7s));
    rig.server->enrolls.push_back(status_error(503, "busy", 0s));
    // This is the largest unsigned 64-bit number. Turned from seconds into milliseconds it would
    // overflow, so the delay has to be limited before it is converted.
    rig.server->enrolls.push_back(status_error(503, "busy", server::client::parse_retry_after("18446744073709551615")));
    rig.server->enrolls.push_back(server::EnrollResponse{"inst-new", "qnr_new", true});
    auto id = co_await rig.settle();
    EXPECT_EQ(id.token, "qnr_new");
    CO_ASSERT_EQ(rig.sleeps.size(), 13u);
    // The delay doubles from 2 s, so step i is 2^(i+1) seconds up to 300. Step 7 gives 256, step 8
    // would give 512 and is held to 300.
    const std::int64_t whole[] = {2, 4, 8, 16, 32, 64, 128, 256, 300, 300};
    for (std::size_t i = 0; i < 10; ++i) {
      auto s = std::chrono::duration_cast<std::chrono::milliseconds>(rig.sleeps[i]).count();
      // Up to a second may be added to each step, so the first sleep may be anywhere from 2000 to
      // 2999 ms.
      EXPECT_GE(s, whole[i] * 1000) << i;
      EXPECT_LT(s, whole[i] * 1000 + 1000) << i;
    }
    // A delay named by the server is kept exactly, with nothing added, and it replaces the 300 s
    // that the backoff had reached.
    EXPECT_EQ(rig.sleeps[10], 7s);
    EXPECT_EQ(rig.sleeps[11], 1s) << "a delay of 0 is held to one second";
    EXPECT_EQ(rig.sleeps[12], 3600s) << "a delay too large for milliseconds is held to one hour";
    EXPECT_NE(capture.text().find("enrollment: couldn't connect to server"), std::string::npos);
    EXPECT_NE(capture.text().find("enrolled; awaiting approval"), std::string::npos);
    for (const auto& t : rig.server->tokens) EXPECT_EQ(t, "qet_enroll");
  });
}

// A failed enrollment logs its error; a token the server refused says so
// and where the token is set. Every failure is retried as before.
TEST(Identity, ARefusedEnrollmentTokenIsNamedAndStillRetried) {
  // Expected only after 401 and 403, the two answers that refuse the token. Other failures must
  // log the bare error, since checking the token would not help there.
  const std::string refused =
      "; the server refused the enrollment token: check it (enrollment_token or enrollment_token_file in agent.toml, "
      "--enrollment-token or QUARNEL_ENROLLMENT_TOKEN), then restart the agent";
  struct Case {
    const char* name;
    server::ApiError error;
    std::string line;  // the ERROR line's message
  };
  // The delay of 7 s is given with each HTTP error and not with the transport error, so both kinds
  // of pacing are covered. An empty body still leaves the colon and the space after "HTTP 404".
  const std::vector<Case> cases = {
      {"unauthorized", status_error(401, R"({"error":"unauthorized"})", 7s),
       R"(enrollment: HTTP 401: {"error":"unauthorized"})" + refused},
      {"forbidden", status_error(403, "forbidden", 7s), "enrollment: HTTP 403: forbidden" + refused},
      {"server error", status_error(500, "oops", 7s), "enrollment: HTTP 500: oops"},
      {"not found", status_error(404, "", 7s), "enrollment: HTTP 404: "},
      {"no connection", server::ApiError::transport("couldn't connect to server"),
       "enrollment: couldn't connect to server"},
  };
  for (const auto& c : cases) {
    run_main([&c]() -> asio::awaitable<void> {
      Rig rig;
      // Errors of the service target alone are captured, so exactly one line can be demanded below
      // whatever other parts log.
      qn::testing::LogCapture capture("quarnel_agent::service=error,off");
      rig.server->enrolls.push_back(c.error);
      rig.server->enrolls.push_back(server::EnrollResponse{"inst-new", "qnr_new", false});
      auto id = co_await rig.settle();
      EXPECT_EQ(id.token, "qnr_new") << c.name;
      EXPECT_EQ(rig.server->enroll_calls, 2u) << c.name;
      // The pacing is the error's own: the server's delay where it gave one.
      CO_ASSERT_EQ(rig.sleeps.size(), 1u);
      if (c.error.retry_after) {
        EXPECT_EQ(rig.sleeps[0], 7s) << c.name;
      } else {
        // Without a delay from the server the first backoff step applies: 2 s plus less than one
        // second.
        EXPECT_GE(rig.sleeps[0], 2s) << c.name;
        EXPECT_LT(rig.sleeps[0], 3s) << c.name;
      }
      const auto lines = capture.lines();
      // Ends the case here because lines[0] below needs an element, and prints the whole capture
      // to show what was logged instead.
      if (lines.size() != 1) {
        ADD_FAILURE() << c.name << ": " << capture.text();
        co_return;
      }
      EXPECT_TRUE(lines[0].ends_with("ERROR quarnel_agent::service: " + c.line)) << c.name << ": " << lines[0];
    });
  }
}

// The line that says where the identity came from: an enrollment only when
// one was sent.
TEST(Identity, TheLogSaysWhetherItEnrolledOrResumed) {
  // Where an identity can be found before the start. With nothing there, the runner has to enroll.
  enum class Has { nothing, stored, env };
  struct Case {
    const char* name;
    Has has;
    std::uint32_t enroll_calls;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"fresh", Has::nothing, 1, "INFO quarnel_agent::service: enrolled instance_id=instance-1"},
      {"restarted", Has::stored, 0, "INFO quarnel_agent::service: resumed instance_id=inst-7"},
      {"given", Has::env, 0,
       "INFO quarnel_agent::service: took its identity from the environment instance_id=inst-env"},
  };
  for (const auto& c : cases) {
    run_main([&c]() -> asio::awaitable<void> {
      Rig rig;
      qn::testing::LogCapture capture("quarnel_agent::service=info,off");
      if (c.has == Has::stored) {
        EXPECT_TRUE(server::state::save_state(rig.dir.path(), {kUrl, "inst-7", "qnr_stored"}));
      } else if (c.has == Has::env) {
        rig.env = {{"QUARNEL_HELPER_TOKEN", "qnr_abc"}, {"QUARNEL_INSTANCE_ID", "inst-env"}};
      }
      (void)co_await rig.settle();
      EXPECT_EQ(rig.server->enroll_calls, c.enroll_calls) << c.name;
      // The filter lets warnings and errors through too, so the INFO lines are picked out before
      // they are counted. Exactly one of them may name the source of the identity.
      std::vector<std::string> said;
      for (const auto& line : capture.lines()) {
        if (line.find("INFO quarnel_agent::service: ") != std::string::npos) said.push_back(line);
      }
      if (said.size() != 1) {
        ADD_FAILURE() << c.name << ": " << capture.text();
        co_return;
      }
      EXPECT_TRUE(said[0].ends_with(c.line)) << c.name << ": " << said[0];
    });
  }
}

// With no stored state, no environment and no enrollment token there is nothing to settle on. The
// task logs an error, sleeps 60 s and looks again, without ever calling the server.
TEST(Identity, WithoutATokenItAsksOnceAMinute) {
  run_main([]() -> asio::awaitable<void> {
    Rig rig;
    qn::testing::LogCapture capture("error");
    rig.config.enrollment_token.reset();
    auto out = std::make_shared<std::optional<server::State>>();
    auto body = [](Rig* rig, std::shared_ptr<std::optional<server::State>> out) -> asio::awaitable<void> {
      *out = co_await settle_identity(rig->config, rig->parts);
    };
    auto task = qn::async::spawn(co_await asio::this_coro::executor, body(&rig, out));
    // Each round waits for the sleep to begin before moving the clock, so the three steps match
    // three separate sleeps.
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(co_await eventually([&] { return rig.clock->sleepers() == 1; }));
      EXPECT_EQ(rig.clock->pending().at(0), 60s);
      rig.clock->advance(60s);
    }
    EXPECT_TRUE(co_await eventually([&] { return capture.lines().size() >= 3; }));
    EXPECT_NE(capture.text().find("not enrolled and no enrollment token configured"), std::string::npos);
    EXPECT_EQ(rig.server->enroll_calls, 0u);
    // Still empty after three rounds: running out of waits must not produce an identity.
    EXPECT_FALSE(out->has_value());
    task.abort();
    co_await task.wait();
  });
}

// A state file that can't be parsed must not stop the runner for good: the error is logged and the
// enrollment token is used as on a first start.
TEST(Identity, ADamagedStateFileIsSetAsideAndReplacedByANewEnrollment) {
  run_main([]() -> asio::awaitable<void> {
    Rig rig;
    qn::testing::LogCapture capture("error");
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // settle_identity reads the file.
    std::ofstream(server::state::state_path(rig.dir.path())) << "{not json";
    auto id = co_await rig.settle();
    EXPECT_EQ(id.token, "qnr_issued");
    EXPECT_NE(capture.text().find("state: "), std::string::npos);
  });
}

}  // namespace
}  // namespace qn::service
