// The runner service against the fake server: enrollment, check-in, the
// configuration pull, scheduled runs on each runner's own phase, uploads.
#include "service/backends.hpp"
#include "service/schedule.hpp"
#include "service/service.hpp"

#include "core/async/task.hpp"
#include "fake_engine.hpp"
#include "server/client.hpp"
#include "server/state.hpp"
#include "support.hpp"
#include "support/fake_server/fake_server.hpp"

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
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

// A journey that names a secret and one that names none. config.json keeps
// no secret values: after a restart "checkout" waits for the next pull.
const char* kSecretAndPlainConfig = R"J({"abi":1,"revision":5,"journeys":[{"name":"checkout","interval":"60s",
  "timeout":"30s","browser":{"startUrl":"http://127.0.0.1:1/","allowHosts":["127.0.0.1"]},
  "secrets":{"pw":"shop-password@v2"},"script":"app.step('a')","script_hash":"abc"},
  {"name":"plain","interval":"45s","timeout":"30s","browser":{"startUrl":"http://127.0.0.1:1/","allowHosts":["127.0.0.1"]},
  "script":"app.step('b')","script_hash":"def"}],
  "secrets":{"shop-password":"correct-horse"}})J";

// The reports the fake server received, in the order they came.
std::vector<nlohmann::json> uploaded_reports(const qn::testing::FakeServer& fake) {
  std::vector<nlohmann::json> out;
  for (const auto& req : fake.requests()) {
    if (req.path != server::client::kResultsPath) continue;
    for (const auto& part : qn::testing::parse_form(req.header("content-type"), req.body)) {
      if (part.name != "results") continue;
      for (auto& rep : nlohmann::json::parse(part.data)) out.push_back(rep);
    }
  }
  return out;
}

std::size_t requests_to(const qn::testing::FakeServer& fake, std::string_view path) {
  std::size_t n = 0;
  for (const auto& req : fake.requests()) n += req.path == path;
  return n;
}

bool sleeps_for(const ManualClock& clock, std::chrono::nanoseconds d) {
  auto p = clock.pending();
  return std::find(p.begin(), p.end(), d) != p.end();
}

TEST(Service, AfterARestartWhileTheServerIsDownTheFirstReportOfAJourneyThatWaitedForItsSecretsCountsWhatItMissed) {
  run_main([]() -> asio::awaitable<void> {
    qn::testing::FakeServer fake;
    fake.assign_config("art-1", kSecretAndPlainConfig);
    fake.set_next_checkin(30);
    Runner first;
    co_await first.start(fake);
    CO_ASSERT_TRUE(co_await eventually([&] {
      return std::filesystem::exists(server::state::applied_path(first.dir.path()));
    }, 20s));
    CO_ASSERT_TRUE(first.started() != nullptr);  // after the identity was set
    CO_ASSERT_TRUE(first.identity.has_value());
    const std::string instance = first.identity->instance_id;
    co_await first.stop();

    // The same host starts again, with the state its first start left.
    Runner again;
    std::filesystem::copy(first.dir.path(), again.dir.path(),
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    constexpr int kMissed = 5;
    const auto start = wall_ms(*again.clock);
    std::vector<std::uint64_t> due{next_due_ms(start, phase_ms("checkout", instance, Duration::from_secs(60)), 60000)};
    while (due.size() < kMissed) due.push_back(due.back() + 60000);
    // The server is down, and asks to be called again just after the last of
    // those due times (before the next): the pull that brings the secret
    // comes then. Uploads fail too, for ten minutes (the queue keeps what
    // runs meanwhile: fewer reports than it holds).
    const std::uint64_t back_s = (due.back() - start) / 1000 + 1;
    fake.push(std::string(server::client::kCheckinPath),
              {503, {{"Retry-After", std::to_string(back_s)}}, R"({"error":"down for maintenance"})"});
    fake.push(std::string(server::client::kResultsPath),
              {503, {{"Retry-After", "600"}}, R"({"error":"down for maintenance"})"});
    co_await again.start(fake);
    // Asleep: the check-in loop (after its failed check-in), the uploader,
    // the schedule of "plain" and the wait of "checkout".
    CO_ASSERT_TRUE(co_await eventually([&] {
      return requests_to(fake, server::client::kCheckinPath) == 2 && again.clock->sleepers() == 4;
    }, 20s));
    auto state = again.started();
    CO_ASSERT_TRUE(state != nullptr);
    EXPECT_TRUE(state->journey("plain"));
    EXPECT_FALSE(state->journey("checkout")) << "it waits for the pull that brings its secret";
    // Nothing under way: the four sleep, no run goes on and no report is on
    // its way to the queue. The clock moves only then, so that no run is
    // still going at its journey's next due time.
    const auto quiet = [&] {
      return again.clock->sleepers() == 4 && !state->running_flag("plain")->load() &&
             !state->running_flag("checkout")->load() && state->writes_in_flight() == 0;
    };
    // Each due time of "checkout" in turn, once its wait sleeps toward it
    // (after the first, that sleep is the one of exactly one interval).
    for (std::size_t k = 0; k < due.size(); ++k) {
      if (k > 0) CO_ASSERT_TRUE(co_await eventually([&] { return quiet() && sleeps_for(*again.clock, 60s); }, 20s));
      again.clock->advance(std::chrono::milliseconds(due[k] - wall_ms(*again.clock)));
    }
    CO_ASSERT_TRUE(co_await eventually([&] { return quiet() && sleeps_for(*again.clock, 60s); }, 20s));
    EXPECT_FALSE(state->journey("checkout"));
    // The server is back: the check-in it asked for pulls the configuration.
    again.clock->advance(std::chrono::milliseconds(start + back_s * 1000 - wall_ms(*again.clock)));
    CO_ASSERT_TRUE(co_await eventually([&] { return state->journey("checkout").has_value(); }, 20s));
    const auto checkout_uploaded = [&] {
      for (const auto& rep : uploaded_reports(fake)) {
        if (rep["journey"] == "checkout") return true;
      }
      return false;
    };
    CO_ASSERT_TRUE(co_await qn::testing::drive_until(*again.clock, checkout_uploaded, nullptr, quiet));
    const auto reports = uploaded_reports(fake);
    std::vector<std::uint64_t> checkout_skips;
    std::size_t plain_runs = 0;
    for (const auto& rep : reports) {
      const auto skipped = rep["skipped_since_last"].get<std::uint64_t>();
      if (rep["journey"] == "checkout") {
        checkout_skips.push_back(skipped);
      } else {
        ++plain_runs;
        EXPECT_EQ(skipped, 0u) << "plain ran at its due times";
      }
      EXPECT_EQ(rep["result"], "passed") << rep.dump() << ": no false error";
    }
    // The reports of the time the uploads waited, oldest first.
    CO_ASSERT_TRUE(!checkout_skips.empty());
    EXPECT_EQ(checkout_skips[0], static_cast<std::uint64_t>(kMissed)) << "its first report";
    for (std::size_t i = 1; i < checkout_skips.size(); ++i) EXPECT_EQ(checkout_skips[i], 0u) << "report " << i;
    EXPECT_GT(plain_runs, 0u);
    co_await again.stop();
  });
}

}  // namespace
}  // namespace qn::service
