#pragma once
// Shared by the runner's tests.
#include <string>

#include "run/report.hpp"

namespace qn {

// A report's steps in one line, for comparing with a table's expectation:
// "name=result(error)@line " for each step.
inline std::string steps_text(const run::RunReport& r) {
  std::string s;
  for (const auto& step : r.steps) {
    s += step.name + "=" + std::string(as_str(step.result));
    if (step.error) s += "(" + *step.error + ")";
    if (step.line) s += "@" + std::to_string(*step.line);
    s += " ";
  }
  return s;
}

}  // namespace qn
