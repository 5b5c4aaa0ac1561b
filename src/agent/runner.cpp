/*
 * Builds the server client, the engines and the service's parts from the config, then runs the
 * service with exploration attached, either until the calling coroutine is cancelled or as a
 * console command that stops itself on a signal. Both ways take the same route: build() fills a
 * Built, serve_exploration() hooks into its on_running, and run_service() takes over its config
 * and parts by move, so whatever is needed later has to be copied out before that. The command
 * form also keeps the service state and the exploration loop in shared slots, which on_running
 * fills and the stop empties.
 */
#include "agent/runner.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include <cstdio>
#include <optional>

#include "browser/browser.hpp"
#include "core/async/runtime.hpp"
#include "core/async/sync.hpp"
#include "core/async/task.hpp"
#include "core/async/timeout.hpp"
#include "core/log.hpp"
#include "core/mask.hpp"
#include "engines/engines.hpp"
#include "explore/serve.hpp"
#include "platform/session.hpp"
#include "server/client.hpp"
#include "server/state.hpp"
#include "service/real.hpp"
#include "service/service.hpp"

namespace agent {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTarget = "quarnel_agent::service";

// What build() hands over. client is optional so that a Built can exist before it is set; build()
// returns a Built only with it set.
struct Built {
  std::shared_ptr<qn::engines::Engines> engines;
  std::optional<qn::server::ApiClient> client;
  qn::service::ServiceConfig config;
  qn::service::ServiceParts parts;
};

qn::Result<Built> build(const AgentConfig& c) {
  qn::server::TlsFiles tls{c.client_cert, c.client_key, c.ca_cert};
  // Comes first because it is the one step whose failure is returned: no engines have been created
  // by then.
  auto client = qn::server::client::new_client(c.server_url, tls);
  if (!client) return client.error();
  qn::LaunchOptions launch = qn::browser::launch_options(c);
  launch.as_local_service = qn::platform::session::is_system_profile();
  auto mode = c.desktop_user ? qn::engines::DesktopMode::user_session(*c.desktop_user)
                             : qn::engines::DesktopMode::off("desktop_user is not set in agent.toml");
  Built b;
  b.engines = qn::engines::Engines::create(launch, c.concurrency, mode, c.desktop_apps);
  b.config.server_url = c.server_url;
  b.config.enrollment_token = c.enrollment_token;
  b.config.state_dir = c.state_dir;
  b.config.concurrency = c.concurrency;
  b.config.explore_sessions = c.explore_sessions;
  b.parts.clock = qn::service::system_clock();
  b.parts.engines = qn::service::engine_access(b.engines, b.parts.clock);
  // Copied here and moved on the next line; the other way round exploration would be left with a
  // moved-from client.
  b.client = *client;
  b.parts.server = qn::service::server_access(std::move(*client));
  b.parts.env = [](std::string_view name) { return qn::service::process_env(name); };
  b.parts.enroll_request = [](qn::server::BrowserHealth browser, qn::server::DesktopHealth desktop) {
    return qn::server::enroll_request_for_this_host(std::move(browser), std::move(desktop));
  };
  return b;
}

// Starts the exploration poll loop once the service runs (also with a
// session limit of 0: "run" requests still come), into `serving`.
void serve_exploration(Built& b, const asio::any_io_executor& ex,
                       std::shared_ptr<std::unique_ptr<qn::explore::Serving>> serving) {
  // Copies for the callback to capture: b's config and parts are moved away when the service
  // starts, so the callback must not refer to b.
  auto client = *b.client;
  auto engines = b.engines;
  const std::uint32_t limit = b.config.explore_sessions;
  b.parts.on_running = [=](std::shared_ptr<qn::service::ServiceState>, const std::string& token,
                           qn::service::ManualRunHandler handler) {
    auto state = qn::explore::ExploreState::create(client, token, engines, limit, std::move(handler));
    *serving = qn::explore::Serving::start(ex, std::move(state));
  };
}

}  // namespace

asio::awaitable<qn::Result<void>> runner_service(std::shared_ptr<const AgentConfig> config) {
  auto built = build(*config);
  if (!built) co_return built.error();
  // Dropped with this coroutine: the loop and its requests are aborted.
  auto serving = std::make_shared<std::unique_ptr<qn::explore::Serving>>();
  // Has to come before the moves below, which take away the config it reads and the parts it sets
  // on_running in.
  serve_exploration(*built, co_await asio::this_coro::executor, serving);
  co_return co_await qn::service::run_service(std::move(built->config), std::move(built->parts));
}

asio::awaitable<int> run_command(AgentConfig config) {
  auto ex = co_await asio::this_coro::executor;
  qn::async::ShutdownSignals signals(ex);
  auto built = build(config);
  if (!built) {
    std::fputs(qn::mask_protected(fmt::format("error: {}\n", built.error().message)).c_str(), stderr);
    co_return 1;
  }
  // The state directory decides what runs and what is uploaded: one that
  // anyone else could have written is refused before anything starts.
  if (auto checked = qn::server::state::prepare_state_dir(config.state_dir); !checked) {
    std::fputs(fmt::format("error: {}\n", checked.error().message).c_str(), stderr);
    co_return 1;
  }
  auto engines = built->engines;
  // Kept for the shutdown at the end, because the parts are moved into the service's task.
  auto access = built->parts.engines;
  auto seen = std::make_shared<std::shared_ptr<qn::service::ServiceState>>();
  auto serving = std::make_shared<std::unique_ptr<qn::explore::Serving>>();
  serve_exploration(*built, ex, serving);
  // Wraps the callback set by serve_exploration(): the capture copies it before the assignment
  // replaces it. Inside, *seen gets its copy of the state before the state is moved on.
  built->parts.on_running = [seen, explore = built->parts.on_running](
                                std::shared_ptr<qn::service::ServiceState> state, const std::string& token,
                                qn::service::ManualRunHandler handler) {
    *seen = state;
    explore(std::move(state), token, std::move(handler));
  };
  // Notified by both tasks, so the wait below ends with whichever finishes first, the service or
  // the signal wait.
  auto done = std::make_shared<qn::async::Notify>();
  auto outcome = std::make_shared<std::optional<qn::Result<void>>>();
  // This coroutine and the next take all they use as parameters, which are kept in the coroutine's
  // frame; captures would live in the lambda object instead.
  auto service_body = [](qn::service::ServiceConfig c, qn::service::ServiceParts p,
                         std::shared_ptr<std::optional<qn::Result<void>>> out,
                         std::shared_ptr<qn::async::Notify> done) -> asio::awaitable<void> {
    *out = co_await qn::service::run_service(std::move(c), std::move(p));
    done->notify_one();
  };
  auto signal_body = [](qn::async::ShutdownSignals* s, std::shared_ptr<qn::async::Notify> done) -> asio::awaitable<void> {
    co_await s->wait();
    done->notify_one();
  };
  auto service = qn::async::spawn(ex, service_body(std::move(built->config), std::move(built->parts), outcome, done));
  auto signal = qn::async::spawn(ex, signal_body(&signals, done));
  co_await done->wait();
  int code = 0;
  // An empty outcome means that the signal came first. Only a service that ended with an error
  // gives 1.
  if (outcome->has_value() && !**outcome) {
    std::fputs(qn::mask_protected(fmt::format("error: {}\n", (*outcome)->error().message)).c_str(), stderr);
    code = 1;
  } else {
    qn::log::info(kTarget, "stopping");
  }
  // Both tasks are ended and awaited before the slots are read: the service could otherwise still
  // fill them through on_running, and signal_body holds a pointer to signals in this frame.
  service.abort();
  signal.abort();
  co_await service.wait();
  co_await signal.wait();
  if (*serving) {
    // The loop first, then its requests and sessions (their pages close
    // before the browser does).
    auto stopping = (*serving)->stop();
    // Running out of time is only logged and the stop goes on; the three limits add up to 15 + 10
    // + 10 = 35 s.
    if (!co_await qn::async::with_timeout(15s, std::move(stopping))) qn::log::warn(kTarget, "exploration did not stop within 15 s");
    serving->reset();
  }
  if (*seen) {
    (*seen)->runs.abort_all();
    auto runs = (*seen)->runs.wait_all();
    if (!co_await qn::async::with_timeout(10s, std::move(runs))) qn::log::warn(kTarget, "runs did not end within 10 s");
    seen->reset();
  }
  // Comes last, as the exploration sessions and the runs ended above work on these engines.
  if (!co_await qn::async::with_timeout(10s, access->shutdown())) qn::log::warn(kTarget, "the engines did not close within 10 s");
  if (code == 0) qn::log::info(kTarget, "stopped");
  co_return code;
}

}  // namespace agent
