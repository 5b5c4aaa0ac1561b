#pragma once
// `journey run FILE`: one local run of a journey document, without server.
// Loads the document and its secrets, starts the engine the journey needs
// (its own Chromium, or a desktop worker in this session), runs it, prints
// each step's line as the step ends and the rest of the report at the end,
// writes the result folder with --out, and yields the exit code: 0 passed,
// 1 failed, 2 error (also: the engine did not start, the folder could not be
// written), 3 the document, its script or its secrets were refused.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "agent/cli.hpp"
#include "agent/desktop_cmd.hpp"
#include "run/report.hpp"

namespace qn::agent {

namespace local {

// "passed", "failed", "error", or "not run".
std::string_view result_text(qn::run::RunResult result);

// "  {:02} {:<32} {:>7} ms  {}{}{}\n" for the step numbered `number` (from 1):
// the name padded to 32 characters (never cut), " (line N)" and ": error"
// when the step has them. Controls in the name and the error are escaped
// (console_safe), so the line stays one line of the agent's own.
std::string step_line(std::size_t number, const qn::run::StepReport& step);

// What is printed at the end of a run: the lines of the steps from number
// steps_shown + 1 on (those before were printed as they ended), the summary
// line, the message, and the output after "--- output" (trailing white space
// removed); every control of the texts is escaped (console_safe), the output
// keeping its line feeds.
std::string format_report(const qn::run::RunReport& report, const qn::run::JourneyPlan& plan,
                          std::string_view engine_label, std::size_t steps_shown = 0);

// The warning of a --step that matched no step of the run (the run was not
// stopped by it), with the steps of the report: those the run began, and
// those the script names literally but never reached. Step names may be
// made at run time (app.step(`item ${i}`)), so only the report knows them
// all: "names no step of this journey" when the script came to its end,
// "names no step of this run" when the run ended before (a step it never
// reached may have had a name made at run time). Nothing when
// --step was not given or named a step of the report.
std::optional<std::string> unmatched_step_warning(const std::optional<std::string>& step,
                                                  const qn::run::RunReport& report);

// The run options of a local run: the limits every run has (RunOptions'
// defaults); full evidence with --out; stop after --step.
qn::run::RunOptions run_options(const JourneyRunArgs& args);

}  // namespace local

// A desktop journey runs in a worker started in this session: this
// executable, or `worker` (an overload rather than a default argument, as
// with the desktop commands).
boost::asio::awaitable<int> journey_run(JourneyRunArgs args, Console console = {});
boost::asio::awaitable<int> journey_run(JourneyRunArgs args, Console console, desktop::LocalWorker worker);

}  // namespace qn::agent
