// The runner service against the fake server: enrollment, check-in, the
// configuration pull, scheduled runs on each runner's own phase, uploads.
#include "service/backends.hpp"
#include "service/schedule.hpp"
#include "service/service.hpp"

#include "core/async/task.hpp"
#include "fake_engine.hpp"
#include "server/client.hpp"
#include "support.hpp"
#include "support/fake_server/fake_server.hpp"

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <set>

namespace qn::service {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;
using testing::eventually;
using testing::FakeEngine;
using testing::run_main;
using testing::TempDir;
namespace asio = boost::asio;

const char* kConfig = R"J({"abi":1,"revision":5,"journeys":[{"name":"checkout","interval":"60s","timeout":"30s",
  "browser":{"startUrl":"http://127.0.0.1:1/","allowHosts":["127.0.0.1"]},
  "secrets":{"pw":"shop-password@v2"},"script":"app.step('a')","script_hash":"abc"}],
  "secrets":{"shop-password":"correct-horse"}})J";

struct Runner {
  TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>(clock);
  std::shared_ptr<ServiceState> state;  // set by the service's thread: read it through started() until then
  std::mutex state_mutex;
  std::optional<server::State> identity;

  std::shared_ptr<ServiceState> started() {
    std::lock_guard lock(state_mutex);
    return state;
  }
  qn::async::Task<Result<void>> task;

  asio::awaitable<void> start(const qn::testing::FakeServer& fake) {
    auto client = server::client::new_client(fake.url(), {});
    EXPECT_TRUE(client);
    ServiceConfig config;
    config.server_url = fake.url();
    config.enrollment_token = fake.enrollment_token();
    config.state_dir = dir.path();
    config.concurrency = 2;
    ServiceParts parts;
    parts.clock = clock;
    parts.engines = engine;
    parts.server = server_access(std::move(*client));
    parts.env = [](std::string_view) { return std::optional<std::string>(); };
    parts.enroll_request = [](server::BrowserHealth b, server::DesktopHealth d) {
      return server::enroll_request_for_this_host(std::move(b), std::move(d));
    };
    parts.on_identity = [this](const server::State& s) { identity = s; };
    parts.on_running = [this](std::shared_ptr<ServiceState> s, const std::string&, ManualRunHandler) {
      std::lock_guard lock(state_mutex);
      state = s;
    };
    task = qn::async::spawn(co_await asio::this_coro::executor, run_service(std::move(config), std::move(parts)));
  }
  asio::awaitable<void> stop() {
    task.abort();
    co_await task.wait();
    if (state) {
      state->runs.abort_all();
      co_await state->runs.wait_all();
    }
  }
};

std::uint64_t wall_ms(const Clock& c) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(c.wall().time_since_epoch()).count());
}

TEST(Service, TwoRunnersEnrollPullRunOnTheirOwnPhaseAndUpload) {
  run_main([]() -> asio::awaitable<void> {
    qn::testing::FakeServer fake;
    fake.assign_config("art-1", kConfig);
    fake.set_next_checkin(30);
    Runner a, b;
    co_await a.start(fake);
    co_await b.start(fake);
    for (Runner* r : {&a, &b}) {
      CO_ASSERT_TRUE(co_await eventually([&] {
        auto s = r->started();
        return s && s->journey("checkout");
      }, 20s));
      EXPECT_EQ(r->state->journey("checkout")->plan.secrets.values.at("pw"), "correct-horse");
    }
    CO_ASSERT_TRUE(a.identity && b.identity);
    EXPECT_NE(a.identity->instance_id, b.identity->instance_id);
    EXPECT_TRUE(fake.token_valid(a.identity->token));
    // Each runner's first run comes at its own phase of the 60 s grid.
    for (Runner* r : {&a, &b}) {
      const auto phase = phase_ms("checkout", r->identity->instance_id, Duration::from_secs(60));
      // Moved straight to the first due time (waking what sleeps until then),
      // and no further until the run has started.
      const auto now = wall_ms(*r->clock);
      const auto wait = std::chrono::milliseconds(next_due_ms(now, phase, 60000) - now);
      CO_ASSERT_TRUE(co_await eventually([&] {
        auto p = r->clock->pending();
        return std::find(p.begin(), p.end(), std::chrono::nanoseconds(wait)) != p.end();
      }, 20s));
      r->clock->advance(wait);
      CO_ASSERT_TRUE(co_await eventually([&] { return !r->engine->started().empty(); }, 20s));
      EXPECT_EQ(wall_ms(*r->clock) % 60000, phase) << r->identity->instance_id;
    }
    // Both reports reach the server, each with its runner's token.
    auto uploads = [&] {
      std::vector<nlohmann::json> out;
      for (const auto& req : fake.requests()) {
        if (req.path != server::client::kResultsPath) continue;
        for (const auto& part : qn::testing::parse_form(req.header("content-type"), req.body)) {
          if (part.name == "results") {
            for (auto& rep : nlohmann::json::parse(part.data)) {
              rep["token"] = req.header("authorization");
              out.push_back(rep);
            }
          }
        }
      }
      return out;
    };
    CO_ASSERT_TRUE(co_await eventually([&] { return uploads().size() == 2; }, 20s));
    std::set<std::string> tokens;
    for (const auto& rep : uploads()) {
      EXPECT_EQ(rep["journey"], "checkout");
      EXPECT_EQ(rep["revision"], 5);
      tokens.insert(rep["token"].get<std::string>());
    }
    EXPECT_EQ(tokens, (std::set<std::string>{"Bearer " + a.identity->token, "Bearer " + b.identity->token}));
    CO_ASSERT_TRUE(co_await eventually([&] { return a.state->queue.size() == 0 && b.state->queue.size() == 0; }));
    // The request bodies never carry the secret's value, config.json neither.
    for (const auto& req : fake.requests()) {
      if (req.path != server::client::kConfigPath) {
        EXPECT_EQ(req.body.find("correct-horse"), std::string::npos) << req.path;
      }
    }
    co_await a.stop();
    co_await b.stop();
  });
}

}  // namespace
}  // namespace qn::service
