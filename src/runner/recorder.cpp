#include "runner/recorder.hpp"

#include "core/quoted.hpp"
#include "run/control.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace qn::runner {

RunRecorder::RunRecorder(std::shared_ptr<run::RunControl> control_, const run::JourneyPlan& plan_,
                         const run::RunOptions& options_, UuidBytes run_id_, MonoTime run_started_)
    : run_started(run_started_),
      step_started(run_started_),
      control(std::move(control_)),
      plan(&plan_),
      options(&options_),
      run_id(run_id_) {}

void RunRecorder::begin_step(std::string name) {
  // The step before this one can no longer change: it is shown now.
  if (!steps.empty() && options->step_ended) {
    run::StepReport shown = steps.back();
    shown.mask_secrets(plan->secrets.values);
    options->step_ended(steps.size(), shown);
  }
  const auto now = system_clock()->now();
  run::StepReport step;
  step.name = std::move(name);
  if (now > run_started)
    step.offset_ms =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - run_started).count());
  steps.push_back(std::move(step));
  step_started = now;
  step_open = true;
  screenshot_count = 0;
}

void RunRecorder::ensure_step() {
  if (step_open) return;
  if (!steps.empty()) {
    step_open = true;
    return;
  }
  begin_step("start");
}

void RunRecorder::append_output(std::string_view raw) {
  if (output_truncated) return;
  const std::string masked = qn::mask_secrets(plan->secrets.values, raw);
  const std::string_view text = masked;
  const std::uint64_t cap = options->output_cap;
  if (output.size() + text.size() < cap) {
    output.append(text);
    output.push_back('\n');
    return;
  }
  const std::uint64_t used = output.size() + kOutputTruncated.size();
  const std::uint64_t room = cap > used ? cap - used : 0;
  std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(room, text.size()));
  // Cut on a character boundary: the text's end, or a byte that is not a
  // UTF-8 continuation byte.
  while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  output.append(text.substr(0, n));
  output.append(kOutputTruncated);
  output_truncated = true;
}

bool RunRecorder::add_evidence(std::uint64_t step, std::string part, run::EvidenceKind kind, std::string media_type,
                               std::vector<std::uint8_t> data) {
  const bool replaces = options->last_screenshot_only && kind == run::EvidenceKind::screenshot;
  std::uint64_t released = 0;
  if (replaces) {
    for (const auto& e : evidence)
      if (e.kind == run::EvidenceKind::screenshot) released += e.data.size();
  }
  const std::uint64_t total = evidence_bytes - released + data.size();
  const std::uint64_t cap = options->full_evidence ? options->full_evidence_cap : options->evidence_cap;
  if (total > cap) return false;
  if (replaces) {
    // The items stay (the steps name them) without their bytes.
    for (auto& e : evidence)
      if (e.kind == run::EvidenceKind::screenshot) std::vector<std::uint8_t>().swap(e.data);
  }
  evidence_bytes = total;
  steps.at(step).evidence.push_back(evidence.size());
  evidence.push_back(run::EvidenceItem{std::move(part), step, kind, std::move(media_type), std::move(data)});
  return true;
}

namespace {

// The slug of a step name or label with its secrets masked: first in the
// text, then in the slug (the text's slug may spell a value the text did not
// hold in any form the text masking finds), and only then cut, so no prefix
// of a value is left by the cut either.
std::string masked_slug(const SecretValues& secrets, std::string_view text) {
  std::string s = qn::slug_text(qn::mask_secrets(secrets, text));
  if (s.empty()) s = "step";
  return runner::slug(qn::mask_slug(secrets, s));
}

}  // namespace

std::string RunRecorder::evidence_part(std::uint64_t step, std::optional<std::string_view> label,
                                       std::string_view ext) const {
  if (!options->full_evidence) return fmt::format("{}-{}", uuid_text(run_id), evidence.size());
  const SecretValues& secrets = plan->secrets.values;
  std::string part = fmt::format("{:02}-{}", step + 1, masked_slug(secrets, steps.at(step).name));
  if (label) {
    part += '-';
    part += masked_slug(secrets, *label);
  }
  auto taken = [this](const std::string& name) {
    return std::any_of(evidence.begin(), evidence.end(),
                       [&name](const run::EvidenceItem& e) { return e.part == name; });
  };
  // The whole name is masked once more: a value's slug may run from the
  // step's number or name into the label or the suffix.
  std::string name = fmt::format("{}.{}", qn::mask_slug(secrets, part), ext);
  for (std::uint64_t n = 2; taken(name); ++n)
    name = fmt::format("{}.{}", qn::mask_slug(secrets, fmt::format("{}-{}", part, n)), ext);
  return name;
}

std::string slug(std::string_view text) {
  std::string s = qn::slug_text(text);
  if (s.size() > 48) s.resize(48);
  while (!s.empty() && s.back() == '-') s.pop_back();
  if (s.empty()) s = "step";
  return s;
}

Result<std::string, run::OpError> text_or_secret(const RunRecorder& recorder, const nlohmann::json& value) {
  if (value.is_null()) return std::string();
  if (value.is_string()) return value.get<std::string>();
  if (value.is_object()) {
    auto it = value.find("secret");
    if (it == value.end() || !it->is_string()) return run::OpError::error("a text or app.secret(name) is expected");
    const auto& name = it->get_ref<const std::string&>();
    if (auto v = recorder.plan->secrets.value(name)) return std::move(*v);
    return run::OpError::error(fmt::format("{} is not one of the journey's secrets", qn::quoted(name)));
  }
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string op_failed(RunRecorder& recorder, run::OpError error, std::string_view op,
                      std::optional<std::uint32_t> line) {
  if (error.kind == run::OpError::Kind::Aborted) {
    if (recorder.control->clock().now() >= recorder.control->deadline()) recorder.control->time_out(line);
    return "the run has ended";
  }
  const run::RunResult result =
      error.kind == run::OpError::Kind::Failed ? run::RunResult::failed : run::RunResult::error;
  std::string message =
      qn::console_safe(qn::mask_secrets(recorder.plan->secrets.values, fmt::format("{}: {}", op, error.text)));
  recorder.control->set_failure(run::RunFailure{message, line, false, result});
  return message;
}

MonoTime wait_deadline(const RunRecorder& recorder, std::optional<double> timeout_ms) {
  const auto run_deadline = recorder.control->deadline();
  if (!timeout_ms || !std::isfinite(*timeout_ms) || *timeout_ms < 0) return run_deadline;
  const auto now = recorder.control->clock().now();
  if (run_deadline <= now) return run_deadline;
  // Whole milliseconds, the fraction cut; compared with what is left of the
  // run before any sum is formed, so a huge timeout cannot overflow.
  const double ms = std::trunc(*timeout_ms);
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(run_deadline - now);
  if (ms >= static_cast<double>(left.count()) / 1e6) return run_deadline;
  return std::min(run_deadline, now + std::chrono::milliseconds(static_cast<std::int64_t>(ms)));
}

}  // namespace qn::runner
