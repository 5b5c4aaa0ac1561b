#pragma once
// Applying a configuration: each server journey converted into a plan and a
// schedule interval, the held secret values, the engines the configuration
// needs, and one schedule task per journey.
#include "core/async/task.hpp"
#include "server/records.hpp"
#include "service/scheduled.hpp"
#include "service/state.hpp"

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qn::service {

// The schedule tasks of the applied configuration, and the tasks that count
// the due times of its journeys waiting for their secrets; each apply
// replaces them.
class ScheduleTasks {
 public:
  ScheduleTasks() = default;
  ScheduleTasks(ScheduleTasks&&) = default;
  ScheduleTasks& operator=(ScheduleTasks&&) = default;
  ~ScheduleTasks() { abort_all(); }
  // Stops every task; the counts of the waiting journeys stay until settled.
  void abort_all() {
    for (auto& t : tasks_) t.abort();
    tasks_.clear();
    for (auto& w : waiting_) w.task.abort();
  }
  void add(qn::async::Task<void> t) { tasks_.push_back(std::move(t)); }
  // A journey that waits for its secrets, with the task counting its due
  // times (none when its schedule is not known).
  void add_waiting(std::string name, std::shared_ptr<MissedRuns> missed, qn::async::Task<void> counting);
  // Ends every wait: stops the counting tasks, waits until they have ended,
  // and gives the due times missed until `clock`'s reading then, summed per
  // journey name.
  boost::asio::awaitable<std::map<std::string, std::uint64_t>> settle_waiting(const Clock& clock);
  // The schedule tasks.
  std::size_t size() const { return tasks_.size(); }
  // The journeys waiting for their secrets.
  std::size_t waiting() const { return waiting_.size(); }

 private:
  struct Waiting {
    std::string name;
    std::shared_ptr<MissedRuns> missed;
    qn::async::Task<void> task;
  };
  std::vector<qn::async::Task<void>> tasks_;
  std::vector<Waiting> waiting_;
};

// The secret's name in a journey's secret reference: the text before the
// last "@v", or the whole reference.
std::string secret_name(std::string_view reference);

// True when a journey of `config` names a secret the configuration does not deliver.
bool missing_secrets(const server::HelperConfig& config);

// A server journey as a plan and its schedule interval (at least one
// second). With `secrets` every secret the journey names must be among them;
// without (a trial run) all its secrets are withheld.
Result<std::pair<run::JourneyPlan, Duration>> to_journey(const server::HelperJourney& journey, std::int64_t revision,
                                                         const SecretValues* secrets);

// Where a configuration comes from: pulled from the server (its secrets
// replace the held ones entirely, none included) or resumed from config.json
// (which never stores secret values, so the held ones stay).
enum class ConfigSource : std::uint8_t { pulled, resumed };

// Aborts the schedule tasks, settles the held secrets, converts every
// journey (a journey that does not convert is logged and reported as an
// error run), records the journeys and the engine needs, and starts one
// schedule task per converted journey on `ex`. A resumed configuration
// leaves out, without a report, the journeys that name a secret not held:
// they wait for the pull that can deliver it, and the due times they let
// pass are counted. The apply that ends the wait hands the count to the
// journey of the same name: into its skipped count when it is scheduled,
// into its error report when it does not convert; a journey the
// configuration no longer has takes its count with it.
boost::asio::awaitable<void> apply_config(ScheduleTasks& tasks, std::shared_ptr<ServiceState> state,
                                          const server::HelperConfig& config, ConfigSource source);

}  // namespace qn::service
