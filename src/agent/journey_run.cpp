#include "agent/journey_run.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "agent/desktop_cmd.hpp"
#include "agent/local.hpp"
#include "agent/stop_gate.hpp"
#include "core/async/task.hpp"
#include "core/quoted.hpp"
#include "core/utf8.hpp"
#include "desktop/client.hpp"
#include "browser/browser.hpp"
#include "engines/engines.hpp"
#include "runner/local.hpp"
#include "runner/runner.hpp"
#include "spec/objects.hpp"

namespace qn::agent {

namespace local {

std::string_view result_text(qn::run::RunResult result) {
  switch (result) {
    case qn::run::RunResult::passed: return "passed";
    case qn::run::RunResult::failed: return "failed";
    case qn::run::RunResult::error: return "error";
    case qn::run::RunResult::not_run: return "not run";
  }
  return "error";
}

namespace {

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

bool is_trailing_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::string step_line(std::size_t number, const qn::run::StepReport& step) {
  // The terminal gets the texts with their controls escaped (the report
  // keeps them as they are): a script cannot forge a line of its own.
  const std::string name = qn::console_safe(step.name);
  const std::size_t chars = char_count(name);
  const std::string pad(chars < 32 ? 32 - chars : 0, ' ');
  return fmt::format("  {:02} {}{} {:>7} ms  {}{}{}\n", number, name, pad, step.duration_ms, result_text(step.result),
                     step.line ? fmt::format(" (line {})", *step.line) : std::string(),
                     step.error ? fmt::format(": {}", qn::console_safe(*step.error)) : std::string());
}

std::string format_report(const qn::run::RunReport& report, const qn::run::JourneyPlan& plan,
                          std::string_view engine_label, std::size_t steps_shown) {
  std::string out;
  for (std::size_t i = steps_shown; i < report.steps.size(); ++i) out += step_line(i + 1, report.steps[i]);
  out += fmt::format("{}: {} in {} ms ({}, timeout {}s)\n", qn::console_safe(plan.name), result_text(report.result),
                     report.duration_ms, engine_label, plan.timeout.seconds);
  if (report.message) out += qn::console_safe(*report.message) + "\n";
  if (report.output) {
    std::string_view output = *report.output;
    while (!output.empty() && is_trailing_space(output.back())) output.remove_suffix(1);
    out += fmt::format("--- output\n{}\n", qn::console_safe(output, true));
  }
  return out;
}

std::optional<std::string> unmatched_step_warning(const std::optional<std::string>& step,
                                                  const qn::run::RunReport& report) {
  if (!step) return std::nullopt;
  std::vector<std::string_view> names;
  for (const qn::run::StepReport& s : report.steps) {
    if (s.name == *step) return std::nullopt;
    if (std::find(names.begin(), names.end(), s.name) == names.end()) names.push_back(s.name);
  }
  std::string steps;
  for (std::string_view name : names) {
    steps += steps.empty() ? "; its steps: " : ", ";
    steps += qn::quoted(name);
  }
  if (names.empty()) steps = "; it has no steps";
  if (report.result == qn::run::RunResult::passed) {
    return fmt::format("warning: --step {} names no step of this journey, so all of it ran{}\n", qn::quoted(*step),
                       steps);
  }
  return fmt::format("warning: --step {} names no step of this run (it ended before its script did){}\n",
                     qn::quoted(*step), steps);
}

qn::run::RunOptions run_options(const JourneyRunArgs& args) {
  qn::run::RunOptions o;  // the limits every run has
  o.stop_after = args.step;
  o.full_evidence = args.out.has_value();
  o.browser_ends_after = true;  // ended at once after the run (a desktop run has no browser)
  return o;
}

}  // namespace local

namespace {

// Writes the run's result folder, unless a stop has begun (nothing then).
std::optional<qn::Result<void>> write_outcome(const std::filesystem::path& folder, const qn::run::RunReport& report) {
  OutcomePass pass;
  if (!pass) return std::nullopt;
  return qn::runner::write_result_dir(folder, report);
}

// The command's coroutine; journey_run() hands it the worker's program from
// a named value (g++ 12 mis-copies class temporaries passed straight into a
// coroutine).
boost::asio::awaitable<int> run_journey(JourneyRunArgs args, Console console, std::filesystem::path worker_program) {
  const std::string file_shown = qn::utf8::lossy(args.file.string());
  // The document, its script and its secrets. Chromium starts as soon as
  // the document is known to be a browser journey: it comes up while the
  // script is checked and the secrets are read.
  const auto ex = co_await boost::asio::this_coro::executor;
  const qn::browser::LaunchOptions launch = qn::browser::launch_options(args);
  std::optional<qn::async::Task<qn::Result<qn::browser::BrowserHandle>>> launching;
  auto start_browser = [&](const qn::spec::Journey& journey) {
    auto target = qn::spec::objects::journey_target(journey);
    if (target && target->is_browser()) launching.emplace(qn::async::spawn(ex, qn::browser::launch(launch)));
  };
  if (args.secrets) {
    if (auto warning = local::secrets_file_warning(*args.secrets)) write_text(console.err, *warning);
  }
  auto loaded = local::load_journey(args.file, args.secrets, process_env, start_browser);
  // Not needed after all: ended (its process and folder go with it).
  auto end_launch = [&]() -> boost::asio::awaitable<void> {
    if (!launching) co_return;
    launching->abort();
    co_await launching->wait();
  };
  if (!loaded) {
    co_await end_launch();
    std::string text;
    for (const std::string& m : loaded.error().messages) text += fmt::format("{}: {}\n", file_shown, m);
    write_text(console.err, text);
    co_return 3;
  }
  const qn::run::JourneyPlan plan = std::move(loaded->plan);
  write_text(console.err, local::allow_hosts_warnings(file_shown, plan.target));
  // A result folder the run could not write is known now, not after the run.
  if (args.out) {
    if (auto ready = qn::runner::check_result_dir(*args.out); !ready) {
      co_await end_launch();
      write_text(console.err,
                 fmt::format("writing {}: {}\n", qn::utf8::lossy(args.out->string()), ready.error().message));
      co_return 2;
    }
  }
  // The script passed its check while loading; the runner does not check it again.
  const qn::script::ScriptCheck& checked = loaded->check;
  qn::run::RunOptions options = local::run_options(args);
  // Each step's line as soon as the step has ended, so a long run shows how
  // far it is and Ctrl-C leaves the steps done on the screen; the report at
  // the end adds the lines of the steps still open then.
  std::atomic<std::size_t> steps_shown{0};
  options.step_ended = [&steps_shown, out = console.out](std::size_t number, const qn::run::StepReport& step) {
    write_text(out, local::step_line(number, step));
    steps_shown.store(number);
  };

  // The engine and the run.
  qn::run::RunReport report;
  std::string label;
  if (plan.target.is_browser()) {
    if (!launching) launching.emplace(qn::async::spawn(ex, qn::browser::launch(launch)));
    auto started = co_await launching->join();
    if (!started) {
      write_text(console.err, fmt::format("error: {}\n", started.error().message));
      co_return 2;
    }
    qn::browser::BrowserHandle browser = std::move(*started);
    qn::runner::RunEngine engine = qn::runner::RunEngine::browser(browser);
    report = co_await qn::runner::run_checked(engine, plan, checked, options);
    // The browser has ended before anything is printed. Its profile is
    // thrown away and the page was unloaded under its guard: nothing needs
    // an orderly close, so it is ended at once.
    { qn::browser::BrowserHandle ended = std::move(browser); }
    label = "Chromium";
  } else {
    // Engines of this run alone: the worker in this session, every app
    // allowed; no permit is taken and the browser is never started here.
    qn::engines::Hooks hooks;
    hooks.desktop.program = [worker_program]() -> qn::Result<std::filesystem::path> {
      return qn::Result<std::filesystem::path>(boost::system::in_place_value, worker_program);
    };
    hooks.desktop.start_worker = [](std::filesystem::path program, bool paired) {
      return desktop::start_worker_here(std::move(program), paired);
    };
    auto engines = qn::engines::Engines::create(qn::browser::LaunchOptions{}, 1, qn::engines::DesktopMode::this_session(false),
                                                {"*"}, std::move(hooks));
    auto started = co_await engines->desktop();
    if (!started) {
      write_text(console.err, fmt::format("error: desktop: {}\n", started.error().message));
      co_return 2;
    }
    qn::desktop::client::DesktopClientPtr client = std::move(*started);
    qn::runner::RunEngine engine = qn::runner::RunEngine::desktop(client);
    report = co_await qn::runner::run_checked(std::move(engine), plan, checked, options);
    // The worker and the engines are released before the report is printed.
    client.reset();
    engines.reset();
    label = fmt::format("desktop, {}", plan.target.desktop()->app);
  }

  // The report.
  write_text(console.out, local::format_report(report, plan, label, steps_shown.load()));
  if (auto warning = local::unmatched_step_warning(args.step, report)) write_text(console.err, *warning);

  // The result folder, unless a stop has begun: then the run was cut short,
  // and the folder keeps what it held.
  if (args.out) {
    const std::string out_shown = qn::utf8::lossy(args.out->string());
    std::optional<qn::Result<void>> written = write_outcome(*args.out, report);
    if (!written) co_return 2;  // not the exit code: the stop ends the process
    if (!*written) {
      write_text(console.err, fmt::format("writing {}: {}\n", out_shown, written->error().message));
      co_return 2;
    }
    write_text(console.out, fmt::format("evidence: {}\n", out_shown));
  }

  // The exit code of the run's result.
  switch (report.result) {
    case qn::run::RunResult::passed: co_return 0;
    case qn::run::RunResult::failed: co_return 1;
    default: co_return 2;
  }
}

}  // namespace

boost::asio::awaitable<int> journey_run(JourneyRunArgs args, Console console) {
  return journey_run(std::move(args), console, desktop::LocalWorker{});
}

boost::asio::awaitable<int> journey_run(JourneyRunArgs args, Console console, desktop::LocalWorker worker) {
  return run_journey(std::move(args), console, std::move(worker.program));
}

}  // namespace qn::agent
