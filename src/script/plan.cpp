/*
 * Looks up a journey's secrets by name and turns a journey document into the plan of one run,
 * stopping at the first part that does not read.
 */
#include "script/plan.hpp"

#include "core/duration.hpp"
#include "core/sha256.hpp"

#include <utility>

namespace qn {

bool JourneySecrets::is_withheld(std::string_view name) const { return withheld.find(std::string(name)) != withheld.end(); }

std::optional<std::string> JourneySecrets::value(std::string_view name) const {
  auto it = values.find(std::string(name));
  if (it == values.end()) return std::nullopt;
  // A copy, so the caller may move from it without touching the stored secrets.
  return it->second;
}

}  // namespace qn

namespace qn::runner {

Result<JourneyPlan> plan_from_spec(std::string name, const Journey& journey, JourneySecrets secrets) {
  JourneyPlan plan;
  plan.name = std::move(name);
  // Hashes the same script bytes that the next line copies.
  plan.script_hash = sha256_hex(journey.script);
  plan.script = journey.script;
  auto target = objects::journey_target(journey);
  if (!target) return make_error("a journey has either browser or desktop");
  plan.target = std::move(*target);
  auto timeout = duration::parse(journey.timeout);
  if (!timeout) return timeout.error();
  plan.timeout = *timeout;
  plan.revision = 0;
  plan.secrets = std::move(secrets);
  plan.evidence = journey.evidence;
  return plan;
}

}  // namespace qn::runner
