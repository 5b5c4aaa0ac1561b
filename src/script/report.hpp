#pragma once
// The run report of a journey run and its JSON forms, the recorder of steps,
// output and evidence a run keeps while it goes on, and the result folder of
// a local run. The plan and options of a run are in script/plan.hpp, the
// result and operation errors in script/outcome.hpp.
#include "core/duration.hpp"
#include "core/error.hpp"
#include "core/uuid.hpp"
#include "core/mask.hpp"
#include "script/outcome.hpp"
#include "script/plan.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qn {

class RunControl;

// What an evidence item holds: an image, or a UTF-8 JSON document of the UI tree.
enum class EvidenceKind : std::uint8_t { screenshot = 0, snapshot = 1 };
std::string_view as_str(EvidenceKind k) noexcept;  // "screenshot", "snapshot"

// Pretty: two spaces per level, ": " after keys, empty lists as "[]".
// Compact: no whitespace at all.
enum class JsonLayout : std::uint8_t { compact, pretty };

struct EvidenceItem {
  std::string part;  // file name in a result folder, part name in an upload
  std::uint64_t step = 0;  // index in RunReport::steps
  EvidenceKind kind = EvidenceKind::screenshot;
  std::string media_type;  // "image/png", "image/jpeg", "application/json"
  std::vector<std::uint8_t> data;  // never part of a JSON form

  // {part, step, kind, media_type}, appended to `out`.
  void write_json(std::string& out, JsonLayout layout) const;
  nlohmann::json to_value() const;
  friend bool operator==(const EvidenceItem&, const EvidenceItem&) = default;
};

struct StepReport {
  std::string name;
  std::uint64_t offset_ms = 0;    // from the run's start to the step's start
  std::uint64_t duration_ms = 0;
  RunResult result = RunResult::passed;
  std::optional<std::string> error;
  std::optional<std::uint32_t> line;  // 1-based script line of the failure
  std::vector<std::uint64_t> evidence;  // indices in RunReport::evidence

  // {name, offset_ms, duration_ms, result, error, line, evidence}, appended to `out`.
  void write_json(std::string& out, JsonLayout layout) const;
  nlohmann::json to_value() const;
  friend bool operator==(const StepReport&, const StepReport&) = default;
};

struct RunReport {
  UuidBytes run_id{};
  std::string journey;
  std::int64_t revision = 0;
  std::string script_hash;
  // System clock, nanoseconds: years 1677 to 2262, all of which the JSON
  // forms can write, so the writers cannot fail.
  std::chrono::system_clock::time_point started_at{};
  std::uint64_t duration_ms = 0;
  RunResult result = RunResult::passed;
  std::optional<std::string> message;
  std::vector<StepReport> steps;
  std::optional<std::string> output;
  std::uint64_t skipped_since_last = 0;
  std::vector<EvidenceItem> evidence;
  std::optional<UuidBytes> request;  // the exploration request of a manual run

  // The report of a run that never started: a new run id, started now,
  // result error, the given message (present even when empty).
  static RunReport error(const JourneyPlan& plan, std::string message);
  static RunReport error_from_str(const JourneyPlan& plan, std::string_view message);

  // Appends the report as one JSON object, members in their fixed order
  // (run_id, journey, revision, script_hash, started_at, duration_ms, result,
  // message, steps, output, skipped_since_last, evidence[, request]).
  void write_json(std::string& out, JsonLayout layout) const;
  std::string to_json(JsonLayout layout) const;
  // The same members as a value tree (members then come out in key order).
  nlohmann::json to_value() const;

  // Hides every secret value in the report's texts (core/mask.hpp): the
  // message, the output, each step's name and error, each evidence part
  // name, and the data of snapshot items (a JSON document as a tree, else
  // read as UTF-8 with invalid sequences as U+FFFD). Screenshots stay as
  // they are. Nothing changes when `values` is empty and no value is
  // protected.
  void mask_secrets(const SecretValues& values);

  friend bool operator==(const RunReport&, const RunReport&) = default;
};

// A list of reports as one compact JSON array ("[]" when empty).
void write_json_list(std::string& out, std::span<const RunReport> reports);

// ---------------------------------------------------------------------------
// The recorder of a run

// What a run records while its script runs. Owned by the step loop and lent
// to one operation at a time; not thread-safe.
class RunRecorder {
 public:
  using Clock = std::chrono::steady_clock;

  RunRecorder(std::shared_ptr<RunControl> control, const JourneyPlan& plan, const RunOptions& options,
              UuidBytes run_id, Clock::time_point run_started = Clock::now());

  std::vector<StepReport> steps;
  std::string output;
  std::vector<EvidenceItem> evidence;
  Clock::time_point run_started;
  Clock::time_point step_started;
  Duration explicit_waits;
  std::shared_ptr<RunControl> control;
  const JourneyPlan* plan;
  const RunOptions* options;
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
  bool add_evidence(std::uint64_t step, std::string part, EvidenceKind kind, std::string media_type,
                    std::vector<std::uint8_t> data);
  // The part name of a new evidence item of step `step`: "NN-slug[-label].ext"
  // with full evidence, else "{run_id}-{n}". Secret values in the step name
  // and the label are masked before they are slugged. A name already used by
  // an item of the run gets "-2", "-3", ... before its extension, so two
  // items never share a name.
  std::string evidence_part(std::uint64_t step, std::optional<std::string_view> label, std::string_view ext) const;
};

inline constexpr std::string_view kOutputTruncated = "\n[output truncated]\n";

namespace runner {

// A lower-case file-name-safe form of a step name or label: ASCII letters and
// digits kept, every other run of characters one "-", at most 48 characters,
// no "-" at either end; "step" when nothing is left.
std::string slug(std::string_view text);

// Writes a local run's result folder: the folder (with its parents), one file
// per evidence item named by its part, then result.json (pretty JSON and a
// line feed). Part names must be plain file names; a report holding any
// other is refused before anything is written.
Result<void> write_result_dir(const std::filesystem::path& folder, const RunReport& report);

// True for a part name that names a file directly inside a folder: not
// empty, not "." or "..", no "/" or "\", no NUL, no root.
bool is_plain_file_name(std::string_view name);

// Records the failure of operation `op` called from `line` in the run's
// control and returns the text thrown into the script ("op: text", or "the
// run has ended" for Aborted, recording the timeout if the deadline passed).
std::string op_failed(RunRecorder& recorder, OpError error, std::string_view op, std::optional<std::uint32_t> line);

// The text to type for the value argument of fill and typeText.
OpResult<std::string> text_or_secret(const RunRecorder& recorder, const nlohmann::json& value);

// The deadline of a wait: now plus `timeout_ms` (finite, not negative), but
// never after the run's deadline; the run's deadline otherwise.
std::chrono::steady_clock::time_point wait_deadline(const RunRecorder& recorder, std::optional<double> timeout_ms);

}  // namespace runner
}  // namespace qn
