// The desktop engine against the scripted worker: one start for many
// callers, the session checks, the facts after each start, the start
// errors, and a worker that ended or hangs being replaced.
#include <gtest/gtest.h>

#include "core/async/timeout.hpp"
#include "desktop/protocol.hpp"
#include "engines/fakes.hpp"
#include "support/user_session.hpp"

namespace qn::engines {
namespace {

namespace asio = boost::asio;
using async::testing::eventually;
using async::testing::run_main;
using desktop::client::DesktopClient;
using platform::session::SessionState;
using platform::session::UserSession;
using testing::process_gone;
using testing::SessionTable;
using qn::testing::user_session;
using testing::WorkerScript;
using namespace std::chrono_literals;

// Limits that only a failing exchange reaches: a worker that answers ends the wait at once, so 5s
// costs a passing test nothing. A test that needs the greeting's limit to matter sets
// `client_timings.hello` on its rig.
desktop::client::Timings fast() {
  desktop::client::Timings t;
  t.hello = 5s;
  t.request = 5s;
  return t;
}

// What the stand-in starts were asked.
struct StartLog {
  // Guards `calls`. get() returns a copy made under the lock, so a test compares a snapshot while
  // further starts may still be added.
  std::mutex mutex;
  std::vector<std::string> calls;  // "this:{paired}" or "session:{id}:{program}"
  void add(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

struct Rig {
  SessionTable sessions;
  // Shared with the start hooks, which hold their own reference, so the log does not depend on the
  // rig's lifetime.
  std::shared_ptr<StartLog> starts = std::make_shared<StartLog>();
  desktop::client::Timings client_timings = fast();
  // How long an idle worker has to answer the ping made when it is borrowed again. The ping tests
  // shorten it to 300ms and 100ms.
  std::chrono::milliseconds ping{2000};
  // When set, finding the worker's program fails with this text, before either start hook is
  // called; `starts` then stays empty.
  std::optional<std::string> program_error;
  std::optional<std::string> session_start_error;  // the text of a failed start as the user

  // The hooks capture copies of the rig's fields, not `this`, so they stay valid however long the
  // engines keep them.
  std::shared_ptr<Engines> make(DesktopMode mode) {
    Hooks hooks;
    // No test here borrows a browser; one that did would get the fake.
    hooks.browser = testing::FakeChromium().ops();
    hooks.timings.ping = ping;
    auto log = starts;
    auto timings = client_timings;
    auto failure = program_error;
    hooks.desktop.program = [failure]() -> Result<std::filesystem::path> {
      if (failure) return make_error(*failure);
      return Result<std::filesystem::path>(boost::system::in_place_value, QN_TEST_WORKER);
    };
    // Logs before it starts anything, so a start that fails later, such as one with a bad
    // greeting, is counted too. StartErrorsAreOneTextAndLeaveNothingBehind relies on that count.
    // An unpaired start is logged as plain "this".
    hooks.desktop.start_worker = [log, timings](std::filesystem::path program, bool paired) {
      log->add(paired ? "this:paired" : "this");
      return desktop::client::start_worker(std::move(program), paired, timings);
    };
    // The stand-in of a start in another user's session: a worker in this
    // session, or the start's failure.
    auto refused = session_start_error;
    hooks.desktop.start_in_session = [log, timings, refused](std::uint32_t id, std::filesystem::path program)
        -> asio::awaitable<Result<DesktopClientPtr, desktop::DesktopError>> {
      // Must come before the moves of `program` below, which would leave nothing dependable to
      // log.
      log->add("session:" + std::to_string(id) + ":" + program.string());
      if (refused) {
        auto error = desktop::DesktopError::worker(*refused);
        // The error goes in as a parameter, which the coroutine copies into its own frame. A
        // capture would belong to the temporary lambda, which is destroyed at the end of this
        // statement, before the returned awaitable is run.
        return [](desktop::DesktopError e) -> asio::awaitable<Result<DesktopClientPtr, desktop::DesktopError>> {
          co_return e;
        }(std::move(error));
      }
      // Always unpaired: a start in a user's session gives the worker no `--paired`, as
      // HowTheWorkerIsStarted checks.
      return desktop::client::start_worker(std::move(program), false, timings);
    };
    hooks.desktop.find_user_session = sessions.lookup();
    return Engines::create(browser::LaunchOptions{}, 1, std::move(mode), {"*"}, std::move(hooks));
  }

  // Runs `body(engines)` on a fresh run time with engines made by this rig in
  // `mode`.
  template <class F>
  void run(DesktopMode mode, F body) {
    // Capturing by reference is sound because run_main returns only after the coroutine has
    // finished. The engines pointer is passed straight on, so run() keeps no reference that could
    // hold a worker beyond the body.
    run_main([&]() -> asio::awaitable<void> { co_await body(make(std::move(mode))); });
  }

  // Like run(), with the worker started: `body(engines, client)` gets the
  // first borrowed client (the start must succeed) as its only other holder.
  template <class F>
  void run_started(DesktopMode mode, F body) {
    // A failed start ends this coroutine at the assertion, so the body never runs without a
    // client.
    run(std::move(mode), [&](std::shared_ptr<Engines> engines) -> asio::awaitable<void> {
      auto first = co_await engines->desktop();
      CO_ASSERT_TRUE(first) << first.error().message;
      // Moved, not copied: a reference left in `first` would live as long as the body, and a test
      // that drops its client to make the engine the last holder, as ShutdownLetsGoOfTheWorker
      // does, would then see the worker stay.
      co_await body(engines, std::move(*first));
    });
  }
};

// Takes the pointer by value so that a spawned task keeps the engines alive in its own frame until
// it ends or is aborted.
asio::awaitable<Result<DesktopClientPtr>> borrow(std::shared_ptr<Engines> engines) {
  co_return co_await engines->desktop();
}

// Sends `command` as typed text, which the scripted worker obeys as an instruction: "exit" ends
// it, "never" gets no answer, "freeze" answers and then hangs, "sleep:700" keeps it busy and
// "stderr:" with hex digits writes those bytes to its error output.
asio::awaitable<Result<desktop::Json, desktop::DesktopError>> type(DesktopClientPtr client, std::string command,
                                                            std::chrono::milliseconds limit = 5s) {
  // The limit becomes a fixed point in time once the coroutine begins to run, so for a spawned
  // task it counts from then and not from the call that made the awaitable.
  co_return co_await desktop::client::request(std::move(client), desktop::op::Type{std::move(command)},
                                              async::Clock::now() + limit);
}

// Two lower-case digits for each byte, high half first: a newline, 0x0a, gives "0a". The loop
// variable is unsigned so that a byte of 0x80 or more cannot shift to a negative index.
std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

TEST(DesktopEngine, ConcurrentCallersShareOneWorker) {
  // The greeting's kind, the session number the worker reports and whether its desktop is
  // interactive. The "5" comes back below as `health.session`.
  WorkerScript script("ok", "5", true);
  Rig setup;
  setup.run(DesktopMode::this_session(false), [&](std::shared_ptr<Engines> engines) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<async::Task<Result<DesktopClientPtr>>> callers;
    for (int i = 0; i < 4; ++i) callers.push_back(async::spawn(ex, borrow(engines)));
    std::vector<DesktopClientPtr> got;
    // Only EXPECT inside the loop: an assertion would leave the coroutine with the remaining tasks
    // not joined. The size check after it also guards the front() calls.
    for (auto& c : callers) {
      auto r = co_await c.join();
      EXPECT_TRUE(r) << (r ? "" : r.error().message);
      if (r) got.push_back(*r);
    }
    CO_ASSERT_TRUE(got.size() == 4u);
    for (const auto& c : got) EXPECT_EQ(c.get(), got.front().get());
    // One entry in the worker's own log shows that four callers led to one process, which equal
    // pointers alone would not prove.
    EXPECT_EQ(script.starts(), (std::vector<std::string>{"args: desktop-worker"}));
    const auto health = engines->desktop_health();
    EXPECT_TRUE(health.available);
    EXPECT_EQ(health.session, std::optional<std::uint32_t>(5));
    // Compared with the greeting and not with a fixed name, since the user is whoever runs the
    // test.
    EXPECT_EQ(health.user, std::optional<std::string>(got.front()->hello().user));
    EXPECT_EQ(health.message, std::nullopt);
    EXPECT_EQ(health.state, std::nullopt);  // only the session watch sets it
    // Reuse asks nothing of a worker that is not idle... and an idle one
    // answers its ping: still one worker.
    auto again = co_await engines->desktop();
    CO_ASSERT_TRUE(again);
    EXPECT_EQ(again->get(), got.front().get());
    EXPECT_EQ(script.starts().size(), 1u);
  });
}

TEST(DesktopEngine, HowTheWorkerIsStarted) {
  struct Case {
    DesktopMode mode;
    std::vector<std::string> starts;   // what the stand-ins were asked
    std::vector<std::string> args;     // what the worker was given
  };
  // The start log shows which hook the mode chose, the worker's log what reached its command line.
  // For "kiosk" the id comes from the session table: session 7 gives "session:7:" and the
  // program's path. Only the paired mode adds `--paired`.
  const std::vector<Case> cases = {
      {DesktopMode::this_session(false), {"this"}, {"args: desktop-worker"}},
      {DesktopMode::this_session(true), {"this:paired"}, {"args: desktop-worker --paired"}},
      {DesktopMode::user_session("kiosk"), {std::string("session:7:") + QN_TEST_WORKER}, {"args: desktop-worker"}},
  };
  for (const auto& c : cases) {
    // A new script and rig for each case, because both logs grow with every start and are compared
    // whole.
    WorkerScript script("ok", "7", true);
    Rig setup;
    setup.sessions.set(user_session("kiosk", 7, SessionState::Active, false));
    setup.run(c.mode, [&](std::shared_ptr<Engines> engines) -> asio::awaitable<void> {
      auto r = co_await engines->desktop();
      EXPECT_TRUE(r) << (r ? "" : r.error().message);
      EXPECT_EQ(setup.starts->get(), c.starts);
      EXPECT_EQ(script.starts(), c.args);
    });
  }
}

TEST(DesktopEngine, EndedWorkerIsReplacedWhileItsHolderKeepsIt) {
  WorkerScript script("ok", "3", true);
  Rig setup;
  setup.run_started(DesktopMode::this_session(false),
                    [&](std::shared_ptr<Engines> engines, DesktopClientPtr run) -> asio::awaitable<void> {
    EXPECT_EQ(engines->desktop_health().session, std::optional<std::uint32_t>(3));
    (void)co_await type(run, "exit");
    // Waits until the client has noticed the end, so the next borrow meets a worker known to be
    // dead and does not depend on a ping running out.
    EXPECT_TRUE(co_await eventually([&] { return !desktop::client::worker_alive(*run); }));
    ::setenv("QUARNEL_TW_SESSION", "4", 1);  // no start is in flight
    // The new worker greets with session 4, so the facts moving from 3 to 4 show that they come
    // from the new greeting. The old client still says 3, the greeting it was given.
    auto second = co_await engines->desktop();
    CO_ASSERT_TRUE(second);
    EXPECT_NE(second->get(), run.get());
    EXPECT_NE((*second)->pid(), run->pid());
    EXPECT_EQ(engines->desktop_health().session, std::optional<std::uint32_t>(4));
    EXPECT_EQ(script.starts().size(), 2u);
    // The old holder still has its own client.
    EXPECT_EQ(run->hello().session, 3u);
  });
}

TEST(DesktopEngine, OffModeStartsNothing) {
  Rig setup;
  setup.run(DesktopMode::off("not paired with --desktop"), [&](std::shared_ptr<Engines> engines) -> asio::awaitable<void> {
    // Asked twice to show that the refusal is the same each time. The text given to off() is both
    // the error of the borrow and the message in the facts.
    for (int i = 0; i < 2; ++i) {
      auto r = co_await engines->desktop();
      CO_ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, "not paired with --desktop");
    }
    EXPECT_TRUE(setup.starts->get().empty());
    EXPECT_EQ(to_json(engines->desktop_health()),
              R"({"enabled":false,"available":false,"apps":[],"message":"not paired with --desktop"})");
  });
}

TEST(DesktopEngine, UserSessionMustBeLoggedOnAndActive) {
  struct Case {
    std::optional<UserSession> session;
    std::string error;
  };
  // No session, a disconnected one and one in some other state: each is refused with its own text.
  // The lock flag plays no part in the message, which differs only by state.
  const std::vector<Case> cases = {
      {std::nullopt, "kiosk is not logged on; desktop journeys need its session (autologon)"},
      {user_session("kiosk", 2, SessionState::Disconnected, std::nullopt), "the session of kiosk is not active (Disconnected)"},
      {user_session("kiosk", 2, SessionState::Other, false), "the session of kiosk is not active (Other)"},
  };
  for (const auto& c : cases) {
    Rig setup;
    setup.sessions.set(c.session);
    setup.run(DesktopMode::user_session("kiosk"), [&](std::shared_ptr<Engines> engines) -> asio::awaitable<void> {
      auto r = co_await engines->desktop();
      CO_ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
      // A single lookup for the one borrow, under the configured name.
      EXPECT_EQ(setup.sessions.asked(), (std::vector<std::string>{"kiosk"}));
      EXPECT_TRUE(setup.starts->get().empty());  // no token asked for, nothing started
      const auto health = engines->desktop_health();
      EXPECT_FALSE(health.available);
      EXPECT_EQ(health.message, std::optional<std::string>(c.error));
      // With no worker to greet, the user is the configured name. The session stays empty even in
      // the cases where the table knew session 2.
      EXPECT_EQ(health.user, std::optional<std::string>("kiosk"));
      EXPECT_EQ(health.session, std::nullopt);
    });
  }
}

TEST(DesktopEngine, LockedSessionGivesTheWorkerButNotTheDesktop) {
  WorkerScript script("ok", "2", /*interactive=*/false);
  Rig setup;
  // Locked but still Active, and Active is enough for a start. The greeting agrees, with its
  // desktop not interactive, and the facts then report the desktop as unavailable although the
  // borrow succeeded.
  setup.sessions.set(user_session("CORP\\kiosk", 2, SessionState::Active, true));
  setup.run(DesktopMode::user_session("CORP\\kiosk"), [&](std::shared_ptr<Engines> engines) -> asio::awaitable<void> {
    auto r = co_await engines->desktop();
    CO_ASSERT_TRUE(r) << r.error().message;
    const auto health = engines->desktop_health();
    EXPECT_FALSE(health.available);
    EXPECT_EQ(health.message, std::optional<std::string>("the session is locked or shows the secure desktop"));
    EXPECT_EQ(health.session, std::optional<std::uint32_t>(2));
    // After a greeting the user is the one the worker reports, no longer the configured
    // "CORP\\kiosk".
    EXPECT_EQ(health.user, std::optional<std::string>((*r)->hello().user));
  });
}

TEST(DesktopEngine, StartErrorsAreOneTextAndLeaveNothingBehind) {
  struct Case {
    std::string name;
    std::string hello;  // the worker's greeting
    DesktopMode mode;
    std::optional<std::string> program_error;
    std::optional<std::string> session_start_error;
    std::string error;       // the whole text, or its start when `prefix`
    bool prefix = false;
  };
  // Failures of the exchange or of the start in a session carry the prefix "desktop worker: "; an
  // error the worker itself reports ("no desktop here") and a missing program path are passed on
  // bare. For "no token", the hook's text becomes a worker error, which adds the prefix once.
  const std::vector<Case> cases = {
      {"silent", "silent", DesktopMode::this_session(false), {}, {}, "desktop worker: the worker did not answer"},
      {"protocol 2", "protocol2", DesktopMode::this_session(false), {}, {},
       "desktop worker: the worker speaks protocol 2, this binary 1"},
      {"exits", "exit", DesktopMode::this_session(false), {}, {}, "desktop worker: the worker has stopped"},
      {"fails hello", "fail", DesktopMode::this_session(false), {}, {}, "no desktop here"},
      {"not a greeting", "text", DesktopMode::this_session(false), {}, {},
       "desktop worker: unexpected answer: ", true},
      {"no program path", "ok", DesktopMode::this_session(false), "No such file or directory (os error 2)", {},
       "No such file or directory (os error 2)"},
      {"no token", "ok", DesktopMode::user_session("kiosk"), {},
       "starting the worker in session 6: Operation not permitted (os error 1)",
       "desktop worker: starting the worker in session 6: Operation not permitted (os error 1)"},
  };
  for (const auto& c : cases) {
    WorkerScript script(c.hello, "6", true);
    Rig setup;
    // Only the silent worker waits out the greeting's limit; the others end the
    // start themselves, so theirs is long enough for a slow, busy machine.
    setup.client_timings.hello = c.hello == "silent" ? 400ms : 10s;
    setup.program_error = c.program_error;
    setup.session_start_error = c.session_start_error;
    setup.sessions.set(user_session("kiosk", 6, SessionState::Active, false));
    setup.run(c.mode, [&](std::shared_ptr<Engines> engines) -> asio::awaitable<void> {
      // The second round shows that a failure is not kept: it must give the same error and facts
      // again, from a new attempt.
      for (int attempt = 1; attempt <= 2; ++attempt) {
        auto r = co_await engines->desktop();
        CO_ASSERT_FALSE(r) << c.name;
        if (c.prefix) {
          // rfind with position 0 can match only at the start, so this is a test for a prefix.
          EXPECT_EQ(r.error().message.rfind(c.error, 0), 0u) << c.name << ": " << r.error().message;
        } else {
          EXPECT_EQ(r.error().message, c.error) << c.name;
        }
        const auto health = engines->desktop_health();
        EXPECT_FALSE(health.available) << c.name;
        EXPECT_EQ(health.message, std::optional<std::string>(r.error().message)) << c.name;
        // Empty although the script names session 6: a start that fails leaves no session in the
        // facts.
        EXPECT_EQ(health.session, std::nullopt) << c.name;
        // Nothing is remembered: every call is a new attempt.
        if (!c.program_error) {
          // One more entry for each attempt, 1 and then 2. A program error is left out because it
          // stops the start before a hook can log it.
          EXPECT_EQ(setup.starts->get().size(), static_cast<std::size_t>(attempt)) << c.name;
        }
      }
      // Every worker that was started has ended.
      for (const auto& line : script.log_lines()) {
        if (line.rfind("pid: ", 0) == 0) {
          // Skips the five characters of "pid: ", so "pid: 1234" gives 1234. Cases that never
          // launch a worker log no such line and pass through the loop untouched.
          const auto pid = std::stol(line.substr(5));
          EXPECT_TRUE(co_await eventually([&] { return process_gone(pid); })) << c.name;
        }
      }
    });
  }
}

TEST(DesktopEngine, ReuseLeavesTheFactsAlone) {
  WorkerScript script("ok", "2", true);
  Rig setup;
  setup.sessions.set(user_session("kiosk", 2, SessionState::Active, false));
  setup.run(DesktopMode::user_session("kiosk"), [&](std::shared_ptr<Engines> engines) -> asio::awaitable<void> {
    auto r = co_await engines->desktop();
    CO_ASSERT_TRUE(r);
    // Changes only the table; the refresh below brings the lock into the facts as `state`.
    setup.sessions.set(user_session("kiosk", 2, SessionState::Active, true));
    engines->refresh_session();
    const auto watched = engines->desktop_health();
    EXPECT_EQ(watched.state, std::optional<std::string>("locked"));
    for (int i = 0; i < 3; ++i) {
      auto again = co_await engines->desktop();
      CO_ASSERT_TRUE(again);
      EXPECT_EQ(again->get(), r->get());
    }
    // Compares the whole of the facts. Had a reuse written them afresh from the greeting, the
    // "locked" state found by the refresh would be lost.
    EXPECT_EQ(engines->desktop_health(), watched);
  });
}

TEST(DesktopEngine, WorkerRetiredAfterATimedOutRequest) {
  WorkerScript script("ok", "1", true);
  Rig setup;
  setup.run_started(DesktopMode::this_session(false),
                    [&](std::shared_ptr<Engines> engines, DesktopClientPtr hung) -> asio::awaitable<void> {
    // The worker never answers this, so the 200ms run out. That alone retires it: the next borrow
    // replaces it though its process still runs.
    auto answer = co_await type(hung, "never", 200ms);
    CO_ASSERT_FALSE(answer);
    EXPECT_EQ(desktop::client::fmt_worker_error(answer.error()), "desktop worker: the worker did not answer");
    auto second = co_await engines->desktop();
    CO_ASSERT_TRUE(second);
    EXPECT_NE((*second)->pid(), hung->pid());
    // The hung process ends even though the test still holds its client, so retiring a worker does
    // not wait for its last holder.
    EXPECT_TRUE(co_await eventually([&] { return testing::process_ended(hung->pid()); }));
    // The new worker serves.
    EXPECT_TRUE(co_await type(*second, "sleep:0"));
  });
}

TEST(DesktopEngine, IdleWorkerThatFailsItsPingIsReplaced) {
  WorkerScript script("ok", "1", true);
  Rig setup;
  // Bounds the wait at the next borrow, which here has to run out before the replacement starts.
  setup.ping = 300ms;
  setup.run_started(DesktopMode::this_session(false),
                    [&](std::shared_ptr<Engines> engines, DesktopClientPtr frozen) -> asio::awaitable<void> {
    // It answers, then hangs with its output open: alive as far as the
    // stream tells.
    EXPECT_TRUE(co_await type(frozen, "freeze"));
    // No request has timed out and the stream is open, so only the ping at the next borrow can
    // find the hang, unlike in the timed-out request above.
    EXPECT_TRUE(desktop::client::worker_alive(*frozen));
    auto second = co_await engines->desktop();
    CO_ASSERT_TRUE(second) << second.error().message;
    EXPECT_NE((*second)->pid(), frozen->pid());
    // The failed ping marks the old client as dead for its holder too, not just for the engine.
    EXPECT_FALSE(desktop::client::worker_alive(*frozen));
    EXPECT_TRUE(co_await eventually([&] { return testing::process_ended(frozen->pid()); }));
    EXPECT_EQ(script.starts().size(), 2u);
    EXPECT_TRUE(co_await type(*second, "sleep:0"));
  });
}

TEST(DesktopEngine, BusyWorkerIsNotPingedAway) {
  WorkerScript script("ok", "1", true);
  Rig setup;
  setup.ping = 100ms;  // far shorter than the holder's operation
  setup.run_started(DesktopMode::this_session(false),
                    [&](std::shared_ptr<Engines> engines, DesktopClientPtr holder) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto long_op = async::spawn(ex, type(holder, "sleep:700"));
    // The request must be under way before the borrow; otherwise the worker could still count as
    // idle and be pinged, and the test would not cover the busy case.
    EXPECT_TRUE(co_await eventually([&] { return desktop::client::requests_in_flight(*holder) == 1; }));
    auto again = co_await engines->desktop();
    CO_ASSERT_TRUE(again);
    EXPECT_EQ(again->get(), holder.get());
    // The operation takes 700ms against a ping limit of 100ms. Its success shows that the borrow
    // in between neither replaced the worker nor disturbed the request.
    auto done = co_await long_op.join();
    EXPECT_TRUE(done) << (done ? "" : desktop::client::fmt_worker_error(done.error()));
    EXPECT_TRUE(desktop::client::worker_alive(*holder));
    EXPECT_EQ(script.starts().size(), 1u);
  });
}

TEST(DesktopEngine, StopSharingRequest) {
  WorkerScript script("ok", "1", true);
  Rig setup;
  setup.run(DesktopMode::this_session(true), [&](std::shared_ptr<Engines> engines) -> asio::awaitable<void> {
    EXPECT_FALSE(co_await engines->stop_sharing_requested());  // empty slot
    auto r = co_await engines->desktop();
    CO_ASSERT_TRUE(r);
    EXPECT_FALSE(co_await engines->stop_sharing_requested());
    // Hex carries the blanks, the colon and the closing newline of the line through the command
    // unchanged.
    EXPECT_TRUE(co_await type(*r, "stderr:" + hex("quarnel-agent: stop sharing this desktop\n")));
    bool asked = false;
    // The answer to the command and the line on the error output arrive separately, so the request
    // may be seen a little later: up to 3000 looks, 1ms apart. The loop stops at the first yes and
    // does not ask again.
    for (int i = 0; i < 3000 && !asked; ++i) {
      asked = co_await engines->stop_sharing_requested();
      if (!asked) co_await async::sleep_for(1ms);
    }
    EXPECT_TRUE(asked);
  });
}

TEST(DesktopEngine, ShutdownLetsGoOfTheWorker) {
  WorkerScript script("ok", "1", true);
  Rig setup;
  setup.run_started(DesktopMode::this_session(false),
                    [&](std::shared_ptr<Engines> engines, DesktopClientPtr first) -> asio::awaitable<void> {
    // Nobody else holds it: it ends.
    const auto pid = first->pid();
    // Leaves the engine as the only holder, so the shutdown drops the last reference and the
    // process has to end. The pid is read first because the client is gone afterwards.
    first.reset();
    co_await engines->shutdown();
    EXPECT_TRUE(co_await eventually([&] { return process_gone(pid); }));
    // A holder keeps its worker after the shutdown; the next call starts anew.
    auto held = co_await engines->desktop();
    CO_ASSERT_TRUE(held);
    co_await engines->shutdown();
    EXPECT_TRUE(desktop::client::worker_alive(**held));
    EXPECT_TRUE(co_await type(*held, "sleep:0"));
    auto fresh = co_await engines->desktop();
    CO_ASSERT_TRUE(fresh);
    // The held worker is alive and answering, yet it is not reused: the shutdown emptied the slot,
    // and a holder's reference does not put it back.
    EXPECT_NE(fresh->get(), held->get());
    const auto held_pid = (*held)->pid();
    held->reset();
    EXPECT_TRUE(co_await eventually([&] { return process_gone(held_pid); }));
  });
}

TEST(DesktopEngine, CancelledStartEndsTheWorkerAndChangesNothing) {
  WorkerScript script("silent", "1", true);
  Rig setup;
  // Far longer than the test should need, so the worker's end comes from the abort and not from
  // the greeting's limit running out.
  setup.client_timings.hello = 20s;
  setup.run(DesktopMode::this_session(false), [&](std::shared_ptr<Engines> engines) -> asio::awaitable<void> {
    const auto before = engines->desktop_health();
    auto ex = co_await asio::this_coro::executor;
    auto task = async::spawn(ex, borrow(engines));
    std::int64_t pid = -1;
    // Aborting before the process exists would test nothing, so this waits for the worker to log
    // its pid. The initial -1 means none has been seen yet.
    EXPECT_TRUE(co_await eventually([&] {
      for (const auto& line : script.log_lines()) {
        if (line.rfind("pid: ", 0) == 0) pid = std::stol(line.substr(5));
      }
      return pid > 0;
    }));
    task.abort();
    // Waits for the aborted task to finish without asking for a result, so its cleanup is done
    // before the checks below.
    co_await task.wait();
    EXPECT_TRUE(co_await eventually([&] { return process_gone(pid); }));
    // A cancelled start is not a failed one: no message is recorded, and the facts equal those
    // from before the borrow.
    EXPECT_EQ(engines->desktop_health(), before);
    EXPECT_FALSE(co_await engines->stop_sharing_requested());  // the slot is free and empty
  });
}

}  // namespace
}  // namespace qn::engines
