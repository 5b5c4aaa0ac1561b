// Every kind of exploration request end to end: the poll loop against the
// fake server, sessions and a trial run in real headless Chromium on pages
// served on 127.0.0.1 by the test.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/co_assert.hpp"
#include "core/async/timeout.hpp"
#include "core/log.hpp"
#include "explore/serve.hpp"
#include "support/fake_server/fake_server.hpp"
#include "support/page_browser_support.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"

namespace qn {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeServer;
namespace asio = boost::asio;

std::string uuid(int n) { return fmt::format("00000000-0000-4000-8000-{:012d}", n); }

std::string request_json(int id, int session, std::string_view op, json body = nullptr) {
  json r = {{"id", uuid(id)}, {"session", uuid(session)}, {"op", op}};
  if (!body.is_null()) r["body"] = std::move(body);
  return r.dump();
}

template <class Pred>
asio::awaitable<bool> until(Pred pred, std::chrono::milliseconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) co_return false;
    co_await async::sleep_for(10ms);
  }
  co_return true;
}

// The answers' bodies to request `id`; each must be compact JSON with every
// object's keys in ascending order, "answer" before "id".
std::vector<std::string> answers_to(const FakeServer& server, int id) {
  std::vector<std::string> out;
  const std::string tail = fmt::format(",\"id\":\"{}\"}}", uuid(id));
  for (auto& body : server.explore_answers()) {
    if (body.size() > tail.size() && body.compare(body.size() - tail.size(), tail.size(), tail) == 0) {
      out.push_back(body);
    }
  }
  return out;
}

// The answer value of the one answer to `id`, checked to be written byte
// for byte as the sorted compact form; null when there is not exactly one.
json answer_of(const FakeServer& server, int id) {
  auto bodies = answers_to(server, id);
  if (bodies.size() != 1) {
    ADD_FAILURE() << "answers to " << id << ": " << bodies.size();
    return nullptr;
  }
  json parsed = json::parse(bodies[0]);  // nlohmann::json keeps keys sorted
  EXPECT_EQ(parsed.dump(), bodies[0]);
  EXPECT_EQ(bodies[0].rfind("{\"answer\":", 0), 0u) << bodies[0];
  return parsed["answer"];
}

TEST(ExploreServeBrowser, EveryRequestKindEndToEnd) {
  testing::HttpServer site;
  site.page("/a", "<!doctype html><title>A page</title><h1>Hello</h1><button id=go onclick=\"this.textContent='Gone'\">Go</button>");
  site.page("/b", "<!doctype html><title>B page</title><p>bee</p>");
  FakeServer server;
  server.set_explore_long_poll(2s);
  qn::testing::LogCapture capture("info");
  testing::ScopedTempDir temp;
  testing::run_on_runtime([&]() -> asio::awaitable<void> {
    auto client = server::client::new_client(server.url(), {});
    CO_ASSERT(client.has_value());
    server::EnrollRequest enroll;
    auto enrolled = co_await server::client::enroll(*client, server.enrollment_token(), std::move(enroll));
    CO_ASSERT(enrolled.has_value());
    auto engines = engines::Engines::create(testing::headless_options(), 2,
                                            engines::DesktopMode::off("not paired with --desktop"), {});
    explore::ServeTimings timings;
    timings.poll_spacing = 20ms;
    auto state = explore::ExploreState::create(*client, enrolled->token, engines, 2, std::nullopt, timings);
    auto serving = explore::Serving::start(co_await asio::this_coro::executor, state);
    int next = 0;
    auto ask = [&](int session, std::string_view op, json body = nullptr) {
      ++next;
      server.queue_explore_request(request_json(next, session, op, std::move(body)));
      return next;
    };
    auto answered = [&](int id) -> asio::awaitable<bool> {
      co_return co_await until([&] { return !answers_to(server, id).empty(); });
    };

    // open, do, observe
    int r = ask(1, "open", {{"start_url", site.url("/a")}, {"allow_hosts", json::array()}});
    CO_ASSERT(co_await answered(r));
    json opened = answer_of(server, r);
    EXPECT_EQ(opened["result"], "passed") << opened.dump();
    EXPECT_EQ(opened["title"], "A page");
    EXPECT_EQ(opened["url"], site.url("/a"));
    EXPECT_FALSE(opened.contains("app"));
    EXPECT_NE(opened["snapshot"].get<std::string>().find("heading \"Hello\""), std::string::npos) << opened.dump();

    r = ask(1, "do", {{"script", "app.click({ css: '#go' });\nprint(app.readText({ css: '#go' }));"}});
    CO_ASSERT(co_await answered(r));
    json done = answer_of(server, r);
    EXPECT_EQ(done["result"], "passed") << done.dump();
    EXPECT_EQ(done["output"], "Gone\n");
    EXPECT_TRUE(done["screenshot"].is_null());

    r = ask(1, "observe", {{"screenshot", true}, {"script", "app.click({ css: '#nothing' })"}});
    CO_ASSERT(co_await answered(r));
    json observed = answer_of(server, r);
    EXPECT_EQ(observed["result"], "passed") << observed.dump();
    EXPECT_TRUE(observed["screenshot"].is_string());
    EXPECT_NE(observed["snapshot"].get<std::string>().find("Gone"), std::string::npos);

    // An open under a held id is refused; the held session is untouched.
    r = ask(1, "open", {{"start_url", site.url("/b")}, {"allow_hosts", json::array()}});
    CO_ASSERT(co_await answered(r));
    EXPECT_EQ(answer_of(server, r), (json{{"error", explore::already_open(*server::parse_uuid(uuid(1)))}}));
    r = ask(1, "observe");
    CO_ASSERT(co_await answered(r));
    EXPECT_EQ(answer_of(server, r)["url"], site.url("/a"));

    // A second session fits the limit of 2, a third does not; a trial run
    // needs a session too.
    r = ask(2, "open", {{"start_url", site.url("/b")}, {"allow_hosts", json::array()}});
    CO_ASSERT(co_await answered(r));
    EXPECT_EQ(answer_of(server, r)["title"], "B page");
    r = ask(3, "open", {{"start_url", site.url("/b")}, {"allow_hosts", json::array()}});
    CO_ASSERT(co_await answered(r));
    EXPECT_EQ(answer_of(server, r), (json{{"error", explore::at_limit(2)}}));
    const json journey = {{"name", "try-b"},
                          {"interval", "5m"},
                          {"timeout", "30s"},
                          {"browser", {{"startUrl", site.url("/b")}, {"allowHosts", json::array()}}},
                          {"script", "app.step('read');\nprint(app.readText('p'));"},
                          {"script_hash", "h1"}};
    r = ask(4, "try", {{"journey", journey}});
    CO_ASSERT(co_await answered(r));
    EXPECT_EQ(answer_of(server, r), (json{{"error", explore::at_limit(2)}}));

    // close, close again; then the session is gone.
    r = ask(2, "close");
    CO_ASSERT(co_await answered(r));
    EXPECT_EQ(answers_to(server, r), std::vector<std::string>{fmt::format("{{\"answer\":{{}},\"id\":\"{}\"}}", uuid(r))});
    r = ask(2, "close");
    CO_ASSERT(co_await answered(r));
    EXPECT_EQ(answers_to(server, r), std::vector<std::string>{fmt::format("{{\"answer\":{{}},\"id\":\"{}\"}}", uuid(r))});
    r = ask(2, "do", {{"script", "print(1)"}});
    CO_ASSERT(co_await answered(r));
    EXPECT_EQ(answer_of(server, r), (json{{"error", explore::kNotHeld}}));

    // With a session free the trial run goes: its report comes in the answer.
    r = ask(4, "try", {{"journey", journey}});
    CO_ASSERT(co_await answered(r));
    json report = answer_of(server, r);
    EXPECT_EQ(report["journey"], "try-b") << report.dump().substr(0, 400);
    EXPECT_EQ(report["result"], "passed") << report.dump().substr(0, 400);
    EXPECT_EQ(report["output"], "bee\n");
    EXPECT_TRUE(report["evidence"].is_array() && !report["evidence"].empty());
    EXPECT_EQ(report["revision"], 0);

    // The server hears of the one held session.
    const std::string one_held = fmt::format("{{\"capacity\":1,\"sessions\":[\"{}\"]}}", uuid(1));
    CO_ASSERT(co_await until([&] {
      auto requests = server.requests();
      for (auto it = requests.rbegin(); it != requests.rend(); ++it)
        if (it->path == "/agent/v1/helper/explore/poll") return it->body == one_held;
      return false;
    }));

    // A session past its idle limit is closed by the loop, but not while a
    // request holds it.
    r = ask(5, "open", {{"start_url", site.url("/b")}, {"allow_hosts", json::array()}});
    CO_ASSERT(co_await answered(r));
    auto idle = state->find(*server::parse_uuid(uuid(5)));
    CO_ASSERT(idle != nullptr);
    {
      auto in_use = co_await idle->lock.lock();
      idle->session.idle_limit = 0ms;
      const std::size_t polls = server.requests().size();
      CO_ASSERT(co_await until([&] { return server.requests().size() >= polls + 3; }));
      EXPECT_TRUE(state->holds(*server::parse_uuid(uuid(5))));
    }
    CO_ASSERT(co_await until([&] { return !state->holds(*server::parse_uuid(uuid(5))); }));
    // Let go of at once, closed right after under the session's own lock.
    bool dead = false;
    for (int i = 0; i < 1000 && !dead; ++i) {
      {
        auto closing = co_await idle->lock.lock();
        dead = explore::session_is_dead(idle->session);
      }
      if (!dead) co_await async::sleep_for(20ms);
    }
    EXPECT_TRUE(dead);
    idle.reset();

    // The end closes the held session before the browser.
    auto browser = co_await engines->browser();
    CO_ASSERT(browser.has_value());
    co_await serving->stop();
    EXPECT_EQ(state->held_count(), 0u);
    auto targets = co_await browser::cdp::send_command(*(*browser)->connection(), "Target.getTargets", json::object());
    CO_ASSERT(targets.has_value());
    std::size_t pages = 0;
    for (const auto& t : (*targets)["targetInfos"])
      if (t["type"] == "page") ++pages;
    EXPECT_EQ(pages, 0u) << targets->dump();
    browser->reset();
    co_await engines->shutdown();
  });
  std::size_t stopped = 0, opened = 0, trials = 0, ended = 0;
  for (const auto& line : capture.lines()) {
    if (line.find("exploration session ended (idle, expired or crashed) session=" + uuid(5)) != std::string::npos) ++ended;
    if (line.find("exploration session stopped") != std::string::npos) ++stopped;
    if (line.find("exploration session opened") != std::string::npos) ++opened;
    if (line.find("trial run finished journey=try-b result=Passed") != std::string::npos) ++trials;
  }
  EXPECT_EQ(opened, 3u) << capture.text();
  EXPECT_EQ(ended, 1u) << capture.text();
  EXPECT_EQ(stopped, 1u) << capture.text();
  EXPECT_EQ(trials, 1u) << capture.text();
  // The profile folder is removed on a thread of its own after the close.
  EXPECT_TRUE(testing::eventually([&] { return testing::profile_folders(temp.path()).empty(); }, 10s));
}

// Looking at a session is not using it: observations (and a "do" without a
// script) do not hold off its idle limit; a script does.
TEST(ExploreServeBrowser, ObservingDoesNotKeepASessionOpen) {
  testing::HttpServer site;
  site.page("/a", "<!doctype html><title>A page</title><h1>Hello</h1>");
  FakeServer server;
  server.set_explore_long_poll(2s);
  testing::ScopedTempDir temp;
  testing::run_on_runtime([&]() -> asio::awaitable<void> {
    auto client = server::client::new_client(server.url(), {});
    CO_ASSERT(client.has_value());
    server::EnrollRequest enroll;
    auto enrolled = co_await server::client::enroll(*client, server.enrollment_token(), std::move(enroll));
    CO_ASSERT(enrolled.has_value());
    auto engines = engines::Engines::create(testing::headless_options(), 2,
                                            engines::DesktopMode::off("not paired with --desktop"), {});
    // The sessions' idle times are on a clock that moves only between the
    // test's rounds of looks. Nothing waits on it meanwhile: the loop polls
    // again at once (the server holds a poll until a request comes) and an
    // observation takes its screenshot without a pause.
    auto clock = std::make_shared<testing::ManualClock>();
    explore::ServeTimings timings;
    timings.poll_spacing = 0ms;
    timings.session.screenshot_pause = 0ms;
    timings.session.clock = clock.get();
    auto state = explore::ExploreState::create(*client, enrolled->token, engines, 2, std::nullopt, timings);
    auto serving = explore::Serving::start(co_await asio::this_coro::executor, state);
    int next = 0;
    auto ask = [&](int session, std::string_view op, json body = nullptr) {
      ++next;
      server.queue_explore_request(request_json(next, session, op, std::move(body)));
      return next;
    };
    auto answered = [&](int id) -> asio::awaitable<bool> {
      co_return co_await until([&] { return !answers_to(server, id).empty(); });
    };
    const json open_body = {{"start_url", site.url("/a")}, {"allow_hosts", json::array()}};
    for (int session : {1, 2}) {
      int r = ask(session, "open", open_body);
      CO_ASSERT(co_await answered(r));
      CO_ASSERT(answer_of(server, r)["result"] == "passed");
      auto held = state->find(*server::parse_uuid(uuid(session)));
      CO_ASSERT(held != nullptr);
      auto guard = co_await held->lock.lock();
      held->session.idle_limit = 5s;
    }
    struct Look {
      int session;
      std::string_view op;
      json body;
      bool keeps_open;
    };
    // Session 1 is only looked at; session 2 gets a script each time.
    const std::vector<Look> looks = {
        {1, "observe", nullptr, false},
        {1, "observe", {{"screenshot", true}}, false},
        {1, "do", json::object(), false},
        {1, "do", {{"script", 7}}, false},
        {2, "do", {{"script", "print(1)"}}, true},
    };
    // Look at both once a second of the clock for twice the idle limit and
    // more: the session only looked at is closed by the loop meanwhile, the
    // one used stays.
    for (std::size_t turn = 0; turn < 12; ++turn) {
      for (const auto& look : looks) {
        if (look.session == 1 && turn % 4 != static_cast<std::size_t>(&look - looks.data())) continue;
        int r = ask(look.session, look.op, look.body);
        CO_ASSERT(co_await answered(r));
      }
      clock->advance(1s);
    }
    EXPECT_FALSE(state->holds(*server::parse_uuid(uuid(1))));
    EXPECT_TRUE(state->holds(*server::parse_uuid(uuid(2))));
    int r = ask(1, "observe");
    CO_ASSERT(co_await answered(r));
    EXPECT_EQ(answer_of(server, r), (json{{"error", explore::kNotHeld}}));
    co_await serving->stop();
    co_await engines->shutdown();
  });
  EXPECT_TRUE(testing::eventually([&] { return testing::profile_folders(temp.path()).empty(); }, 10s));
}

}  // namespace
}  // namespace qn
