/*
 * Turns run results and operation errors into text, and gives boost::system::result its hook for
 * throwing when a value is read from a failed result.
 */
#include "run/outcome.hpp"

#include <stdexcept>

namespace qn::run {

std::string_view as_str(RunResult r) noexcept {
  switch (r) {
    case RunResult::passed: return "passed";
    case RunResult::failed: return "failed";
    case RunResult::error: return "error";
    case RunResult::not_run: return "not_run";
  }
  return "error";
}

std::string OpError::message() const& { return kind == Kind::Aborted ? std::string("aborted") : text; }

// Chosen for an expiring error: its text is moved out rather than copied.
std::string OpError::message() && { return kind == Kind::Aborted ? std::string("aborted") : std::move(text); }

void throw_exception_from_error(const OpError& e, const boost::source_location&) {
  throw std::runtime_error(e.message());
}

}  // namespace qn::run
