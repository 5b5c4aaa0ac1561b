#pragma once
// The runner's parts below the step loop: reading an operation's arguments,
// locating elements, dispatching the operations of the journey API to the
// surface (whatever its kind: the runner only calls surface::Surface),
// closing steps with their evidence, and the script thread of a run. Used by
// the step loop (loop.cpp) and by tests.
#include "script/engine.hpp"
#include "run/report.hpp"
#include "runner/recorder.hpp"
#include "runner/runner.hpp"
#include "surface/surface.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qn::runner {

using Args = std::vector<nlohmann::json>;

// What an operation works with: the run's recorder (lent for the duration
// of one call), the surface and the run's time limits.
struct OpContext {
  RunRecorder& recorder;
  surface::Surface& surface;
  const Timings& timings;
};

// ---- arguments (pure) ---------------------------------------------------------

// A copy of argument `index`, null past the end of the list.
nlohmann::json arg(const Args& args, std::size_t index);
// Argument `index` parsed as a selector; the parser's text as Error.
Result<api::Selector, run::OpError> selector_arg(const Args& args, std::size_t index);
// The options argument (index 1): null, or an object whose member names are
// all in `allowed`. Errors: "unknown option {} (known: {})", "options must be
// an object such as { {}: … }, not {}".
Result<nlohmann::json, run::OpError> check_options(const Args& args, std::span<const std::string_view> allowed);
// The number a JSON value holds, as a 64-bit float.
std::optional<double> is_number(const nlohmann::json* value);
// The string content of a JSON string value; absent for anything else.
std::optional<std::string> json_text(const nlohmann::json* value);
Result<std::string, run::OpError> url_arg(std::optional<std::string> text);       // "url must be a string"
Result<std::string, run::OpError> window_arg(std::optional<std::string> text);    // "window must be a string"
Result<std::string, run::OpError> navigate_arg(std::optional<std::string> text);  // "navigate needs a URL"
std::optional<std::string> opt_string(std::optional<std::string> text);

// Milliseconds from a script: finite and not negative (minus zero too),
// truncated toward zero, saturating at the largest 64-bit count; other values
// give nothing.
std::optional<std::uint64_t> script_millis(double value);
// `from` plus `ms` milliseconds, saturating instead of overflowing the clock.
MonoTime saturating_add(MonoTime from, std::uint64_t ms);
// The click count of click's options: 1 unless "count" is a non-negative
// integer written with digits only (0 -> 1, 1 and 2 as they are, 3 or more -> 3).
std::uint32_t click_count(const nlohmann::json& options);
// The state option of waitFor: visible when absent or not a text; Error
// "unknown state {}" for other texts.
Result<surface::WaitState, run::OpError> wait_state(const nlohmann::json& options);
// Whether an operation name is one of the journey API's operations performed
// on the page or app (exact, with case); step, assert and secret are the step
// loop's own.
bool is_journey_op(std::string_view op);

// ---- element location --------------------------------------------------------

// Waits up to min(10 s, the run's deadline) for a visible element. Failed
// "no element matches {}" / "no visible element matches {}"; errors of the
// surface unchanged; Aborted when the run ends.
boost::asio::awaitable<Result<surface::LocatedElement, run::OpError>> locate(OpContext ctx, api::Selector selector);

// ---- dispatch ---------------------------------------------------------------------

// Performs one operation of the journey API other than step, print, assert
// and secret. Answers are masked: no secret value reaches the script.
boost::asio::awaitable<Result<nlohmann::json, run::OpError>> dispatch_op(OpContext ctx, std::string op, Args args);

// ---- steps and evidence ----------------------------------------------------------

// Closes the open step with its duration (before evidence), result, error
// and line, and takes its evidence when the options or a failure ask for it.
boost::asio::awaitable<void> finish_step(OpContext ctx, run::RunResult result, std::optional<std::string> error,
                                         std::optional<std::uint32_t> line);
// A PNG screenshot (a JPEG at quality 60 when the budget refuses the PNG)
// and, when asked, the snapshot document, each under its own time limit.
// A failed capture is logged and leaves no item.
boost::asio::awaitable<void> capture_evidence(OpContext ctx, std::uint64_t step, std::optional<std::string> label,
                                              bool with_snapshot);
// The snapshot document: surface::title's object with the member "tree".
boost::asio::awaitable<Result<nlohmann::json, run::OpError>> snapshot_tree(const surface::Surface& surface);
// The written form of a snapshot document: two-space indentation, members
// in key order, no final line break.
std::string snapshot_document_text(const nlohmann::json& document);

// ---- the script thread -------------------------------------------------------------

// One script running on a blocking-pool thread. join() waits a bounded time;
// a script that outlasts it is left running and counted in
// abandoned_scripts() until its thread ends.
class ScriptThread {
 public:
  using Job = std::function<script::ScriptOutcome()>;

  // Starts `job` on the process-wide blocking pool with a script stack.
  static ScriptThread start(Job job);

  ScriptThread(ScriptThread&&) noexcept = default;
  ScriptThread& operator=(ScriptThread&&) noexcept = default;
  ~ScriptThread();

  struct Joined {
    enum class How { returned, failed, abandoned };
    How how = How::returned;
    script::ScriptOutcome outcome;  // returned: the script's outcome
    std::string failure;    // failed: "task {} panicked with message {}"
  };
  // Waits at most `grace` for the script to end.
  boost::asio::awaitable<Joined> join(std::chrono::milliseconds grace);

  struct State;

 private:
  explicit ScriptThread(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace qn::runner
