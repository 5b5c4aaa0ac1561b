// Running one journey: the run's start (script check, control, target,
// opening the surface), the step loop that serves the script's calls, the
// end of the run, and the script thread.
#include "runner/ops.hpp"

#include "api/operations.hpp"
#include "core/context.hpp"
#include "core/async/channel.hpp"
#include "core/async/oneshot.hpp"
#include "core/async/pool.hpp"
#include "core/async/task.hpp"
#include "core/async/timeout.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/mask.hpp"
#include "core/quoted.hpp"
#include "core/uuid.hpp"
#include "page/page.hpp"  // allowed_hosts
#include "run/control.hpp"
#include "script/check.hpp"
#include "surface/app.hpp"
#include "surface/page.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <atomic>
#include <mutex>

namespace qn::runner {

using nlohmann::json;

// ---- the script thread ---------------------------------------------------------

namespace {

std::atomic<std::size_t> g_abandoned{0};
std::atomic<std::uint64_t> g_next_task{1};

// The panic text in double quotes, quotes and backslashes escaped and
// control characters written as escapes.
std::string panic_text(std::string_view text) { return qn::quoted(text); }

// The milliseconds since `since` on the system's monotonic clock: the
// report's duration.
std::uint64_t elapsed_ms(MonoTime since) {
  const auto now = system_clock()->now();
  if (now <= since) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count());
}

}  // namespace

struct ScriptThread::State {
  std::mutex mu;
  bool finished = false;   // under mu
  bool abandoned = false;  // under mu
  script::ScriptOutcome outcome;
  std::optional<std::string> failure;
  std::uint64_t number = 0;
  async::OneshotReceiver<bool> done;
};

std::size_t abandoned_scripts() noexcept { return g_abandoned.load(); }

ScriptThread ScriptThread::start(Job job) {
  auto state = std::make_shared<State>();
  state->number = g_next_task.fetch_add(1);
  auto pair = async::oneshot<bool>();
  state->done = std::move(pair.second);
  auto run = [state, job = std::move(job), tx = std::move(pair.first)]() mutable {
    script::ScriptOutcome outcome;
    std::optional<std::string> failure;
    try {
      outcome = job();
    } catch (const std::exception& e) {
      failure = fmt::format("task {} panicked with message {}", state->number, panic_text(e.what()));
    } catch (...) {
      failure = fmt::format("task {} panicked", state->number);
    }
    job = nullptr;  // whatever the job still holds (the call sender) goes now
    {
      std::lock_guard<std::mutex> lock(state->mu);
      state->finished = true;
      state->outcome = std::move(outcome);
      state->failure = std::move(failure);
      if (state->abandoned) {
        g_abandoned.fetch_sub(1);
        log::info("runner", "an abandoned journey script has ended",
                  {{"task", state->number}, {"still_running", static_cast<std::uint64_t>(g_abandoned.load())}});
      }
    }
    (void)tx.send(true);
  };
  async::JobOptions options;
  options.stack_size = script::engine::kScriptThreadStack;
  async::default_pool().execute(std::move(run), options);
  return ScriptThread(std::move(state));
}

ScriptThread::~ScriptThread() {
  if (!state_) return;
  std::lock_guard<std::mutex> lock(state_->mu);
  if (!state_->finished && !state_->abandoned) {
    state_->abandoned = true;
    g_abandoned.fetch_add(1);
  }
}

boost::asio::awaitable<ScriptThread::Joined> ScriptThread::join(std::chrono::milliseconds grace) {
  auto state = state_;
  co_await async::with_timeout(grace, state->done.recv());
  Joined joined;
  std::lock_guard<std::mutex> lock(state->mu);
  if (state->finished) {
    if (state->failure) {
      joined.how = Joined::How::failed;
      joined.failure = *state->failure;
    } else {
      joined.how = Joined::How::returned;
      joined.outcome = state->outcome;
    }
    co_return joined;
  }
  if (!state->abandoned) {
    state->abandoned = true;
    const std::size_t now_abandoned = g_abandoned.fetch_add(1) + 1;
    log::warn("runner", "a journey script did not end after its run; its thread is left to end on its own",
              {{"task", state->number}, {"abandoned", static_cast<std::uint64_t>(now_abandoned)}});
  }
  joined.how = Joined::How::abandoned;
  co_return joined;
}

// ---- serving one call ---------------------------------------------------------------

namespace {

script::HostAnswer ended() { return script::HostAnswer::error(std::string(script::engine::kRunEndedText)); }

std::string first_text(const Args& args) {
  return !args.empty() && args[0].is_string() ? args[0].get<std::string>() : std::string();
}

boost::asio::awaitable<script::HostAnswer> serve_step(OpContext ctx, Args args, std::optional<std::uint32_t> line) {
  auto& rec = ctx.recorder;
  run::RunControl& control = *rec.control;
  std::string name = first_text(args);
  if (name.empty())
    co_return script::HostAnswer::error(op_failed(rec, run::OpError::error("a step needs a name"), "step", line));
  if (rec.step_open) {
    std::optional<std::string> last;
    if (!rec.steps.empty()) last = rec.steps.back().name;
    co_await finish_step(ctx, run::RunResult::passed, std::nullopt, std::nullopt);
    const auto& stop_after = rec.options->stop_after;
    if (stop_after && last && *stop_after == *last) {
      control.set_failure(run::RunFailure{fmt::format("stopped after step {}", qn::quoted(*stop_after)), std::nullopt,
                                          true, run::RunResult::passed});
      co_return ended();
    }
  }
  if (rec.steps.size() >= rec.options->max_steps) {
    std::string message = fmt::format("bounds: more than {} steps", rec.options->max_steps);
    rec.ensure_step();
    control.set_failure(run::RunFailure{message, line, false, run::RunResult::error});
    co_return script::HostAnswer::error(std::move(message));
  }
  rec.begin_step(std::move(name));
  co_return script::HostAnswer::value(json(nullptr));
}

script::HostAnswer serve_secret(RunRecorder& rec, const Args& args, std::optional<std::uint32_t> line) {
  const std::string name = first_text(args);
  const auto& secrets = rec.plan->secrets;
  if (secrets.is_withheld(name)) {
    auto error = run::OpError::error(fmt::format(
        "{} has no value here: trial runs and exploration get no secrets; run the journey locally with --secrets, "
        "or deployed",
        qn::quoted(name)));
    return script::HostAnswer::error(op_failed(rec, std::move(error), "secret", line));
  }
  if (secrets.value(name)) return script::HostAnswer::value(json(nullptr));
  auto error = run::OpError::error(fmt::format("{} is not one of the journey's secrets", qn::quoted(name)));
  return script::HostAnswer::error(op_failed(rec, std::move(error), "secret", line));
}

// Returns once the run has ended: a failure recorded elsewhere, such as a
// crash of the page or a refused navigation. Looks every `poll` of the run's
// clock.
boost::asio::awaitable<void> until_ended(std::shared_ptr<run::RunControl> control, std::chrono::milliseconds poll) {
  while (!control->is_ended()) co_await control->clock().sleep_for(poll);
}

// The operation, cut short as soon as the run ends meanwhile (std::nullopt):
// a crashed page fails the run at once instead of at its deadline.
boost::asio::awaitable<std::optional<Result<json, run::OpError>>> dispatch_until_ended(OpContext ctx, std::string op,
                                                                                Args args) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto outcome = co_await (dispatch_op(ctx, std::move(op), std::move(args)) ||
                           until_ended(ctx.recorder.control, ctx.timings.ended_poll));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return std::nullopt;
}

boost::asio::awaitable<script::HostAnswer> serve_op(OpContext ctx, std::string op, Args args,
                                            std::optional<std::uint32_t> line) {
  auto& rec = ctx.recorder;
  run::RunControl& control = *rec.control;
  rec.ensure_step();
  ++rec.actions;
  if (rec.actions > rec.options->max_actions) {
    std::string message = fmt::format("bounds: more than {} actions", rec.options->max_actions);
    control.set_failure(run::RunFailure{message, line, false, run::RunResult::error});
    co_return script::HostAnswer::error(std::move(message));
  }
  const auto deadline = control.deadline();
  const std::string name = op;
  auto outcome = co_await until(control.clock(), deadline, dispatch_until_ended(ctx, std::move(op), std::move(args)));
  if (!outcome) {
    // The watchdog may have timed the run out first, without knowing the
    // call it was in: the call's line is filled in either way.
    control.time_out(line);
    control.set_failure_line(line);
    co_return ended();
  }
  if (!*outcome) {
    control.set_failure_line(line);
    co_return ended();
  }
  auto& result = *outcome;
  if (!*result) {
    std::string message = op_failed(rec, result->error(), name, line);
    control.set_failure_line(line);
    co_return script::HostAnswer::error(std::move(message));
  }
  if (control.failure()) {
    control.set_failure_line(line);
    co_return ended();
  }
  co_return script::HostAnswer::value(std::move(**result));
}

// Serves one call of the script and answers it; no secret value goes back.
boost::asio::awaitable<script::HostAnswer> serve_call(OpContext ctx, std::string op, Args args,
                                              std::optional<std::uint32_t> line) {
  auto& rec = ctx.recorder;
  run::RunControl& control = *rec.control;
  if (control.clock().now() >= control.deadline()) control.time_out(line);
  if (control.failure()) co_return ended();
  script::HostAnswer answer;
  // The operations the step loop answers itself; print is no member of app.
  std::optional<api::Op> own;
  const api::Operation* known = api::find_operation(op);
  if (known != nullptr && known->served_by == api::Server::step_loop) own = known->op;
  if (own == api::Op::step) {
    answer = co_await serve_step(ctx, std::move(args), line);
  } else if (op == "print") {
    rec.append_output(first_text(args));
    answer = script::HostAnswer::value(json(nullptr));
  } else if (own == api::Op::assert_) {
    rec.ensure_step();
    std::string message = !args.empty() && args[0].is_string() ? args[0].get<std::string>() : "assertion failed";
    control.set_failure(run::RunFailure{message, line, false, run::RunResult::failed});
    answer = script::HostAnswer::error(std::move(message));
  } else if (own == api::Op::secret) {
    answer = serve_secret(rec, args, line);
  } else {
    answer = co_await serve_op(ctx, std::move(op), std::move(args), line);
  }
  const auto& secrets = rec.plan->secrets.values;
  if (answer.is_error) {
    answer.message = mask_secrets(secrets, answer.message);
  } else {
    mask_json(secrets, answer.json);
  }
  co_return answer;
}

}  // namespace

// ---- the step loop -------------------------------------------------------------------

namespace {

// The start navigation of a browser journey, under the run's deadline.
boost::asio::awaitable<void> navigate_to_start(RunRecorder& rec, surface::Surface& surface, run::RunControl& control,
                                               const run::JourneyPlan& plan) {
  std::string start_url = plan.target.browser()->start_url;
  auto nav = co_await until(control.clock(), control.deadline(), surface.navigate(std::move(start_url)));
  if (!nav) {
    rec.ensure_step();
    control.time_out(std::nullopt);
  } else if (!*nav) {
    rec.ensure_step();
    (void)op_failed(rec, nav->error(), "start", std::nullopt);
  }
}

// How the script's thread ended: its outcome, or the failure of its task
// (neither when it was abandoned or the run ended first).
struct ScriptEnd {
  std::optional<script::ScriptOutcome> outcome;
  std::optional<std::string> task_failure;
};

// The plan's script started on a blocking-pool thread, its calls queued
// until they are served.
struct StartedScript {
  ScriptThread thread;
  script::HostCallReceiver inbox;
};

// Starts the script: its engine comes up and its script is compiled while
// the page opens and loads. Every effect of a script is a call, and no call
// is served before serve_script, so nothing it does is seen before.
StartedScript start_script(std::shared_ptr<run::RunControl> control, const run::JourneyPlan& plan) {
  auto pair = async::channel<script::HostCall>();
  script::HostCallSender calls = std::move(pair.first);
  std::string script = plan.script;
  ScriptThread::Job job = [script = std::move(script), calls = std::move(calls),
                           script_control = std::move(control)]() mutable -> script::ScriptOutcome {
    return script::engine::run_script(script, std::move(calls), std::move(script_control));
  };
  return StartedScript{ScriptThread::start(std::move(job)), std::move(pair.second)};
}

// Serves the started script's calls until it returns or the run's deadline
// (and the extra wait for a call) passes; none when `serve` is false (the
// run failed before its script: its calls get "the run has ended").
boost::asio::awaitable<ScriptEnd> serve_script(OpContext ctx, std::shared_ptr<run::RunControl> control,
                                               StartedScript started, bool serve) {
  ScriptThread thread = std::move(started.thread);
  script::HostCallReceiver inbox = std::move(started.inbox);
  const auto call_wait = saturating_add(
      control->deadline(), static_cast<std::uint64_t>(std::max<std::int64_t>(0, ctx.timings.call_wait_extra.count())));
  while (serve) {
    auto next = co_await until(control->clock(), call_wait, inbox.recv());
    if (!next) {
      control->time_out(std::nullopt);
      break;
    }
    if (!*next) break;  // the script has returned
    script::HostCall call = std::move(**next);
    script::HostAnswer answer = co_await serve_call(ctx, std::move(call.op), std::move(call.args), call.line);
    (void)call.reply.send(std::move(answer));
  }
  inbox.close();
  // Calls still queued are dropped with their replies: the script sees
  // "the run has ended".
  while (inbox.try_recv()) {
  }
  ScriptEnd end;
  auto joined = co_await thread.join(ctx.timings.script_grace);
  switch (joined.how) {
    case ScriptThread::Joined::How::returned: end.outcome = std::move(joined.outcome); break;
    case ScriptThread::Joined::How::failed: end.task_failure = std::move(joined.failure); break;
    case ScriptThread::Joined::How::abandoned: control->time_out(std::nullopt); break;
  }
  co_return end;
}

// The failure that decides the run: the first one recorded, else the
// script's error, else the failure of its task.
std::optional<run::RunFailure> deciding_failure(const run::RunControl& control, const ScriptEnd& end) {
  if (auto failure = control.failure()) return failure;
  if (end.outcome && !*end.outcome) {
    const script::ScriptError& e = end.outcome->error();
    return run::RunFailure{fmt::format("script error: {}", e.message), e.line, false, run::RunResult::error};
  }
  if (end.task_failure) {
    return run::RunFailure{fmt::format("script error: script engine: {}", *end.task_failure), std::nullopt, false,
                           run::RunResult::error};
  }
  return std::nullopt;
}

// Steps the script names but never reached, appended as not run.
void list_not_run(std::vector<run::StepReport>& steps, std::vector<std::string> declared_steps) {
  std::vector<std::string> reached;
  reached.reserve(steps.size());
  for (const auto& s : steps) reached.push_back(s.name);
  for (auto& name : declared_steps) {
    auto it = std::find(reached.begin(), reached.end(), name);
    if (it != reached.end()) {
      reached.erase(it);
      continue;
    }
    run::StepReport never;
    never.name = std::move(name);
    never.result = run::RunResult::not_run;
    steps.push_back(std::move(never));
  }
}

// The report's duration, output (with the hosts the guard refused), steps
// and evidence, secrets masked.
void fill_report(run::RunReport& report, RunRecorder& rec, const run::RunControl& control,
                 const run::JourneyPlan& plan, MonoTime started) {
  report.duration_ms = elapsed_ms(started);
  if (auto hosts = control.blocked_hosts(); !hosts.empty()) {
    std::string line = "host guard blocked requests to: ";
    for (std::size_t i = 0; i < hosts.size(); ++i) {
      if (i) line += ", ";
      line += hosts[i];
    }
    // The hosts past those the list keeps, counted by their refusals.
    if (const std::uint64_t more = control.unlisted_refusals(); more > 0)
      line += fmt::format(" and {} {} to other hosts", more, more == 1 ? "request" : "requests");
    rec.append_output(line);
  }
  if (rec.output.empty()) {
    report.output.reset();
  } else {
    report.output = std::move(rec.output);
  }
  report.steps = std::move(rec.steps);
  report.evidence = std::move(rec.evidence);
  report.mask_secrets(plan.secrets.values);
}

}  // namespace

boost::asio::awaitable<run::RunReport> run_steps(run::RunReport report, surface::Surface& surface,
                                                 std::shared_ptr<run::RunControl> control, const run::JourneyPlan& plan,
                                                 const run::RunOptions& options, StepLoopOptions loop,
                                                 Timings timings) {
  // The secrets stay out of log lines while the steps run (a caller's own
  // registration, as run's, counts on top of this one).
  const LogSecrets in_logs = mask_in_logs(plan.secrets.values);
  RunRecorder rec(control, plan, options, report.run_id, loop.started);
  OpContext ctx{rec, surface, timings};

  StartedScript script = start_script(control, plan);
  if (loop.navigate_first && plan.target.is_browser()) co_await navigate_to_start(rec, surface, *control, plan);

  const bool serve = !control->failure();
  ScriptEnd end = co_await serve_script(ctx, control, std::move(script), serve);
  if (!serve) end = ScriptEnd{};
  // Nothing of the run goes on in a page closed after it: one frozen for
  // its refused requests is stopped, instead of asking for more at each
  // thaw through its evidence and close.
  if (loop.unload_page) surface.end_run();

  const std::optional<run::RunFailure> failure = deciding_failure(*control, end);
  if (failure && !failure->stop) {
    rec.ensure_step();
    co_await finish_step(ctx, failure->result, failure->message, failure->line);
    report.result = failure->result;
    report.message = failure->message;
  } else {
    if (rec.step_open) co_await finish_step(ctx, run::RunResult::passed, std::nullopt, std::nullopt);
    report.result = run::RunResult::passed;
    if (failure) {
      report.message = failure->message;
    } else {
      report.message.reset();
    }
  }
  list_not_run(rec.steps, std::move(loop.declared_steps));

  if (loop.unload_page) co_await surface.unload();
  fill_report(report, rec, *control, plan, loop.started);
  co_return report;
}

// ---- one run -----------------------------------------------------------------------------

namespace {

boost::asio::awaitable<script::ScriptCheck> check_on_pool(std::string script) {
  auto job = [script = std::move(script)]() -> script::ScriptCheck {
    try {
      return script::check::inspect(script);
    } catch (const std::exception& e) {
      return script::ScriptCheck{{fmt::format("script check failed: {}", e.what())}, {}};
    }
  };
  async::JobOptions options;
  options.stack_size = script::engine::kScriptThreadStack;
  co_return co_await async::blocking(std::move(job), options);
}

// The problems of a script that failed its check, as the run's message.
std::string script_check_message(const script::ScriptCheck& checked) {
  const std::vector<std::string>& problems = checked.problems;
  std::string message = "script check: ";
  for (std::size_t i = 0; i < problems.size(); ++i) {
    if (i) message += "; ";
    message += problems[i];
  }
  return message;
}

// Why no run starts on this engine: the journey's target is not what the
// engine drives, or too many scripts of earlier runs still run.
std::optional<std::string> refusal_to_start(const RunEngine& engine, const run::JourneyPlan& plan,
                                            const Timings& timings) {
  const auto* browser_engine = std::get_if<RunEngine::Browser>(&engine.value);
  const auto* desktop_engine = std::get_if<RunEngine::Desktop>(&engine.value);
  if ((plan.target.is_browser() && (!browser_engine || !browser_engine->browser)) ||
      (!plan.target.is_browser() && (!desktop_engine || !desktop_engine->client))) {
    return "runner: the journey's target does not match the engine";
  }
  if (const std::size_t stuck = abandoned_scripts(); stuck >= timings.max_abandoned_scripts) {
    return fmt::format(
        "runner: {} journey scripts of earlier runs are still running (limit {}); no new run starts until they end",
        stuck, timings.max_abandoned_scripts);
  }
  return std::nullopt;
}

// What the run's page is made for: a spare page for the next run is made
// the same.
struct PageKey {
  spec::Viewport viewport;
  std::vector<std::string> hosts;
};

PageKey page_key(const spec::Browser& target) {
  return PageKey{target.viewport.value_or(spec::kDefaultViewport),
                 page::allowed_hosts(target.start_url, target.allow_hosts)};
}

// The run's page in the shared browser; null when none opened, with the
// report's message and duration set.
boost::asio::awaitable<std::unique_ptr<surface::Surface>> open_page_surface(
    const RunEngine::Browser& engine, const PageKey& key, std::shared_ptr<run::RunControl> control,
    const Timings& timings, run::RunReport& report, MonoTime started) {
  if (!engine.browser->valid()) {
    // A handle without a connection: there is no browser to open a page in.
    report.message = "browser: browser connection closed";
    report.duration_ms = elapsed_ms(started);
    co_return nullptr;
  }
  // A page that size is refused before any is opened, in the runner's
  // words ("browser: viewport width 8000 is larger than 4096 pixels").
  if (auto fault = spec::viewport_fault(key.viewport)) {
    report.message = fmt::format("browser: {}", *fault);
    report.duration_ms = elapsed_ms(started);
    co_return nullptr;
  }
  std::vector<std::string> hosts = key.hosts;
  auto opened = co_await surface::open_page(*engine.browser, key.viewport, std::move(hosts), control,
                                            timings.page_open, engine.spares);
  if (!opened) {
    std::string text = opened.error().message();
    report.message = in_context("browser", std::move(text));
    report.duration_ms = elapsed_ms(started);
    co_return nullptr;
  }
  co_return std::move(*opened);
}

// The journey's app through the desktop worker, within the run's timeout;
// null when it did not open, with the report's result, message and duration
// set.
boost::asio::awaitable<std::unique_ptr<surface::Surface>> open_app_surface(const RunEngine::Desktop& engine,
                                                                           const run::JourneyPlan& plan,
                                                                           std::shared_ptr<run::RunControl> control,
                                                                           run::RunReport& report,
                                                                           MonoTime started) {
  const std::string app_name = plan.target.desktop()->app;
  std::string context = fmt::format("journey {}", plan.name);
  std::string name_copy = app_name;
  auto opened = co_await until(control->clock(), control->deadline(),
                               surface::open_app(engine.client, control, std::move(name_copy), std::move(context),
                                                 engine.allowed));
  if (!opened) {
    report.result = run::RunResult::failed;
    report.message = fmt::format("start: {} did not open within the run's timeout", app_name);
    report.duration_ms = elapsed_ms(started);
    co_return nullptr;
  }
  if (!*opened) {
    const run::OpError& e = opened->error();
    report.result = e.kind == run::OpError::Kind::Failed ? run::RunResult::failed : run::RunResult::error;
    // The worker's text may carry the app's: kept to one line, as an
    // operation's failure.
    report.message = qn::console_safe(qn::mask_secrets(plan.secrets.values, fmt::format("start: {}", e.message())));
    report.duration_ms = elapsed_ms(started);
    co_return nullptr;
  }
  co_return std::move(**opened);
}

// Closes the run's surface, bounded; a browser taken as frozen is not
// waited for.
boost::asio::awaitable<void> close_surface(surface::Surface& surface, const Timings& timings) {
  surface::Timings close_timings;
  close_timings.close_limit = timings.close;
  if (surface.frozen()) close_timings.close_limit = timings.close_unresponsive;
  co_await async::with_timeout(close_timings.close_limit + std::chrono::seconds(1), surface.close(close_timings));
}

// `checked` is the check of plan.script when the caller made it; otherwise
// the script is checked here.
boost::asio::awaitable<run::RunReport> run_inner(RunEngine engine, const run::JourneyPlan& plan,
                                                 std::optional<script::ScriptCheck> checked, const run::RunOptions& options,
                                                 Timings timings, std::shared_ptr<Clock> clock, run::RunReport report,
                                                 MonoTime started) {
  // The script check runs on the blocking pool: it compiles the script in an
  // engine of its own, which must not hold a thread of the run time.
  if (!checked) {
    std::string script = plan.script;
    checked = co_await check_on_pool(std::move(script));
  }
  if (!checked->passed()) {
    report.message = script_check_message(*checked);
    co_return report;
  }

  const Duration timeout = std::min(plan.timeout, options.max_timeout);
  auto control = run::RunControl::create(timeout, std::move(clock));
  if (auto refused = refusal_to_start(engine, plan, timings)) {
    report.message = std::move(*refused);
    co_return report;
  }

  const auto* browser_engine = std::get_if<RunEngine::Browser>(&engine.value);
  std::unique_ptr<surface::Surface> surface;
  std::optional<PageKey> page_made_for;
  if (plan.target.is_browser()) {
    page_made_for = page_key(*plan.target.browser());
    surface = co_await open_page_surface(*browser_engine, *page_made_for, control, timings, report, started);
  } else {
    surface = co_await open_app_surface(std::get<RunEngine::Desktop>(engine.value), plan, control, report, started);
  }
  if (!surface) co_return report;

  StepLoopOptions loop;
  loop.started = started;
  loop.declared_steps = std::move(checked->declared_steps);
  loop.navigate_first = true;
  loop.unload_page = true;
  run::RunReport finished = co_await run_steps(std::move(report), *surface, control, plan, options, std::move(loop),
                                               timings);
  if (options.browser_ends_after && surface->ends_with_browser()) co_return finished;
  co_await close_surface(*surface, timings);
  // The next run of the journey finds its page made.
  if (browser_engine && browser_engine->spares && page_made_for) {
    browser_engine->spares->prepare(co_await boost::asio::this_coro::executor,
                                    browser_engine->browser->connection(), page_made_for->viewport,
                                    std::move(page_made_for->hosts));
  }
  co_return finished;
}

boost::asio::awaitable<run::RunReport> run_any(RunEngine engine, const run::JourneyPlan& plan,
                                               std::optional<script::ScriptCheck> checked, const run::RunOptions& options,
                                               Timings timings, std::shared_ptr<Clock> clock) {
  // From the start of the run to its end, cancellation included, no log
  // line shows one of its secrets: Chromium's output, DevTools traces and
  // the worker's lines carry what the page or the app made of them.
  const LogSecrets in_logs = mask_in_logs(plan.secrets.values);
  // The report's start and duration are the system's times, whatever clock
  // the run's waits are on.
  const auto started_at = system_clock()->wall();
  const auto started = system_clock()->now();
  const UuidBytes run_id = uuid_v7_bytes();
  run::RunReport report = run::RunReport::error_from_str(plan, "");
  report.run_id = run_id;
  report.started_at = started_at;
  report.skipped_since_last = options.skipped_since_last;

  std::optional<std::string> crash;
  try {
    run::RunReport copy = report;
    run::RunReport done = co_await run_inner(std::move(engine), plan, std::move(checked), options, timings,
                                             std::move(clock), std::move(copy), started);
    // What a part of the run made of being stopped (an error where a wait
    // was cut short) is not the run's outcome.
    if (async::stop_requested(co_await boost::asio::this_coro::cancellation_state)) {
      throw boost::system::system_error(boost::asio::error::operation_aborted, "run stopped");
    }
    co_return done;
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
    crash = e.what();
  } catch (const std::exception& e) {
    crash = e.what();
  }
  // A run stopped from outside (the service's stop, a dropped request) is
  // no failure of the run: the waits it was in ended together, which some
  // of them report as one more exception ("multiple exceptions").
  if (async::stop_requested(co_await boost::asio::this_coro::cancellation_state)) {
    throw boost::system::system_error(boost::asio::error::operation_aborted, "run stopped");
  }
  log::error("runner", "a run ended by an unexpected error",
             {{"journey", plan.name}, {"error", mask_secrets(plan.secrets.values, *crash)}});
  report.result = run::RunResult::error;
  report.message = mask_secrets(plan.secrets.values, fmt::format("runner: {}", *crash));
  report.duration_ms = elapsed_ms(started);
  co_return report;
}

}  // namespace

std::shared_ptr<Clock> clock_share(Clock* clock) {
  if (!clock) return system_clock();
  return std::shared_ptr<Clock>(std::shared_ptr<Clock>(), clock);
}

boost::asio::awaitable<run::RunReport> run(RunEngine engine, const run::JourneyPlan& plan,
                                           const run::RunOptions& options, Timings timings, Clock* clock) {
  return run_any(std::move(engine), plan, std::nullopt, options, timings, clock_share(clock));
}

boost::asio::awaitable<run::RunReport> run_checked(RunEngine engine, const run::JourneyPlan& plan, script::ScriptCheck checked,
                                                   const run::RunOptions& options, Timings timings, Clock* clock) {
  return run_any(std::move(engine), plan, std::move(checked), options, timings, clock_share(clock));
}

}  // namespace qn::runner
