#pragma once
// The service's own pacing of its restarts after failures. The service
// manager restarts it after one fixed delay, the first of the policy; the
// service keeps the count of its recent failed runs and the time of the last
// one in a record of its own, and on a start after a failure waits what the
// policy asks beyond the manager's delay, before it reads its configuration,
// so that a start that fails at once (an unreadable configuration, a state
// folder it refuses) is paced and counted like any other.
//
// With the policy 10, 30 and 60 seconds, a reset after a day and systemd's
// RestartSec=10: the first failure waits 0 s more, the second 20, the third
// and every later one 50; a failure a day or more after the last one counts
// as the first again. A run that ended with a clean stop, or a start in a new
// boot, is no failure and waits nothing.
//
// A failed run is one that never recorded its clean end: a crash records
// nothing, so each start marks the record "running" and a clean stop clears
// the mark.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"

namespace qn::service {

struct RestartPolicy {
  // The delay after the 1st, 2nd, ... failure; the last one repeats.
  std::vector<std::chrono::seconds> delays;
  // A failure this long after the previous one starts the count again.
  std::chrono::seconds reset_period{0};
  // What the service manager waits itself before each restart.
  std::chrono::seconds manager_delay{0};
  friend bool operator==(const RestartPolicy&, const RestartPolicy&) = default;
};

// What the record keeps between runs.
struct RestartRecord {
  unsigned failures = 0;            // failed runs counted since the last reset
  std::optional<WallTime> last_failure;
  bool running = false;             // a run began and has not recorded its clean end
  std::string boot_id;              // the boot of that run
  friend bool operator==(const RestartRecord&, const RestartRecord&) = default;
};

struct StartPlan {
  std::chrono::seconds wait{0};  // beyond the manager's delay
  RestartRecord record;          // to store before the run (running)
};

// A start at `now` in boot `boot_id`, after the run `previous` recorded.
StartPlan plan_start(const std::optional<RestartRecord>& previous, WallTime now, std::string_view boot_id,
                     const RestartPolicy& policy);

// The record after a clean stop: the count stays, the run is over.
RestartRecord clean_stop(RestartRecord record);

std::string render_restart_record(const RestartRecord& record);
Result<RestartRecord> parse_restart_record(std::string_view text);

// The record's file in the folder that keeps it (the unit's runtime folder).
inline constexpr std::string_view kRestartRecordName = "restarts";
std::filesystem::path restart_record_path(const std::filesystem::path& folder);

// The policy the unit hands the service ("10 30 60" and "86400", the manager
// waiting the first delay itself); none when either is missing or unreadable.
std::optional<RestartPolicy> policy_from_env(std::optional<std::string> delays, std::optional<std::string> reset);

}  // namespace qn::service
