/*
 * Keeps a runner in step with its server through repeated check-ins. run() repeats once(), which
 * gathers the engine facts, derives a health status, sends both, and compares the artifact the
 * server wants with applied_; a difference leads to pull(), which fetches, applies and stores the
 * config. applied_ and secrets_missing_ carry the outcome from one iteration to the next. resume()
 * fills both from disk, so it has to finish before the first once() if that check-in is to report
 * the earlier config.
 */
#include "service/checkin.hpp"

#include "core/log.hpp"
#include "core/log_budget.hpp"
#include "server/state.hpp"
#include "service/timing.hpp"

#include <fmt/format.h>

namespace qn::service {

namespace asio = boost::asio;

// The first match wins, so a missing engine hides dropped results. The browser is also required
// when neither engine is needed: with no needs at all and no chromium the status is "failed".
HealthStatus health(const ServiceState& state, std::uint64_t dropped_snapshot) {
  const auto needs = state.needs();
  const auto browser = state.engines->browser_health();
  if ((needs.browser || !needs.desktop) && !browser.available) {
    return {"failed", browser.message ? *browser.message : std::string("chromium not available")};
  }
  const auto desktop = state.engines->desktop_health();
  if (needs.desktop && !desktop.available) {
    return {"failed", fmt::format("desktop: {}", desktop.message ? *desktop.message : std::string("not available"))};
  }
  if (dropped_snapshot != 0) {
    return {"degraded", fmt::format("{} results dropped while the server was unreachable", dropped_snapshot)};
  }
  return {"healthy", std::nullopt};
}

CheckinLoop::CheckinLoop(std::shared_ptr<ServerAccess> server, std::string token, std::shared_ptr<ServiceState> state,
                         std::filesystem::path state_dir, std::uint32_t explore_sessions)
    : server_(std::move(server)),
      token_(std::move(token)),
      state_(std::move(state)),
      state_dir_(std::move(state_dir)),
      explore_sessions_(explore_sessions) {}

asio::awaitable<void> CheckinLoop::resume() {
  auto loaded = server::state::load_applied(state_dir_);
  if (!loaded) {
    log::warn(kTarget, fmt::format("applied config: {}", loaded.error().message));
    co_return;
  }
  // No stored config is a normal start: applied_ stays empty and the first check-in reports no
  // artifact.
  if (!*loaded) co_return;
  auto applied = std::move(**loaded);
  log::info(kTarget, "resuming the applied config",
            {{"artifact", applied.artifact}, {"journeys", applied.config.journeys.size()}});
  // pull() stores the config without its secrets, so a resumed config that names some is marked
  // here, and once() pulls it again even if the artifact is unchanged.
  secrets_missing_ = missing_secrets(applied.config);
  co_await apply_config(tasks_, state_, applied.config, ConfigSource::resumed);
  applied_ = applied.artifact;
}

asio::awaitable<Millis> CheckinLoop::once() {
  auto& engines = *state_->engines;
  // Read once, before anything is awaited, so the health message, the request and lower_dropped()
  // below all use the same number. Results dropped while the request is under way are not part of
  // it.
  const std::uint64_t dropped = state_->queue.dropped();
  engines.refresh_session();
  if (engines.user_session_mode() && engines.desktop_health().available) {
    auto started = co_await engines.start_desktop();
    // The reason may be a line of the worker's error stream, whose user
    // writes there what she likes.
    if (!started) {
      log::warn(kTarget, log::bounded_text(fmt::format("desktop worker: {}", started.error().message),
                                           log::kMaxOutsideText));
    }
    // Repeated after the start attempt, failed or not, before the engine facts are read for the
    // request. A failed start does not stop the check-in.
    engines.refresh_session();
  }
  const auto status = health(*state_, dropped);
  server::CheckinRequest request;
  request.applied_artifact = applied_;
  request.health = status.status;
  request.message = status.message;
  request.browser = engines.browser_health();
  request.desktop = engines.desktop_health();
  request.results_dropped = dropped;
  if (explore_sessions_ != 0) request.explore = server::ExploreFacts{explore_sessions_};
  auto answer = co_await server_->checkin(token_, std::move(request));
  if (!answer) {
    // Counted before the delay is computed, so the first failure passes 1. A 401 differs only in
    // its log line; the loop goes on retrying.
    ++attempts_;
    const auto& error = answer.error();
    if (error.is_status() && error.status == 401) {
      log::error(kTarget, "checkin rejected: the runner token is not valid (re-enroll by removing state.json)");
    } else {
      log::warn(kTarget, fmt::format("checkin: {}", error.text()));
    }
    co_return kServerRetry.after(error, attempts_, state_->clock->wall());
  }
  attempts_ = 0;
  state_->queue.lower_dropped(dropped);
  const auto& desired = answer->desired_artifact;
  if (!desired) {
    // With nothing applied there is nothing to undo, so later check-ins without an artifact skip
    // this. Otherwise an empty config replaces the running one.
    if (applied_) {
      log::info(kTarget, "no journeys for this runner");
      const server::HelperConfig nothing;
      co_await apply_config(tasks_, state_, nothing, ConfigSource::pulled);
      applied_.reset();
      secrets_missing_ = false;
      if (auto r = server::state::save_applied(state_dir_, std::nullopt); !r) {
        log::warn(kTarget, fmt::format("deleting the applied config: {}", r.error().message));
      }
    }
  } else if (!applied_ || *applied_ != *desired || secrets_missing_) {
    // Missing secrets cause a pull at each check-in, even for the artifact already applied, until
    // a fetched config brings them.
    co_await pull(*desired);
  }
  co_return checkin_interval(answer->next_checkin_s);
}

asio::awaitable<void> CheckinLoop::pull(const std::string& desired) {
  auto fetched = co_await server_->fetch_config(token_);
  // Both early returns leave applied_ as it was. With "A" applied and "B" wanted, the next
  // check-in still reports "A", sees the difference and pulls again.
  if (!fetched) {
    log::warn(kTarget, fmt::format("pulling the config: {}", fetched.error().text()));
    co_return;
  }
  if (!*fetched) {
    log::info(kTarget, "config not served: pending approval or quarantined");
    co_return;
  }
  const server::HelperConfig& config = **fetched;
  log::info(kTarget, "applying config",
            {{"artifact", desired}, {"revision", config.revision}, {"journeys", config.journeys.size()}});
  secrets_missing_ = missing_secrets(config);
  if (secrets_missing_) log::warn(kTarget, "the config names secrets this runner did not receive; those journeys report errors");
  co_await apply_config(tasks_, state_, config, ConfigSource::pulled);
  server::Applied stored{desired, config};
  // Clears the copy meant for disk only; the config applied above is a separate object.
  stored.config.secrets.clear();
  // A failed save is only logged, since the config is already running; applied_ is set all the
  // same, which keeps the next check-in from pulling it again.
  if (auto r = server::state::save_applied(state_dir_, stored); !r) {
    log::warn(kTarget, fmt::format("saving the applied config: {}", r.error().message));
  }
  applied_ = desired;
}

asio::awaitable<void> CheckinLoop::run() {
  for (;;) {
    auto delay = co_await once();
    co_await state_->clock->sleep_for(delay);
  }
}

}  // namespace qn::service
