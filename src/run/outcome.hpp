#pragma once
// How a step, a run or one journey operation ends: the result of a step or
// a run, and the error of one operation. Kept apart from the run report so
// that the page driver, the surfaces and run control can name them without
// the report and its recorder.
#include <boost/system/result.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"

namespace qn::run {

// The result of a step or a run. A run is never not_run.
enum class RunResult : std::uint8_t { passed = 0, failed = 1, error = 2, not_run = 3 };
std::string_view as_str(RunResult r) noexcept;  // "passed", "failed", "error", "not_run"

// The error of one journey operation: Failed (the journey did not find what
// it expected; the run fails), Error (the operation was misused or could not
// be carried out; the run's result is error), Aborted (the run was over).
struct OpError {
  enum class Kind : std::uint8_t { Failed, Error, Aborted };
  Kind kind = Kind::Error;
  std::string text;  // empty for Aborted

  static OpError failed(std::string text) { return OpError{Kind::Failed, std::move(text)}; }
  static OpError error(std::string text) { return OpError{Kind::Error, std::move(text)}; }
  static OpError aborted() { return OpError{Kind::Aborted, {}}; }

  // The carried text; "aborted" for Aborted.
  std::string message() const&;
  std::string message() &&;
  friend bool operator==(const OpError&, const OpError&) = default;
};

[[noreturn]] void throw_exception_from_error(const OpError& e, const boost::source_location& loc);

}  // namespace qn::run
