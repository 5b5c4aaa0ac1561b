#pragma once
// The system's own implementations of the runner service's interfaces
// (access.hpp): the shared engines run the journeys, the server's API client
// carries the enrolment, the check-in, the configuration and the results.
#include "engines/engines.hpp"
#include "runner/runner.hpp"
#include "service/access.hpp"
#include "core/clock.hpp"

#include <memory>

namespace qn::service {

// Runs journeys on the shared engines: a browser journey on the shared
// Chromium, a desktop journey (when desktop_apps allows its app) on the
// shared worker while it holds the desktop permit, waited for at most the
// run's limit on `clock`.
std::shared_ptr<EngineAccess> engine_access(std::shared_ptr<engines::Engines> engines, std::shared_ptr<Clock> clock,
                                            runner::Timings timings = {});

std::shared_ptr<ServerAccess> server_access(server::ApiClient client);


}  // namespace qn::service
