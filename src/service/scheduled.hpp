#pragma once
// Schedule tasks and scheduled runs.
#include "service/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <mutex>
#include <optional>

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

// The due times of a journey that has no schedule yet (it waits for its
// secrets): its counting task notes each due time it sleeps to and reaches,
// and the apply that ends the wait settles the count. The settle also counts
// a due time that has come while the task had not yet noted it, and nothing
// the task notes after the settle counts.
class MissedRuns {
 public:
  explicit MissedRuns(std::uint64_t carried = 0) : count_(carried) {}
  // The task sleeps until the monotonic instant `due`.
  void sleeping_until(MonoTime due);
  // The task woke at the due time it slept to.
  void reached();
  // Ends the count at `now`; the number of due times missed.
  std::uint64_t settle(MonoTime now);

 private:
  std::mutex mutex_;
  std::uint64_t count_;
  std::optional<MonoTime> due_;
  bool settled_ = false;
};

// The body of the task that keeps a waiting journey's schedule without
// running it: it sleeps from due time to due time, as schedule_journey
// does (clock changes included), and counts each one into `missed`. Ends
// only when aborted.
boost::asio::awaitable<void> count_missed_runs(std::string name, Duration interval,
                                               std::shared_ptr<ServiceState> state,
                                               std::shared_ptr<MissedRuns> missed);

// "Passed", "Failed" or "Error", as log events write a run's result.
std::string_view result_name(run::RunResult r);

}  // namespace qn::service
