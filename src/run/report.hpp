#pragma once
// The run report of a journey run and its JSON forms. The plan and options
// of a run are in run/plan.hpp, the result and operation errors in
// run/outcome.hpp; the recorder that fills a report while the run goes on
// is the runner's (runner/recorder.hpp).
#include "core/uuid.hpp"
#include "core/mask.hpp"
#include "run/outcome.hpp"
#include "run/plan.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qn::run {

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
  // Hides every secret value in the name and the error.
  void mask_secrets(const SecretValues& values);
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
  // name (as a file name: its secrets' slugs become "secret-NAME" before its
  // extension, qn::mask_slug), and the data of snapshot items (a JSON document as a tree, else
  // read as UTF-8 with invalid sequences as U+FFFD). Screenshots stay as
  // they are. Nothing changes when `values` is empty and no value is
  // protected.
  void mask_secrets(const SecretValues& values);

  friend bool operator==(const RunReport&, const RunReport&) = default;
};

// A list of reports as one compact JSON array ("[]" when empty).
void write_json_list(std::string& out, std::span<const RunReport> reports);

}  // namespace qn::run
