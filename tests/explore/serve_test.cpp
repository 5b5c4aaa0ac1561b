// The exploration poll loop, its requests and answers, and the paired
// check-in and stop, against the fake server on loopback. No browser runs
// here: the engines' browser start is a stand-in that fails, or waits at a
// gate first to keep a request in flight.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <signal.h>

#include <atomic>
#include <map>

#include "support/co_assert.hpp"
#include "core/async/runtime.hpp"
#include "core/async/task.hpp"
#include "core/async/timeout.hpp"
#include "core/log.hpp"
#include "explore/paired.hpp"
#include "explore/serve.hpp"
#include "support/browser_test_support.hpp"
#include "support/fake_server/fake_server.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"

namespace qn {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeReply;
using testing::FakeServer;
using testing::run_on_runtime;
namespace asio = boost::asio;

constexpr std::string_view kPollPath = "/agent/v1/helper/explore/poll";
constexpr std::string_view kAnswersPath = "/agent/v1/helper/explore/answers";

std::string uuid(int n) { return fmt::format("00000000-0000-4000-8000-{:012d}", n); }

std::string request_json(int id, int session, std::string_view op, json body = nullptr) {
  json r = {{"id", uuid(id)}, {"session", uuid(session)}, {"op", op}};
  if (!body.is_null()) r["body"] = std::move(body);
  return r.dump();
}

std::string error_answer(int id, std::string_view text) {
  return fmt::format("{{\"answer\":{{\"error\":{}}},\"id\":\"{}\"}}", json(text).dump(), uuid(id));
}

explore::ServeTimings fast_timings() {
  explore::ServeTimings t;
  t.poll_spacing = 20ms;
  t.backoff_unit = 1ms;
  t.answer_retry_unit = 10ms;
  t.retry_after_min = 50ms;
  t.retry_after_max = 300ms;
  t.try_desktop_wait = 200ms;
  return t;
}

// A browser start that fails with "no browser here" once `gate` is open.
engines::Hooks gated_browser(std::shared_ptr<std::atomic<bool>> gate) {
  engines::Hooks hooks;
  hooks.browser.launch = [gate](const browser::LaunchOptions&) -> asio::awaitable<Result<engines::BrowserPtr>> {
    while (!gate->load()) co_await async::sleep_for(5ms);
    co_return make_error("no browser here");
  };
  return hooks;
}

std::shared_ptr<engines::Engines> test_engines(std::shared_ptr<std::atomic<bool>> gate) {
  return engines::Engines::create(browser::LaunchOptions{}, 2, engines::DesktopMode::off("not paired with --desktop"), {},
                                  gated_browser(std::move(gate)));
}

// The fake server, a client of it and a runner token it issued.
struct Rig {
  FakeServer server;
  std::optional<server::ApiClient> client;
  std::string token;

  asio::awaitable<bool> connect() {
    auto c = server::client::new_client(server.url(), {});
    if (!c) co_return false;
    client = *c;
    server::EnrollRequest request;  // named: g++ 12 destroys a braced temporary in a co_await statement twice
    auto enrolled = co_await server::client::enroll(*client, server.enrollment_token(), std::move(request));
    if (!enrolled) co_return false;
    token = enrolled->token;
    co_return true;
  }

  std::vector<testing::FakeRequest> on(std::string_view path) const {
    std::vector<testing::FakeRequest> out;
    for (auto& r : server.requests())
      if (r.path == path) out.push_back(r);
    return out;
  }
  std::vector<std::string> answers_to(int id) const {
    std::vector<std::string> out;
    const std::string needle = fmt::format("\"id\":\"{}\"", uuid(id));
    for (auto& body : server.explore_answers())
      if (body.find(needle) != std::string::npos) out.push_back(body);
    return out;
  }
  // Exploration state over this rig's client and token, at most `limit`
  // sessions; the engines' browser start waits for `gate`.
  std::shared_ptr<std::atomic<bool>> gate = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<explore::ExploreState> explore_state(std::uint32_t limit, explore::ServeTimings timings,
                                                       std::optional<service::ManualRunHandler> handler = std::nullopt) {
    return explore::ExploreState::create(*client, token, test_engines(gate), limit, std::move(handler), timings);
  }

  std::string last_poll_body() const {
    auto polls = on(kPollPath);
    return polls.empty() ? std::string() : polls.back().body;
  }
};

template <class Pred>
asio::awaitable<bool> until(Pred pred, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) co_return false;
    co_await async::sleep_for(5ms);
  }
  co_return true;
}

using Steps = std::vector<std::chrono::nanoseconds>;

std::size_t count_lines(const qn::testing::LogCapture& capture, std::string_view needle) {
  std::size_t n = 0;
  for (const auto& line : capture.lines())
    if (line.find(needle) != std::string::npos) ++n;
  return n;
}

// ---- pure rules ----------------------------------------------------------------------

TEST(ExploreLoopRules, FailureDelaysBackOffAndHoldRetryAfterWithinOneSecondToOneHour) {
  const explore::ServeTimings system;  // the system's own values
  server::ApiError transport = server::ApiError::transport("connection refused");
  auto status = [](std::optional<std::chrono::seconds> retry_after) {
    server::ApiError e;
    e.kind = server::ApiError::Kind::status;
    e.status = 503;
    e.retry_after = retry_after;
    return e;
  };
  struct Case {
    server::ApiError error;
    std::uint32_t failures;
    std::chrono::milliseconds expected;
  };
  const Case cases[] = {
      {transport, 1, 2s},
      {transport, 2, 4s},
      {transport, 4, 16s},
      {transport, 5, 32s},
      {transport, 6, 32s},
      {transport, 4000000000u, 32s},
      {status(std::nullopt), 3, 8s},
      {status(7s), 1, 7s},
      {status(7s), 19, 7s},
      {status(0s), 1, 1s},        // never at once: that would hammer the server
      {status(3600s), 1, 3600s},
      {status(3601s), 1, 3600s},  // never longer than an hour
      {status(std::chrono::seconds::max()), 1, 3600s},
      {status(std::chrono::seconds(std::numeric_limits<std::int64_t>::max() / 1000 + 1)), 1, 3600s},
      {status(server::client::parse_retry_after("18446744073709551615")), 1, 3600s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("failures {} retry_after {}", c.failures,
                             c.error.retry_after ? std::to_string(c.error.retry_after->count()) : "none"));
    EXPECT_EQ(explore::poll_failure_delay(c.error, c.failures, system), c.expected);
  }
  const std::map<std::uint32_t, bool> logged = {{1, true},   {2, false},  {19, false}, {20, true},
                                                {21, false}, {40, true},  {41, false}, {60, true}};
  for (const auto& [n, expected] : logged) EXPECT_EQ(explore::logs_poll_failure(n), expected) << n;
}

TEST(ExploreLoopRules, PairedHealthFollowsTheEngineFacts) {
  server::BrowserHealth up{true, "120.0", 2, std::nullopt};
  server::BrowserHealth down{false, std::nullopt, 2, "chromium not found (set QUARNEL_CHROMIUM)"};
  server::DesktopHealth off{};
  server::DesktopHealth desk_up{true, true, "ann", 1, "active", {"*"}, std::nullopt};
  server::DesktopHealth desk_down{true, false, "ann", std::nullopt, std::nullopt, {"*"}, "the worker has stopped"};
  struct Case {
    server::BrowserHealth browser;
    server::DesktopHealth desktop;
    explore::paired::Health expected;
  };
  const Case cases[] = {
      {up, off, {"healthy", std::nullopt}},
      {up, desk_up, {"healthy", std::nullopt}},
      {up, desk_down, {"degraded", "desktop: the worker has stopped"}},
      {down, off, {"failed", "browser: chromium not found (set QUARNEL_CHROMIUM)"}},
      {down, desk_up, {"failed", "browser: chromium not found (set QUARNEL_CHROMIUM)"}},
      {server::BrowserHealth{}, off, {"failed", "browser: chromium is not running"}},
  };
  for (const auto& c : cases) {
    const auto got = explore::paired::health(c.browser, c.desktop);
    EXPECT_EQ(got, c.expected) << got.status << " " << got.message.value_or("-");
  }
}

// ---- the loop against the fake server ------------------------------------------------

TEST(ExploreLoop, WithALimitOfZeroItStillPollsAndAnswersEveryRequest) {
  Rig rig;
  qn::testing::LogCapture capture("info");
  run_on_runtime([&]() -> asio::awaitable<void> {
    CO_ASSERT(co_await rig.connect());
    auto state = rig.explore_state(0, fast_timings());
    auto serving = explore::Serving::start(co_await asio::this_coro::executor, state);
    rig.server.queue_explore_request(request_json(1, 101, "open", "not options"));
    rig.server.queue_explore_request(request_json(2, 102, "try"));
    rig.server.queue_explore_request(request_json(3, 103, "run", {{"journey", "demo"}}));
    rig.server.queue_explore_request(request_json(4, 104, "Open"));
    rig.server.queue_explore_request(request_json(5, 105, ""));
    rig.server.queue_explore_request(request_json(6, 106, "do", {{"script", "print(1)"}}));
    rig.server.queue_explore_request(request_json(7, 107, "observe"));
    rig.server.queue_explore_request(request_json(8, 108, "close"));
    rig.server.queue_explore_request(request_json(9, 108, "close"));
    CO_ASSERT(co_await until([&] { return rig.server.explore_answers().size() >= 9; }));
    co_await serving->stop();
    const std::map<int, std::string> expected = {
        {1, error_answer(1, "exploration is not enabled on this runner")},
        {2, error_answer(2, "exploration is not enabled on this runner")},
        {3, error_answer(3, "this runner runs no journeys")},
        {4, error_answer(4, "unknown request Open; update quarnel-agent")},
        {5, error_answer(5, "unknown request ; update quarnel-agent")},
        {6, error_answer(6, explore::kNotHeld)},
        {7, error_answer(7, explore::kNotHeld)},
        {8, fmt::format("{{\"answer\":{{}},\"id\":\"{}\"}}", uuid(8))},
        {9, fmt::format("{{\"answer\":{{}},\"id\":\"{}\"}}", uuid(9))},
    };
    for (const auto& [id, body] : expected) EXPECT_EQ(rig.answers_to(id), std::vector<std::string>{body}) << id;
    // Every poll says it can take nothing and holds nothing.
    for (const auto& poll : rig.on(kPollPath)) {
      EXPECT_EQ(poll.body, "{\"capacity\":0,\"sessions\":[]}");
      EXPECT_EQ(poll.header("authorization"), "Bearer " + rig.token);
    }
  });
  EXPECT_EQ(count_lines(capture, "exploration session stopped"), 0u);
}

TEST(ExploreLoop, RunRequestsGoToTheManualRunHandlerAndItsAnswerIsPassedOn) {
  Rig rig;
  run_on_runtime([&]() -> asio::awaitable<void> {
    CO_ASSERT(co_await rig.connect());
    auto seen = std::make_shared<std::vector<server::ExploreRequest>>();
    std::mutex seen_mutex;
    service::ManualRunHandler handler = [seen, &seen_mutex](server::ExploreRequest r) -> asio::awaitable<json> {
      {
        std::lock_guard<std::mutex> lock(seen_mutex);
        seen->push_back(r);
      }
      if (r.body.is_object() && r.body.value("journey", "") == "missing") {
        co_return json{{"error", "missing is not in this runner's applied config"}};
      }
      co_return json{{"run_id", "r-1"}, {"result", "passed"}, {"message", nullptr}, {"duration_ms", 12}};
    };
    auto state = rig.explore_state(0, fast_timings(), handler);
    auto serving = explore::Serving::start(co_await asio::this_coro::executor, state);
    rig.server.queue_explore_request(request_json(1, 11, "run", {{"journey", "demo"}}));
    rig.server.queue_explore_request(request_json(2, 12, "run", {{"journey", "missing"}}));
    CO_ASSERT(co_await until([&] { return rig.server.explore_answers().size() >= 2; }));
    co_await serving->stop();
    EXPECT_EQ(rig.answers_to(1),
              std::vector<std::string>{fmt::format("{{\"answer\":{{\"duration_ms\":12,\"message\":null,"
                                                   "\"result\":\"passed\",\"run_id\":\"r-1\"}},\"id\":\"{}\"}}",
                                                   uuid(1))});
    EXPECT_EQ(rig.answers_to(2), std::vector<std::string>{error_answer(2, "missing is not in this runner's applied config")});
    std::lock_guard<std::mutex> lock(seen_mutex);
    CO_ASSERT(seen->size() == 2u);
    for (const auto& r : *seen) {
      EXPECT_EQ(r.op, "run");
      EXPECT_TRUE(r.body.is_object());
    }
  });
}

TEST(ExploreLoop, PollsKeepTheirSpacingWhenTheServerAnswersAtOnce) {
  Rig rig;
  run_on_runtime([&]() -> asio::awaitable<void> {
    CO_ASSERT(co_await rig.connect());
    auto clock = std::make_shared<testing::ManualClock>();
    auto timings = fast_timings();
    timings.poll_spacing = 200ms;
    timings.session.clock = clock.get();
    auto state = rig.explore_state(2, timings);
    auto serving = explore::Serving::start(co_await asio::this_coro::executor, state);
    Steps steps;
    CO_ASSERT(co_await testing::drive_until(
        *clock, [&] { return rig.on(kPollPath).size() >= 3 && clock->sleepers() > 0; }, &steps));
    // One poll per spacing (a busy loop makes thousands): the server answers
    // at once, and after each poll the loop waits the whole spacing.
    EXPECT_EQ(rig.on(kPollPath).size(), 3u);
    EXPECT_EQ(steps, (Steps{200ms, 200ms}));
    EXPECT_EQ(clock->pending(), Steps{200ms});
    clock->advance(199ms);
    EXPECT_EQ(clock->pending(), Steps{1ms});
    EXPECT_EQ(rig.on(kPollPath).size(), 3u);
    co_await serving->stop();
    EXPECT_EQ(rig.on(kPollPath).front().body, "{\"capacity\":2,\"sessions\":[]}");
  });
}

TEST(ExploreLoop, FailedPollsBackOffLogTheFirstAndEveryTwentiethAndHoldRetryAfter) {
  Rig rig;
  qn::testing::LogCapture capture("warn");
  // The loop's pauses are on a clock that moves when the loop sleeps; it
  // outlives the run time, so a check that fails early leaves no sleeper on
  // a clock that is gone.
  auto clock = std::make_shared<testing::ManualClock>();
  run_on_runtime([&]() -> asio::awaitable<void> {
    CO_ASSERT(co_await rig.connect());
    for (int i = 0; i < 21; ++i) rig.server.push(std::string(kPollPath), FakeReply{500, {}, "{\"error\":\"down\"}"});
    auto timings = fast_timings();
    timings.session.clock = clock.get();
    auto state = rig.explore_state(1, timings);
    auto serving = explore::Serving::start(co_await asio::this_coro::executor, state);
    const auto polls_asleep = [&](std::size_t n) {
      return [&rig, clock, n] { return rig.on(kPollPath).size() >= n && clock->sleepers() > 0; };
    };
    // 21 failures, then a success (which resets the count).
    Steps steps;
    CO_ASSERT(co_await testing::drive_until(*clock, polls_asleep(22), &steps));
    EXPECT_EQ(count_lines(capture, "exploration poll: HTTP 500: {\"error\":\"down\"}"), 2u);
    // Back-off units (1 ms here) doubling up to 32 of them.
    CO_ASSERT(steps.size() == 21u);
    for (std::size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(steps[i], 1ms * (1 << std::min<std::size_t>(i + 1, 5))) << i;
    // A new run of failures logs its first again; a body that is not a poll
    // answer is a failure too.
    const std::size_t before = rig.on(kPollPath).size();
    rig.server.push(std::string(kPollPath), FakeReply{200, {}, "{\"requests\":7}"});
    CO_ASSERT(co_await testing::drive_until(*clock, polls_asleep(before + 2)));
    EXPECT_EQ(count_lines(capture, "exploration poll: "), 3u) << capture.text();

    // Retry-After 0 waits the least (50 ms here), a huge one the most (300 ms here).
    struct Case {
      const char* retry_after;
      std::chrono::milliseconds at_least;
    };
    for (const Case c : {Case{"0", 50ms}, Case{"99999999", 300ms}, Case{"+1", 300ms}}) {
      const std::size_t n = rig.on(kPollPath).size();
      rig.server.push(std::string(kPollPath), FakeReply{503, {{"Retry-After", c.retry_after}}, "{}"});
      // The spacing before the failed poll n, then its wait before poll n + 1.
      Steps waits;
      CO_ASSERT(co_await testing::drive_until(*clock, polls_asleep(n + 2), &waits));
      CO_ASSERT(waits.size() == 2u);
      EXPECT_EQ(waits[0], timings.poll_spacing) << c.retry_after;
      EXPECT_GE(waits[1], c.at_least) << c.retry_after;
      EXPECT_LT(waits[1], 5s) << c.retry_after;
    }
    co_await serving->stop();
  });
}

TEST(ExploreLoop, OpenAndTryAreAdmittedOnlyWithinTheLimitAndADuplicateOpenOrUnreadableOptionsAreRefused) {
  Rig rig;
  run_on_runtime([&]() -> asio::awaitable<void> {
    CO_ASSERT(co_await rig.connect());
    rig.gate->store(false);  // the browser start waits
    auto state = rig.explore_state(1, fast_timings());
    auto serving = explore::Serving::start(co_await asio::this_coro::executor, state);
    const json journey = {{"name", "try-me"},
                          {"interval", "5m"},
                          {"timeout", "30s"},
                          {"browser", {{"startUrl", "http://127.0.0.1:1/"}, {"allowHosts", json::array()}}},
                          {"script", "app.step('a');"},
                          {"script_hash", "h"}};
    // A trial run waits for the browser: it holds the one session.
    rig.server.queue_explore_request(request_json(1, 201, "try", {{"journey", journey}}));
    const std::string held = fmt::format("{{\"capacity\":0,\"sessions\":[\"{}\"]}}", uuid(201));
    CO_ASSERT(co_await until([&] { return rig.last_poll_body() == held; }));
    rig.server.queue_explore_request(request_json(2, 202, "open", {{"start_url", "http://127.0.0.1:1/"}}));
    rig.server.queue_explore_request(request_json(3, 203, "try", {{"journey", journey}}));
    rig.server.queue_explore_request(request_json(4, 201, "open", {{"start_url", "http://127.0.0.1:1/"}}));
    rig.server.queue_explore_request(request_json(5, 205, "close"));
    // An open whose options do not read gets their error, not the limit's,
    // also under the id the trial run holds.
    const json malformed = {{"start_url", 7}};
    rig.server.queue_explore_request(request_json(6, 206, "open", malformed));
    rig.server.queue_explore_request(request_json(7, 201, "open", malformed));
    rig.server.queue_explore_request(request_json(8, 208, "open"));
    CO_ASSERT(co_await until([&] { return rig.server.explore_answers().size() >= 7; }));
    auto unread = explore::OpenOptions::read(malformed);
    CO_ASSERT(!unread);
    const std::string invalid = "invalid open request: " + unread.error().message;
    EXPECT_EQ(rig.answers_to(6), std::vector<std::string>{error_answer(6, invalid)});
    EXPECT_EQ(rig.answers_to(7), std::vector<std::string>{error_answer(7, invalid)});
    auto absent = explore::OpenOptions::read(json());
    CO_ASSERT(!absent);
    EXPECT_EQ(rig.answers_to(8),
              std::vector<std::string>{error_answer(8, "invalid open request: " + absent.error().message)});
    EXPECT_EQ(rig.answers_to(2), std::vector<std::string>{error_answer(2, explore::at_limit(1))});
    EXPECT_EQ(rig.answers_to(3), std::vector<std::string>{error_answer(3, explore::at_limit(1))});
    EXPECT_EQ(rig.answers_to(4), std::vector<std::string>{error_answer(
                                     4, fmt::format("session {} is already open on this runner; close it first or "
                                                    "use a new session id",
                                                    uuid(201)))});
    EXPECT_EQ(rig.answers_to(5).size(), 1u);
    EXPECT_TRUE(rig.answers_to(1).empty());
    EXPECT_EQ(state->in_flight(), 1u);
    // The browser start ends (failing): the trial run is answered and its
    // session leaves the count.
    rig.gate->store(true);
    CO_ASSERT(co_await until([&] { return !rig.answers_to(1).empty(); }));
    EXPECT_EQ(rig.answers_to(1), std::vector<std::string>{error_answer(1, "browser: no browser here")});
    CO_ASSERT(co_await until([&] { return rig.last_poll_body() == "{\"capacity\":1,\"sessions\":[]}"; }));
    co_await serving->stop();
  });
}

// An app's "open" and "try" meet the allow-list first, then the desktop's
// permit, then the desktop itself: a runner without a desktop, or with a
// busy one, answers an app the list does not hold with the list's text, and
// no worker is started for it.
TEST(ExploreRequests, AnAppMeetsTheAllowListBeforeTheDesktop) {
  const std::string not_listed = "desktop_apps of this runner does not list Notepad";
  struct Case {
    std::string where;
    std::optional<engines::DesktopMode> mode;  // none: this session, its worker failing to start
    bool busy;                                 // the desktop's permit held meanwhile
    std::string app;
    std::string open;   // the answer to "open"
    std::string trial;  // the answer to "try"
  };
  const std::vector<Case> cases = {
      {"no desktop, an app not listed", engines::DesktopMode::off("desktop_user is not set in agent.toml"), false,
       "Notepad", not_listed, not_listed},
      {"no desktop, a listed app", engines::DesktopMode::off("desktop_user is not set in agent.toml"), false, "Calc",
       "desktop: desktop_user is not set in agent.toml", "desktop: desktop_user is not set in agent.toml"},
      {"paired without a desktop, an app not listed", engines::DesktopMode::off("not paired with --desktop"), false,
       "Notepad", not_listed, not_listed},
      {"a busy desktop, an app not listed", std::nullopt, true, "Notepad", not_listed, not_listed},
      {"a busy desktop, a listed app", std::nullopt, true, "Calc", std::string(explore::kDesktopBusy),
       std::string(explore::kDesktopStayedBusy)},
      {"a desktop that does not start, an app not listed", std::nullopt, false, "Notepad", not_listed, not_listed},
      {"a desktop that does not start, a listed app", std::nullopt, false, "Calc", "desktop: no worker here",
       "desktop: no worker here"},
  };
  run_on_runtime([&]() -> asio::awaitable<void> {
    auto client = server::client::new_client("https://127.0.0.1:9", {});
    CO_ASSERT(client.has_value());
    for (const auto& c : cases) {
      auto starts = std::make_shared<std::atomic<int>>(0);
      engines::Hooks hooks;
      hooks.desktop.program = [starts]() -> Result<std::filesystem::path> {
        ++*starts;
        return make_error("no worker here");
      };
      auto engines = engines::Engines::create(browser::LaunchOptions{}, 1,
                                              c.mode.value_or(engines::DesktopMode::this_session(false)), {"calc"},
                                              std::move(hooks));
      auto state = explore::ExploreState::create(*client, "token", engines, 1, std::nullopt, fast_timings());
      std::optional<engines::DesktopPermit> held;
      if (c.busy) held = engines->try_acquire_desktop();
      CO_ASSERT(held.has_value() == c.busy);
      server::ExploreRequest open;
      open.op = "open";
      open.body = json{{"app", c.app}};
      const json opened = co_await explore::handle_request(state, open);
      EXPECT_EQ(opened, (json{{"error", c.open}})) << c.where;
      server::ExploreRequest trial;
      trial.op = "try";
      trial.body = json{{"journey",
                         {{"name", "app"},
                          {"interval", "5m"},
                          {"timeout", "30s"},
                          {"desktop", {{"app", c.app}}},
                          {"script", "app.step('a');"},
                          {"script_hash", "h"}}}};
      const json tried = co_await explore::handle_request(state, trial);
      EXPECT_EQ(tried, (json{{"error", c.trial}})) << c.where;
      if (c.app != "Calc") {
        EXPECT_EQ(starts->load(), 0) << c.where << ": a worker was asked for";
      }
    }
  });
}

TEST(ExploreLoop, RequestTasksAreCappedAndTheLoopWaitsMeanwhile) {
  Rig rig;
  run_on_runtime([&]() -> asio::awaitable<void> {
    CO_ASSERT(co_await rig.connect());
    rig.gate->store(false);  // the browser start waits
    auto timings = fast_timings();
    timings.max_request_tasks = 2;
    auto state = rig.explore_state(10, timings);
    const json journey = {{"name", "t"},
                          {"interval", "5m"},
                          {"timeout", "30s"},
                          {"browser", {{"startUrl", "http://127.0.0.1:1/"}, {"allowHosts", json::array()}}},
                          {"script", "app.step('a');"},
                          {"script_hash", "h"}};
    for (int i = 1; i <= 3; ++i) rig.server.queue_explore_request(request_json(i, 300 + i, "try", {{"journey", journey}}));
    auto serving = explore::Serving::start(co_await asio::this_coro::executor, state);
    CO_ASSERT(co_await until([&] { return state->live_tasks() == 2u && state->in_flight() == 2u; }));
    const std::size_t polls = rig.on(kPollPath).size();
    co_await async::sleep_for(200ms);
    // Still two tasks, the third request waits, and the loop does not poll.
    EXPECT_EQ(state->live_tasks(), 2u);
    EXPECT_EQ(state->in_flight(), 2u);
    EXPECT_EQ(rig.on(kPollPath).size(), polls);
    rig.gate->store(true);
    CO_ASSERT(co_await until([&] { return rig.server.explore_answers().size() >= 3; }));
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(rig.answers_to(i), std::vector<std::string>{error_answer(i, "browser: no browser here")});
    co_await serving->stop();
  });
}

TEST(ExploreLoop, AnswerPostsAreRetriedOrGivenUpAsTheServerSays) {
  struct Case {
    const char* name;
    std::vector<int> statuses;  // scripted answers to the posts, then 202
    std::size_t posts;
    std::size_t rejected_lines;
    std::size_t retry_lines;
  };
  const Case cases[] = {
      {"404 ends it", {404}, 1, 1, 0},
      {"400 ends it", {400}, 1, 1, 0},
      {"429 is retried", {429, 429}, 3, 0, 2},
      {"503 five times gives up", {503, 503, 503, 503, 503}, 5, 0, 5},
      {"a 500 is retried", {500}, 2, 0, 1},
  };
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    qn::testing::LogCapture capture("warn");
    run_on_runtime([&]() -> asio::awaitable<void> {
      CO_ASSERT(co_await rig.connect());
      for (int s : c.statuses) rig.server.push(std::string(kAnswersPath), FakeReply{s, {}, "{\"error\":\"no\"}"});
      // The loop's first poll takes the request, then the loop sleeps an
      // hour: the other sleeper on the clock is the answer's retry.
      auto clock = std::make_shared<testing::ManualClock>();
      auto timings = fast_timings();
      timings.poll_spacing = 1h;
      timings.session.clock = clock.get();
      auto state = rig.explore_state(0, timings);
      ++id;
      rig.server.queue_explore_request(request_json(id, 400, "close"));
      auto serving = explore::Serving::start(co_await asio::this_coro::executor, state);
      Steps steps;
      CO_ASSERT(co_await testing::drive_until(
          *clock, [&] { return rig.answers_to(id).size() >= c.posts && state->live_tasks() == 0; }, &steps,
          [&] { return clock->sleepers() == 2; }));
      // No further attempt comes: the request is over, only the loop sleeps.
      // The loop may still be on its way from its poll to its hour's sleep
      // (a request that ends at its first post needs no step of the clock):
      // once it sleeps, it is the only sleeper.
      CO_ASSERT(co_await until([&] {
        const auto pending = clock->pending();
        return !pending.empty() && pending.back() > 30min;
      }));
      EXPECT_EQ(rig.answers_to(id).size(), c.posts);
      EXPECT_EQ(clock->pending().size(), 1u);
      // Attempts 1, 2, 4, 8 units apart.
      CO_ASSERT(steps.size() + 1 == c.posts);
      for (std::size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(steps[i], 10ms * (1 << i)) << i;
      co_await serving->stop();
    });
    EXPECT_EQ(count_lines(capture, "exploration answer rejected: HTTP "), c.rejected_lines) << capture.text();
    EXPECT_EQ(count_lines(capture, "exploration answer: "), c.retry_lines) << capture.text();
    if (c.rejected_lines + c.retry_lines > 0) {
      EXPECT_EQ(count_lines(capture, fmt::format("request={}", uuid(id))), c.rejected_lines + c.retry_lines);
    }
  }
}

TEST(ExploreLoop, ARequestLeavesTheInFlightSetBeforeItsAnswerIsPosted) {
  Rig rig;
  run_on_runtime([&]() -> asio::awaitable<void> {
    CO_ASSERT(co_await rig.connect());
    FakeReply held;
    held.status = 202;
    held.hold = true;
    rig.server.push(std::string(kAnswersPath), held);
    auto state = rig.explore_state(1, fast_timings());
    auto serving = explore::Serving::start(co_await asio::this_coro::executor, state);
    rig.server.queue_explore_request(request_json(1, 501, "try", {{"body", "has no journey"}}));
    CO_ASSERT(co_await until([&] { return rig.server.explore_answers().size() == 1; }));
    // The post hangs, and the next polls already report a free session.
    const std::size_t n = rig.on(kPollPath).size();
    CO_ASSERT(co_await until([&] { return rig.on(kPollPath).size() >= n + 1; }));
    EXPECT_EQ(rig.last_poll_body(), "{\"capacity\":1,\"sessions\":[]}");
    EXPECT_EQ(rig.answers_to(1), std::vector<std::string>{error_answer(1, "the request has no journey")});
    rig.server.release_held();
    co_await serving->stop();
  });
}

// ---- paired check-in and stop -----------------------------------------------------------

TEST(PairedMode, ChecksInAtItsOwnPaceWithTheEngineFacts) {
  Rig rig;
  qn::testing::LogCapture capture("warn");
  run_on_runtime([&]() -> asio::awaitable<void> {
    CO_ASSERT(co_await rig.connect());
    rig.server.set_next_checkin(0);  // the server's cadence is not used
    auto engines = test_engines(rig.gate);
    (void)co_await engines->browser();  // fails: no browser
    // Both loops wait on a clock that moves only when both sleep.
    auto clock = std::make_shared<testing::ManualClock>();
    explore::paired::Timings timings;
    timings.checkin_interval = 300ms;
    timings.serve.session.clock = clock.get();
    auto ex = co_await asio::this_coro::executor;
    auto loop = async::spawn(ex, explore::paired::checkin_loop(*rig.client, rig.token, engines, 3, timings));
    auto rejected = async::spawn(ex, explore::paired::checkin_loop(*rig.client, "qnr_not-issued", engines, 3, timings));
    // Two check-ins of the good loop, and a third of the refused one, which
    // it only sends once the second refusal has been logged.
    auto with_token = [&](const std::string& token) {
      std::size_t n = 0;
      for (const auto& r : rig.on("/agent/v1/helper/checkin")) n += r.header("authorization") == "Bearer " + token;
      return n;
    };
    const auto both_asleep = [&] { return clock->sleepers() == 2; };
    Steps steps;
    CO_ASSERT(co_await testing::drive_until(
        *clock,
        [&] { return both_asleep() && with_token(rig.token) >= 2 && with_token("qnr_not-issued") >= 3; }, &steps,
        both_asleep));
    // One check-in per interval, whatever the server answered: the clock
    // only ever moved a whole interval, and each loop checked in once at the
    // start and once after each move.
    EXPECT_EQ(steps, Steps(steps.size(), 300ms));
    EXPECT_EQ(with_token(rig.token), steps.size() + 1);
    EXPECT_EQ(with_token("qnr_not-issued"), steps.size() + 1);
    loop.abort();
    rejected.abort();
    co_await loop.wait();
    co_await rejected.wait();
    auto checkins = rig.on("/agent/v1/helper/checkin");
    std::size_t mine = 0;
    for (const auto& r : checkins) {
      if (r.header("authorization") != "Bearer " + rig.token) continue;
      ++mine;
      auto body = nlohmann::ordered_json::parse(r.body);
      std::vector<std::string> keys;
      for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
      EXPECT_EQ(keys, (std::vector<std::string>{"version", "applied_artifact", "health", "message", "browser",
                                                "results_dropped", "explore"}));
      EXPECT_EQ(body["version"], "1.0.0-rc.2");
      EXPECT_TRUE(body["applied_artifact"].is_null());
      EXPECT_EQ(body["health"], "failed");
      EXPECT_EQ(body["message"], "browser: no browser here");
      EXPECT_EQ(body["browser"]["available"], false);
      EXPECT_EQ(body["results_dropped"], 0);
      EXPECT_EQ(body["explore"], (nlohmann::ordered_json{{"sessions", 3}}));
    }
    EXPECT_GE(mine, 2u);
  });
  // A refused token is logged at every check-in and the loop goes on.
  EXPECT_GE(count_lines(capture, "checkin: HTTP 401: {\"error\":\"unauthorized\"}"), 2u) << capture.text();
}

TEST(PairedMode, TheStopWaitEndsOnASignalOrWhenSignalsCannotBeCaught) {
  run_on_runtime([&]() -> asio::awaitable<void> {
    auto gate = std::make_shared<std::atomic<bool>>(true);
    auto engines = test_engines(gate);
    auto failed = co_await explore::paired::wait_for_stop(engines, nullptr, "waiting for Ctrl-C: no", 20ms);
    EXPECT_EQ(failed.kind, explore::paired::StopCause::Kind::ctrl_c);
    EXPECT_EQ(failed.error, std::optional<std::string>("waiting for Ctrl-C: no"));

    async::ShutdownSignals signals(co_await asio::this_coro::executor);
    auto ex = co_await asio::this_coro::executor;
    auto waiting = async::spawn(ex, explore::paired::wait_for_stop(engines, &signals, "", 20ms));
    co_await async::sleep_for(100ms);
    EXPECT_FALSE(waiting.done());  // no worker in the slot: the tray never ends it
    ::raise(SIGINT);
    auto cause = co_await async::with_timeout(10s, waiting.join());
    CO_ASSERT(cause.has_value());
    EXPECT_EQ(cause->kind, explore::paired::StopCause::Kind::ctrl_c);
    EXPECT_FALSE(cause->error.has_value());
  });
}

}  // namespace
}  // namespace qn
