#pragma once
// The runner's input for one journey run: the plan (script, target, timeout,
// secrets) and the caller's options. The plan of a local run is built from
// a journey document by runner::plan_from_spec (runner/local.hpp).
#include "core/duration.hpp"
#include "core/error.hpp"
#include "core/mask.hpp"
#include "spec/objects.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace qn::run {

struct StepReport;  // run/report.hpp

struct JourneySecrets {
  SecretValues values;  // secret name -> value
  std::set<std::string> withheld;  // declared names whose values this run does not get

  bool is_withheld(std::string_view name) const;
  std::optional<std::string> value(std::string_view name) const;
  friend bool operator==(const JourneySecrets&, const JourneySecrets&) = default;
};

// The runner's input for one journey; read-only during the run.
struct JourneyPlan {
  std::string name;
  std::int64_t revision = 0;  // the server configuration's revision; 0 when local
  std::string script;
  std::string script_hash;  // 64 lower-case hex digits of SHA-256 for a local plan
  spec::JourneyTarget target;
  Duration timeout;
  JourneySecrets secrets;
  bool evidence = true;  // take evidence of the steps that do not pass
  friend bool operator==(const JourneyPlan&, const JourneyPlan&) = default;
};

// The caller's limits for one run. The defaults are the limits of every run
// (local runs, scheduled runs, exploration's trial and manual runs): callers
// set only the stop step, the evidence mode and the skipped count.
struct RunOptions {
  std::optional<std::string> stop_after;  // the step after which the run stops
  Duration max_timeout = Duration::from_secs(60);
  Duration max_waits = Duration::from_secs(10);
  std::uint64_t output_cap = 65536;
  std::uint64_t evidence_cap = 2 * 1024 * 1024;
  std::uint32_t max_actions = 512;
  std::uint64_t skipped_since_last = 0;
  bool full_evidence = false;
  // Hard bounds that hold even with full evidence, so that a script looping
  // over steps or screenshots cannot exhaust memory: steps a run may begin,
  // and evidence bytes kept when full_evidence lifts evidence_cap.
  std::uint32_t max_steps = 1000;
  std::uint64_t full_evidence_cap = std::uint64_t{64} << 20;
  // A new screenshot lets go of the bytes of the ones taken before it (a
  // trial run answers with its last screenshot alone).
  bool last_screenshot_only = false;
  // The browser is ended right after the run (journey run throws its profile
  // away): the page is still unloaded under its guard, but its browser
  // context is left for the browser's end instead of being disposed of.
  bool browser_ends_after = false;
  // Told of each step once it has ended for good (the next step has begun),
  // with its number from 1 and its secret values masked: a console shows
  // the run's progress. The steps still open at the end of the run are only
  // in the report. Called on the step loop's thread; it must not block.
  std::function<void(std::size_t number, const StepReport& step)> step_ended;
};

}  // namespace qn::run
