#pragma once
// The runner service: the long-running side of `quarnel-agent run` and of
// the system service. It settles the runner's identity (state.json, an
// identity adopted from the environment, or an enrollment retried with
// back-off), builds the shared state, starts the uploader, resumes the
// configuration applied last, and checks in for ever. Stopping it is
// cancelling it: every task it started is aborted and gives back what it
// holds as it unwinds.
#include "server/state.hpp"
#include "service/access.hpp"
#include "service/checkin.hpp"
#include "service/manual.hpp"
#include "service/state.hpp"
#include "service/uploader.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qn::service {

// What the service reads of the agent's configuration.
struct ServiceConfig {
  std::string server_url;
  std::optional<std::string> enrollment_token;
  std::filesystem::path state_dir;
  std::uint32_t concurrency = 1;
  std::uint32_t explore_sessions = 0;
};

// Hands exploration what it needs once the service runs: the shared state,
// the runner token and the manual-run handler.
using OnRunning = std::function<void(std::shared_ptr<ServiceState>, const std::string& token, ManualRunHandler)>;

struct ServiceParts {
  std::shared_ptr<Clock> clock;
  std::shared_ptr<EngineAccess> engines;
  std::shared_ptr<ServerAccess> server;
  // Environment lookup (QUARNEL_HELPER_TOKEN, QUARNEL_INSTANCE_ID).
  std::function<std::optional<std::string>(std::string_view)> env;
  // Builds the enrollment request from the engines' facts.
  std::function<server::EnrollRequest(server::BrowserHealth, server::DesktopHealth)> enroll_request;
  QueueLimits limits;
  UploaderTimings uploader;
  ManualTimings manual;
  OnRunning on_running;
  // Told once the identity is settled (tests wait for it).
  std::function<void(const server::State&)> on_identity;
  // Told once per check-in loop object (tests look into it).
  std::function<void(const CheckinLoop&)> on_checkin_loop;
};

// The identity: stored for this server, adopted from the environment, or
// enrolled (retried until it succeeds).
boost::asio::awaitable<server::State> settle_identity(const ServiceConfig& config, ServiceParts& parts);

// Runs until cancelled. Starts Chromium once first (a failure is logged and
// reported by the check-in).
boost::asio::awaitable<Result<void>> run_service(ServiceConfig config, ServiceParts parts);

// Environment lookup through getenv (texts that are not UTF-8 count as unset).
std::optional<std::string> process_env(std::string_view name);

}  // namespace qn::service
