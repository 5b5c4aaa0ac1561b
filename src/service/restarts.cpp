/*
 * Turns the record of the previous run into the wait and the new record for this start, and
 * converts that record to and from key=value text. plan_start() sets the running mark that
 * clean_stop() clears, so a start that finds it still set in the same boot counts a failure.
 * Nothing here sleeps or touches the disk: the caller does both.
 */
#include "service/restarts.hpp"

#include <fmt/format.h>

#include <charconv>

#include "core/lines.hpp"

namespace qn::service {

namespace {

std::optional<long long> number(std::string_view s) {
  long long v = 0;
  if (s.empty()) return std::nullopt;
  // Overflow comes back in ec, and the end check refuses trailing text such as "10s".
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

}  // namespace

StartPlan plan_start(const std::optional<RestartRecord>& previous, WallTime now, std::string_view boot_id,
                     const RestartPolicy& policy) {
  StartPlan plan;
  // The count and last_failure carry over even when this start follows no failure, so a clean stop
  // between two crashes does not reset them.
  if (previous) plan.record = *previous;
  plan.record.running = true;
  plan.record.boot_id = std::string(boot_id);
  // A clean end, a first start or a new boot: no restart after a failure.
  if (!previous || !previous->running || previous->boot_id != boot_id) return plan;
  const bool reset = !previous->last_failure || now - *previous->last_failure >= policy.reset_period ||
                     now < *previous->last_failure;  // a clock set back counts as long ago
  plan.record.failures = reset ? 1 : previous->failures + 1;
  // The failure is dated by this start, since a crash leaves no time of its own.
  plan.record.last_failure = now;
  if (policy.delays.empty()) return plan;
  // failures is at least 1 here and delays is not empty, so the subtraction cannot wrap. With
  // three delays, failure 2 takes index 1, and failure 5 takes min(5, 3) - 1 = 2, the last.
  const std::size_t index = std::min<std::size_t>(plan.record.failures, policy.delays.size()) - 1;
  const auto wanted = policy.delays[index];
  plan.wait = wanted > policy.manager_delay ? wanted - policy.manager_delay : std::chrono::seconds(0);
  return plan;
}

RestartRecord clean_stop(RestartRecord record) {
  record.running = false;
  return record;
}

std::string render_restart_record(const RestartRecord& r) {
  std::string out = "# The service's recent failed runs, for the delay of its next restart.\n";
  out += fmt::format("failures={}\n", r.failures);
  if (r.last_failure) {
    out += fmt::format("last_failure={}\n",
                       std::chrono::duration_cast<std::chrono::seconds>(r.last_failure->time_since_epoch()).count());
  }
  out += fmt::format("running={}\n", r.running ? 1 : 0);
  out += fmt::format("boot={}\n", r.boot_id);
  return out;
}

Result<RestartRecord> parse_restart_record(std::string_view text) {
  RestartRecord r;
  std::size_t n = 0;
  while (!text.empty()) {
    ++n;
    const std::string_view line = qn::text::take_line(text);
    if (line.empty() || line.front() == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return qn::make_error(fmt::format("line {}: not key=value", n));
    const std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    // Handled before number(), because the boot id is text and would be refused there.
    if (key == "boot") {
      r.boot_id = std::string(value);
      continue;
    }
    auto v = number(value);
    if (!v) return qn::make_error(fmt::format("line {}: not a number", n));
    if (key == "failures") {
      // The cap keeps the cast in range and leaves room for the increment in plan_start().
      r.failures = static_cast<unsigned>(std::min<long long>(*v, 1'000'000));
    } else if (key == "last_failure") {
      r.last_failure = WallTime(std::chrono::seconds(*v));
    } else if (key == "running") {
      r.running = *v != 0;
    } else {
      return qn::make_error(fmt::format("line {}: unknown key", n));
    }
  }
  return r;
}

std::filesystem::path restart_record_path(const std::filesystem::path& folder) { return folder / kRestartRecordName; }

std::optional<RestartPolicy> policy_from_env(std::optional<std::string> delays, std::optional<std::string> reset) {
  if (!delays || !reset) return std::nullopt;
  RestartPolicy p;
  auto period = number(*reset);
  if (!period) return std::nullopt;
  p.reset_period = std::chrono::seconds(*period);
  std::string_view rest = *delays;
  while (!rest.empty()) {
    const auto blank = rest.find(' ');
    auto d = number(rest.substr(0, blank));
    if (!d) return std::nullopt;
    p.delays.emplace_back(*d);
    // One trailing blank is accepted, but a leading or doubled blank yields an empty piece, which
    // number() refuses, and the whole policy is dropped.
    rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
  }
  if (p.delays.empty()) return std::nullopt;
  p.manager_delay = p.delays.front();
  return p;
}

}  // namespace qn::service
