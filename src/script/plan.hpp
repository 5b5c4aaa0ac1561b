#pragma once
// The journey plan of a local run, built from a journey document.
#include "core/error.hpp"
#include "script/report.hpp"
#include "spec/objects.hpp"

#include <string>

namespace qn::runner {

// The plan for running `journey` once on this computer under the name
// `name`: its script with the script's SHA-256 (lower-case hex), its target,
// its timeout read as a duration, revision 0, the resolved `secrets` and its
// evidence flag. Fails with "a journey has either browser or desktop" when
// it has both or neither (tested first), or with the duration reader's
// message for a timeout that does not read.
Result<JourneyPlan> plan_from_spec(std::string name, const Journey& journey, JourneySecrets secrets);

}  // namespace qn::runner
