#pragma once
// `quarnel-agent run` and the system service's runner: the runner service
// on the real engines and server.
#include <boost/asio/awaitable.hpp>

#include <memory>

#include "agent/config.hpp"
#include "core/error.hpp"

namespace agent {

// The runner service until it is cancelled (the service host's stop) or
// cannot start (the server client cannot be built).
boost::asio::awaitable<qn::Result<void>> runner_service(std::shared_ptr<const AgentConfig> config);

// The runner service until Ctrl-C or SIGTERM, then a bounded stop: the
// service's tasks and runs end, Chromium and the desktop worker are closed.
// 0 after a stop, 1 when the service could not start.
boost::asio::awaitable<int> run_command(AgentConfig config);

}  // namespace agent
