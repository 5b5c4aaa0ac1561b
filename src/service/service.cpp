#include "service/service.hpp"

#include "core/async/pool.hpp"
#include "core/async/task.hpp"
#include "core/log.hpp"
#include "core/mask.hpp"
#include "core/utf8.hpp"
#include "server/state.hpp"
#include "server/tokens.hpp"
#include "service/timing.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <cstdlib>

namespace qn::service {

namespace asio = boost::asio;

std::optional<std::string> process_env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v || !utf8::is_valid(v)) return std::nullopt;
  return std::string(v);
}

namespace {

// The identity the service goes on with; its runner token is masked from
// now on in everything the agent writes.
server::State adopt(server::State identity) {
  protect_value("runner_token", identity.token);
  return identity;
}

// What a failed enrollment logs: the error, and when the server refused the
// token itself (401, 403), that the token is at fault, where it is set and
// that a mended one is read at the next start (the configuration is read
// once). The retry goes on as for any other error.
std::string enrollment_failure(const server::ApiError& error) {
  std::string out = fmt::format("enrollment: {}", error.text());
  if (error.is_status() && (error.status == 401 || error.status == 403)) {
    out += "; the server refused the enrollment token: check it (enrollment_token or enrollment_token_file in "
           "agent.toml, --enrollment-token or QUARNEL_ENROLLMENT_TOKEN), then restart the agent";
  }
  return out;
}

}  // namespace

asio::awaitable<server::State> settle_identity(const ServiceConfig& config, ServiceParts& parts) {
  auto& clock = *parts.clock;
  if (config.enrollment_token) protect_value("enrollment_token", *config.enrollment_token);
  // The stored enrollment first.
  std::optional<std::string> other_server;  // of a stored identity issued by another server
  for (std::uint32_t attempt = 1;; ++attempt) {
    auto loaded = server::state::load_state(config.state_dir);
    if (loaded) {
      if (*loaded) {
        auto stored = std::move(**loaded);
        if (auto mine = server::state::identity_for(stored, config.server_url)) {
          // No enrollment is sent: the identity of an earlier start goes on.
          log::info(kTarget, "resumed", {{"instance_id", mine->instance_id}});
          co_return adopt(std::move(*mine));
        }
        // Its token belongs to another server: never sent anywhere else.
        other_server = stored.server_url;
      }
      break;
    }
    log::error(kTarget, fmt::format("state: {}", loaded.error().message));
    if (loaded.error().fault == server::state::LoadFault::unparsable) {
      if (auto aside = server::state::keep_aside(server::state::state_path(config.state_dir)); !aside) {
        log::warn(kTarget, fmt::format("state: {}", aside.error().message));
      }
      break;
    }
    // Unreadable now (access, I/O): it may hold a good identity, so it is
    // read again later rather than replaced by a new enrollment.
    co_await clock.sleep_for(kEnrollRetry.backoff(attempt, clock.wall()));
  }
  // Then an identity given in the environment.
  auto token = parts.env("QUARNEL_HELPER_TOKEN");
  auto instance = parts.env("QUARNEL_INSTANCE_ID");
  const bool env_identity = token && instance && server::is_runner_token(*token);
  if (other_server) {
    if (!env_identity && !config.enrollment_token) {
      // Nothing to go on with here: the stored enrollment stays as it is,
      // and the operator learns the two ways out.
      for (;;) {
        log::error(kTarget,
                   fmt::format("enrolled with {} but server_url is {}: set server_url back to {}, or give an enrollment "
                               "token for {} (enrollment_token, --enrollment-token or QUARNEL_ENROLLMENT_TOKEN) to "
                               "enroll there",
                               *other_server, config.server_url, *other_server, config.server_url),
                   {{"enrolled", *other_server}, {"configured", config.server_url}});
        co_await clock.sleep_for(std::chrono::seconds(60));
      }
    }
    auto aside = server::state::keep_aside(server::state::state_path(config.state_dir));
    log::warn(kTarget, "enrolled with a different server URL; enrolling with this one",
              {{"enrolled", *other_server},
               {"configured", config.server_url},
               {"kept_as", aside ? aside->string() : std::string()}});
    if (!aside) log::warn(kTarget, fmt::format("state: {}", aside.error().message));
  }
  if (env_identity) {
    server::State adopted = adopt({config.server_url, *instance, *token});
    if (auto r = server::state::save_state(config.state_dir, adopted); !r) {
      log::warn(kTarget, fmt::format("state: {}", r.error().message));
    }
    log::info(kTarget, "took its identity from the environment", {{"instance_id", adopted.instance_id}});
    co_return adopted;
  }
  // Else enrollment with the configured token.
  std::uint32_t attempts = 0;
  for (;;) {
    if (!config.enrollment_token) {
      log::error(kTarget,
                 "not enrolled and no enrollment token configured (enrollment_token, --enrollment-token or "
                 "QUARNEL_ENROLLMENT_TOKEN)");
      co_await clock.sleep_for(std::chrono::seconds(60));
      continue;
    }
    auto desktop = parts.engines->desktop_health();
    auto request = parts.enroll_request(parts.engines->browser_health(), desktop);
    auto answer = co_await parts.server->enroll(*config.enrollment_token, std::move(request));
    if (!answer) {
      ++attempts;
      const auto& error = answer.error();
      log::error(kTarget, enrollment_failure(error));
      co_await clock.sleep_for(kEnrollRetry.after(error, attempts, clock.wall()));
      continue;
    }
    server::State enrolled = adopt({config.server_url, answer->instance_id, answer->token});
    if (answer->pending_approval) log::info(kTarget, "enrolled; awaiting approval");
    if (auto r = server::state::save_state(config.state_dir, enrolled); !r) {
      log::error(kTarget, fmt::format("saving the enrollment state to {}: {}", config.state_dir.string(), r.error().message));
    }
    log::info(kTarget, "enrolled", {{"instance_id", enrolled.instance_id}});
    co_return enrolled;
  }
}

asio::awaitable<Result<void>> run_service(ServiceConfig config, ServiceParts parts) {
  auto ex = co_await asio::this_coro::executor;
  if (auto started = co_await parts.engines->start_browser(); !started) {
    log::error(kTarget, fmt::format("chromium: {}", started.error().message));
  }
  parts.engines->refresh_session();
  auto identity = co_await settle_identity(config, parts);
  if (parts.on_identity) parts.on_identity(identity);

  auto store = std::make_unique<QueueStore>(server::state::results_dir(config.state_dir));
  auto state = std::make_shared<ServiceState>(identity.instance_id, parts.clock, std::max<std::uint32_t>(config.concurrency, 1),
                                              std::move(store), parts.engines, parts.limits);
  // Runs started by schedules end with the service too, whichever way it ends.
  struct StopRuns {
    std::shared_ptr<ServiceState> state;
    ~StopRuns() { state->runs.abort_all(); }
  } stop_runs{state};
  {
    auto restore = [state] { state->queue.restore(state->clock->wall()); };
    co_await qn::async::blocking(std::move(restore));
  }
  // Owned here: a stop aborts it with everything else the service started.
  auto uploader = qn::async::spawn(ex, upload_results(parts.server, identity.token, state, parts.uploader));
  auto handler = make_manual_run_handler(parts.server, identity.token, state, parts.manual);
  if (config.explore_sessions != 0) log::info(kTarget, "exploration enabled", {{"sessions", config.explore_sessions}});
  if (parts.on_running) parts.on_running(state, identity.token, handler);

  CheckinLoop loop(parts.server, identity.token, state, config.state_dir, config.explore_sessions);
  if (parts.on_checkin_loop) parts.on_checkin_loop(loop);
  co_await loop.resume();
  co_await loop.run();
  co_return Result<void>{};
}

}  // namespace qn::service
