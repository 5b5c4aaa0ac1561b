#pragma once
// What a run records while its script runs (steps, output, evidence) and the
// helpers of the operations that work on it: the failure of an operation,
// the text or secret to type, the deadline of a wait.
#include "core/clock.hpp"
#include "core/duration.hpp"
#include "core/mask.hpp"
#include "core/uuid.hpp"
#include "run/control.hpp"
#include "run/outcome.hpp"
#include "run/plan.hpp"
#include "run/report.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qn::runner {

// What a run records while its script runs. Owned by the step loop and lent
// to one operation at a time; not thread-safe.
class RunRecorder {
 public:
  // `run_started` and the steps' starts are read on the system's monotonic
  // clock: they give the report's offsets and durations.
  RunRecorder(std::shared_ptr<run::RunControl> control, const run::JourneyPlan& plan, const run::RunOptions& options,
              UuidBytes run_id, MonoTime run_started = system_clock()->now());

  std::vector<run::StepReport> steps;
  std::string output;
  std::vector<run::EvidenceItem> evidence;
  MonoTime run_started;
  MonoTime step_started;
  Duration explicit_waits;
  std::shared_ptr<run::RunControl> control;
  const run::JourneyPlan* plan;
  const run::RunOptions* options;
  UuidBytes run_id;
  std::uint64_t evidence_bytes = 0;
  std::uint32_t actions = 0;
  std::uint32_t screenshot_count = 0;
  bool step_open = false;
  bool output_truncated = false;

  // Appends a new open step named `name`, starting now.
  void begin_step(std::string name);
  // Makes sure a step is open: reopens the last one, or begins "start".
  void ensure_step();
  // Adds one line of output, cut at output_cap with "\n[output truncated]\n".
  // Secret values are masked before the cut, so no prefix of one survives it.
  void append_output(std::string_view text);
  // Keeps an evidence item for the step with index `step`, or refuses it
  // (false) when it would exceed evidence_cap without full evidence, or
  // full_evidence_cap with it.
  bool add_evidence(std::uint64_t step, std::string part, run::EvidenceKind kind, std::string media_type,
                    std::vector<std::uint8_t> data);
  // The part name of a new evidence item of step `step`: "NN-slug[-label].ext"
  // with full evidence, else "{run_id}-{n}". Secret values in the step name
  // and the label are masked before they are slugged, and the slugs of their
  // forms in the slug after it (qn::mask_slug), so a name holds only
  // lower-case letters, digits and "-" before its extension, with a secret
  // standing as "secret-NAME". A name already used by
  // an item of the run gets "-2", "-3", ... before its extension, so two
  // items never share a name.
  std::string evidence_part(std::uint64_t step, std::optional<std::string_view> label, std::string_view ext) const;
};

inline constexpr std::string_view kOutputTruncated = "\n[output truncated]\n";

// A lower-case file-name-safe form of a step name or label: ASCII letters and
// digits kept, every other run of characters one "-", at most 48 characters,
// no "-" at either end; "step" when nothing is left.
std::string slug(std::string_view text);

// Records the failure of operation `op` called from `line` in the run's
// control and returns the text thrown into the script ("op: text", or "the
// run has ended" for Aborted, recording the timeout if the deadline passed).
// The text carries what a page or an app said (an element's text, a page
// script's error, a window's title): it is masked and then kept to one line
// (console_safe), so that it cannot forge a line of the report or the
// terminal.
std::string op_failed(RunRecorder& recorder, run::OpError error, std::string_view op,
                      std::optional<std::uint32_t> line);

// The text to type for the value argument of fill and typeText.
Result<std::string, run::OpError> text_or_secret(const RunRecorder& recorder, const nlohmann::json& value);

// The deadline of a wait on the run's clock: now plus `timeout_ms` (finite,
// not negative), but never after the run's deadline; the run's deadline
// otherwise.
MonoTime wait_deadline(const RunRecorder& recorder, std::optional<double> timeout_ms);

}  // namespace qn::runner
