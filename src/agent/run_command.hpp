#pragma once
// The `run` command and the body of the system service: the runner service
// on the shared engines and the server, and the stop both make.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "agent/config.hpp"
#include "core/error.hpp"
#include "explore/serve.hpp"
#include "service/access.hpp"
#include "service/state.hpp"

namespace qn::agent {

// How long each part of a stop may take.
struct StopBounds {
  std::chrono::milliseconds exploration{15'000};
  std::chrono::milliseconds runs{10'000};
  std::chrono::milliseconds writes{5'000};
  std::chrono::milliseconds engines{10'000};
};

// The runner service with its stop. run() until it is cancelled (or cannot
// start); then stop() ends what it started, in order: exploration and its
// requests (a manual run's report is queued before its post), the runs
// (cut short: a run ends with its report queued or with nothing), the
// writes of the reports handed to the queue, a last word on what the queue
// could not keep, and the engines (Chromium and its profile folder, the
// desktop worker).
class RunnerSession {
 public:
  explicit RunnerSession(std::shared_ptr<const AgentConfig> config);
  ~RunnerSession();
  RunnerSession(const RunnerSession&) = delete;
  RunnerSession& operator=(const RunnerSession&) = delete;

  // Builds the server client and the engines (the only way the service
  // cannot start); run() calls it when it was not called before.
  qn::Result<void> prepare();
  // The runner service until it is cancelled; an error when it cannot start.
  boost::asio::awaitable<qn::Result<void>> run();
  // After run() has ended (cancelled, or failed): the bounded stop.
  boost::asio::awaitable<void> stop(StopBounds bounds = {});

 private:
  struct Built;
  std::shared_ptr<const AgentConfig> config_;
  std::unique_ptr<Built> built_;
  std::mutex mutex_;
  std::shared_ptr<qn::service::EngineAccess> engines_;
  std::shared_ptr<qn::service::ServiceState> state_;         // once the service runs
  std::unique_ptr<qn::explore::Serving> serving_;
};

// The runner service until a stop signal (Ctrl-C, SIGTERM, SIGHUP, SIGQUIT),
// then the session's stop. 0 after Ctrl-C or SIGTERM, 128 + the signal after
// SIGHUP or SIGQUIT (async::served_exit_code), 1 when the service could not
// start.
boost::asio::awaitable<int> run_command(AgentConfig config);

}  // namespace qn::agent
