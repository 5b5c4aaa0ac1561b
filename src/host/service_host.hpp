#pragma once
// The service host: runs the runner service as the system's service.
//
// `run` hands the calling thread to the service dispatcher, whose service
// main reports Running, loads agent.toml alone, opens the service log in the
// state directory, builds a run time of its own and races the runner service
// against the stop signal that Stop and Shutdown send. The stop drops the
// runner service at once and gives its stop (LoadedService::stop) up to
// `stop_limit` (10 seconds) to end what it started and keep its reports;
// the run time then has `shutdown_grace` (5 seconds) for its tasks to
// unwind, whatever still runs after that is abandoned, and Stopped is
// reported. The log says "stopping" when the stop arrives and "stopped" once
// the runner's stop is over, as `run` does. The service manager restarts it
// after one fixed delay; a start after failed runs first waits what the
// restart policy adds (HostHooks::restart_policy), right after Running and
// before the configuration is read, so that every failure counts, one that
// comes before the configuration is loaded included.
//
// Exit codes: 0 after a stop; 1 after a failure (the configuration cannot be
// loaded, the run time cannot be built, the runner service ended), reported
// to the service manager as a service-specific error and returned as the
// process's exit code, so that the restart policy sees it. A configuration
// error goes to standard error and to the service log (of the state
// directory the file names, else the default one). A state directory that
// `check_state_dir` refuses is not used at all, not even for the log: its
// reason goes to standard error and the service fails.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "host/log_file.hpp"
#include "platform/service_manager.hpp"
#include "service/restarts.hpp"

namespace qn::host {

inline constexpr std::string_view kHostTarget = "quarnel_agent::service";

// The folder in the state directory that keeps the record of failed runs
// where the service manager gives the service no runtime folder.
inline constexpr std::string_view kOwnRestartFolder = "restart-pacing";

// The runner service on the loaded configuration; it returns only with an
// error, and the stop is its cancellation (it is dropped where it waits).
using RunnerFn = std::function<boost::asio::awaitable<qn::Result<void>>()>;
// What follows the runner's end (a stop or its error): ends what it started
// and keeps what must be kept; bounded by HostTimings::stop_limit.
using StopFn = std::function<boost::asio::awaitable<void>()>;

struct LoadedService {
  std::filesystem::path state_dir;
  RunnerFn run;
  StopFn stop;  // may be empty
};

struct HostHooks {
  // Loads agent.toml alone (the default path when none is given).
  std::function<qn::Result<LoadedService>(const std::optional<std::filesystem::path>&)> load;
  // The state directory whose log gets a configuration error.
  std::function<std::filesystem::path(const std::optional<std::filesystem::path>&)> fallback_state_dir;
  // Makes the state directory when missing and checks that only this user
  // can have written it (see server::state::prepare_state_dir); not set: no
  // check.
  std::function<qn::Result<void>(const std::filesystem::path&)> check_state_dir;
  // Standard error; the process's own when not set.
  std::function<void(std::string_view)> err;
  // With a policy, the service paces its restarts after failures itself
  // (service/restarts.hpp): the policy the unit hands it, and the folder that
  // keeps the record of its failed runs between starts, whatever the
  // configuration says: the unit's runtime folder, or, when there is none
  // (systemd before 240 names none), kOwnRestartFolder in the state
  // directory of fallback_state_dir, made owner-only when missing. The
  // folder must be this user's alone (platform/own_folder.hpp), else nothing
  // is paced. A stop ends the wait.
  std::optional<service::RestartPolicy> restart_policy;
  std::optional<std::filesystem::path> restart_dir;
  // The clock of that wait and of the failure times; the system's when not set.
  std::shared_ptr<qn::Clock> clock;
  // This boot's id; the kernel's when not set.
  std::function<std::string()> boot_id;
};

struct HostTimings {
  // For the runner's stop (StopFn), within systemd's 15 s.
  std::chrono::milliseconds stop_limit{10'000};
  std::chrono::milliseconds shutdown_grace{5000};
  unsigned threads = 0;  // of the service's run time; 0: one per core
  std::uintmax_t log_limit = kLogRotateLimit;
};

// What a control code does: the answer and whether it sends the stop.
struct ControlAnswer {
  std::uint32_t answer;
  bool stop;
  friend bool operator==(const ControlAnswer&, const ControlAnswer&) = default;
};
ControlAnswer answer_control(std::uint32_t control);

// The two status records the host reports.
platform::ServiceStatus running_status();
platform::ServiceStatus stopped_status(bool failed);

// Runs the service under `dispatcher`; returns the process's exit code (1
// when the dispatcher cannot start, with the reason on standard error).
int run(const std::optional<std::filesystem::path>& config, platform::ServiceDispatcher& dispatcher,
        const HostHooks& hooks, HostTimings timings = {});

}  // namespace qn::host
