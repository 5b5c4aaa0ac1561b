#pragma once
// Schedule tasks and scheduled runs.
#include "service/state.hpp"

#include <boost/asio/awaitable.hpp>

namespace qn::service {

// The options of a scheduled run (and, with skipped 0, of a manual run).
run::RunOptions run_options(std::uint64_t skipped_since_last);

// The body of a journey's schedule task: sleeps to each due time of the
// journey's grid and starts a run there unless the journey is running (then
// the due time is skipped and counted). Ends only when aborted.
boost::asio::awaitable<void> schedule_journey(run::JourneyPlan plan, Duration interval,
                                              std::shared_ptr<ServiceState> state);

// The body of a run task: waits at most one interval for a run slot, runs
// the journey on its engine and queues the report. The claim of the
// journey's running flag, the slot and any desktop permit are given back on
// every way out, abort included.
boost::asio::awaitable<void> run_scheduled(Duration interval, std::shared_ptr<ServiceState> state,
                                           std::shared_ptr<const run::JourneyPlan> plan, RunningClaim claim);

// "Passed", "Failed" or "Error", as log events write a run's result.
std::string_view result_name(run::RunResult r);

}  // namespace qn::service
