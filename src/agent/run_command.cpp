/*
 * Runs the agent as a service until the service ends or a stop signal comes, then shuts it down in
 * stages and yields the exit code. run_command() prepares a RunnerSession, starts its run() beside
 * a signal waiter, and calls stop() once both tasks have ended. prepare() builds the engines, the
 * server client and the service's parts; run() hands them to the service, whose on_running
 * callback stores the state and the exploration loop that stop() later takes down. The members
 * stop() reads are guarded by mutex_.
 */
#include "agent/run_command.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <cstdio>
#include <optional>

#include "browser/browser.hpp"
#include "core/async/pool.hpp"
#include "core/async/runtime.hpp"
#include "core/async/sync.hpp"
#include "core/async/task.hpp"
#include "core/async/timeout.hpp"
#include "core/log.hpp"
#include "core/mask.hpp"
#include "engines/engines.hpp"
#include "explore/serve.hpp"
#include "server/client.hpp"
#include "server/state.hpp"
#include "service/backends.hpp"
#include "service/service.hpp"

namespace qn::agent {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTarget = "quarnel_agent::service";

// What build() makes and run() uses up. The engines and the client stand beside parts, which wraps
// both for the service, because exploration takes them directly.
struct Pieces {
  std::shared_ptr<qn::engines::Engines> engines;
  std::optional<qn::server::ApiClient> client;
  qn::service::ServiceConfig config;
  qn::service::ServiceParts parts;
};

// The one error returned is the client's, and it comes before the engines are created.
qn::Result<Pieces> build(const AgentConfig& c) {
  qn::server::TlsFiles tls{c.client_cert, c.client_key, c.ca_cert};
  auto client = qn::server::client::new_client(c.server_url, tls);
  if (!client) return client.error();
  const qn::browser::LaunchOptions launch = qn::browser::launch_options(c);
  auto mode = c.desktop_user ? qn::engines::DesktopMode::user_session(*c.desktop_user)
                             : qn::engines::DesktopMode::off("desktop_user is not set in agent.toml");
  Pieces b;
  b.engines = qn::engines::Engines::create(launch, c.concurrency, mode, c.desktop_apps);
  b.config.server_url = c.server_url;
  b.config.enrollment_token = c.enrollment_token;
  b.config.state_dir = c.state_dir;
  b.config.concurrency = c.concurrency;
  b.config.explore_sessions = c.explore_sessions;
  b.parts.clock = qn::system_clock();
  b.parts.engines = qn::service::engine_access(b.engines, b.parts.clock);
  // Copied before the next line moves the original into the server access; the other way round
  // this would copy a moved-from client.
  b.client = *client;
  b.parts.server = qn::service::server_access(std::move(*client));
  b.parts.env = [](std::string_view name) { return qn::service::process_env(name); };
  b.parts.enroll_request = [](qn::server::BrowserHealth browser, qn::server::DesktopHealth desktop) {
    return qn::server::enroll_request_for_this_host(std::move(browser), std::move(desktop));
  };
  return b;
}

// Whole seconds for the log lines, cut toward zero: 1500 ms gives 1, 900 ms gives 0.
std::int64_t seconds(std::chrono::milliseconds d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

}  // namespace

struct RunnerSession::Built : Pieces {};

RunnerSession::RunnerSession(std::shared_ptr<const AgentConfig> config) : config_(std::move(config)) {}

// Defaulted here, where Built is complete: built_ needs the full type to delete it.
RunnerSession::~RunnerSession() = default;

// May be called again: once built_ is set it returns at once, so run() can call it after
// run_command() has. A failed build leaves built_ empty, and the next call tries again.
qn::Result<void> RunnerSession::prepare() {
  if (built_) return {};
  auto b = build(*config_);
  if (!b) return b.error();
  built_ = std::make_unique<Built>();
  static_cast<Pieces&>(*built_) = std::move(*b);
  std::lock_guard lock(mutex_);
  // A copy for stop(), since run() moves built_->parts into the service.
  engines_ = built_->parts.engines;
  return {};
}

// Good for one call per session: config and parts are moved out at the end while built_ stays set,
// so prepare() would not build them again.
asio::awaitable<qn::Result<void>> RunnerSession::run() {
  if (auto prepared = prepare(); !prepared) co_return prepared.error();
  auto ex = co_await asio::this_coro::executor;
  // Exploration starts once the service runs (also with a session limit of
  // 0: "run" requests still come).
  auto client = *built_->client;
  auto engines = built_->engines;
  const std::uint32_t limit = built_->config.explore_sessions;
  // Captures `this`, so the session must outlive the service; service_body holds a shared_ptr to
  // it. Until this callback has run, state_ and serving_ are empty.
  built_->parts.on_running = [this, ex, client, engines, limit](std::shared_ptr<qn::service::ServiceState> state,
                                                                const std::string& token,
                                                                qn::service::ManualRunHandler handler) {
    auto explore = qn::explore::ExploreState::create(client, token, engines, limit, std::move(handler));
    auto serving = qn::explore::Serving::start(ex, std::move(explore));
    std::lock_guard lock(mutex_);
    state_ = std::move(state);
    serving_ = std::move(serving);
  };
  co_return co_await qn::service::run_service(std::move(built_->config), std::move(built_->parts));
}

// Each timed wait has its own bound; when one passes, that is logged and the next stage still
// starts, so the bounds add up. If the service never got running, only the engines are closed.
asio::awaitable<void> RunnerSession::stop(StopBounds bounds) {
  std::shared_ptr<qn::service::ServiceState> state;
  std::unique_ptr<qn::explore::Serving> serving;
  std::shared_ptr<qn::service::EngineAccess> engines;
  {
    // Held only to take the members: the lock must not span a co_await, which may resume on
    // another thread. Moving serving_ out means a second call finds no exploration to stop.
    std::lock_guard lock(mutex_);
    state = state_;
    serving = std::move(serving_);
    engines = engines_;
  }
  // Runs are cut short at once: each ends with its report queued, or with nothing.
  if (state) state->runs.abort_all();
  if (serving) {
    // The loop first, then its requests and sessions (their pages close
    // before the browser does).
    auto stopping = serving->stop();
    if (!co_await qn::async::with_timeout(bounds.exploration, std::move(stopping))) {
      qn::log::warn(kTarget, fmt::format("exploration did not stop within {} s", seconds(bounds.exploration)));
    }
    serving.reset();
  }
  if (state) {
    if (!co_await qn::async::with_timeout(bounds.runs, state->runs.wait_all())) {
      qn::log::warn(kTarget, fmt::format("runs did not end within {} s", seconds(bounds.runs)));
    }
    // Every report made is in the queue's files before the service ends.
    if (!co_await qn::async::with_timeout(bounds.writes, state->writes_done())) {
      qn::log::error(kTarget, fmt::format("results being queued were not written within {} s",
                                          seconds(bounds.writes)),
                     {{"results", static_cast<std::uint64_t>(state->writes_in_flight())}});
    }
    auto last = [state] { state->at_stop(); };
    co_await qn::async::blocking(std::move(last));
    std::lock_guard lock(mutex_);
    state_.reset();
  }
  if (engines && !co_await qn::async::with_timeout(bounds.engines, engines->shutdown())) {
    qn::log::warn(kTarget, fmt::format("the engines did not close within {} s", seconds(bounds.engines)));
  }
}

asio::awaitable<int> run_command(AgentConfig config) {
  auto ex = co_await asio::this_coro::executor;
  qn::async::ShutdownSignals signals(ex);
  // Copied first, as config is moved into the session on the next line.
  const std::filesystem::path state_dir = config.state_dir;
  auto session = std::make_shared<RunnerSession>(std::make_shared<const AgentConfig>(std::move(config)));
  if (auto prepared = session->prepare(); !prepared) {
    std::fputs(qn::mask_protected(fmt::format("error: {}\n", prepared.error().message)).c_str(), stderr);
    co_return 1;
  }
  // The state directory decides what runs and what is uploaded: one that
  // anyone else could have written is refused before anything starts.
  if (auto checked = qn::server::state::prepare_state_dir(state_dir); !checked) {
    std::fputs(fmt::format("error: {}\n", checked.error().message).c_str(), stderr);
    co_return 1;
  }
  auto done = std::make_shared<qn::async::Notify>();
  // Empty while the service runs, then its result, which tells a failed service from one still
  // running when a signal came.
  auto outcome = std::make_shared<std::optional<qn::Result<void>>>();
  // State comes in as parameters, which the coroutine frame keeps; captures would live in the
  // lambda object instead.
  auto service_body = [](std::shared_ptr<RunnerSession> session, std::shared_ptr<std::optional<qn::Result<void>>> out,
                         std::shared_ptr<qn::async::Notify> done) -> asio::awaitable<void> {
    *out = co_await session->run();
    done->notify_one();
  };
  // The stop signal caught (0: none).
  auto caught = std::make_shared<std::atomic<int>>(0);
  // `s` points at a local of run_command(), so this task must have ended before that returns;
  // signal.wait() below sees to it.
  auto signal_body = [](qn::async::ShutdownSignals* s, std::shared_ptr<std::atomic<int>> caught,
                        std::shared_ptr<qn::async::Notify> done) -> asio::awaitable<void> {
    caught->store(co_await s->wait());
    done->notify_one();
  };
  auto service = qn::async::spawn(ex, service_body(session, outcome, done));
  auto signal = qn::async::spawn(ex, signal_body(&signals, caught, done));
  co_await done->wait();
  int code = 0;
  // A service error wins over a signal and gives 1, even when both came. A service that ended
  // without error gives 0 unless a signal was caught.
  if (outcome->has_value() && !**outcome) {
    std::fputs(qn::mask_protected(fmt::format("error: {}\n", (*outcome)->error().message)).c_str(), stderr);
    code = 1;
  } else {
    qn::log::info(kTarget, "stopping");
    if (const int sig = caught->load(); sig != 0) code = qn::async::served_exit_code(sig);
  }
  // Either task may still be running. Both are ended before stop(), so that run() is over and
  // cannot store a new state_ or serving_ after stop() has taken them.
  service.abort();
  signal.abort();
  co_await service.wait();
  co_await signal.wait();
  co_await session->stop();
  if (code != 1) qn::log::info(kTarget, "stopped");
  co_return code;
}

}  // namespace qn::agent
