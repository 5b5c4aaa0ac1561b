#include "service/scheduled.hpp"

#include "core/async/task.hpp"
#include "core/log.hpp"
#include "core/log_budget.hpp"
#include "service/schedule.hpp"

#include <boost/asio/this_coro.hpp>

namespace qn::service {

namespace asio = boost::asio;

run::RunOptions run_options(std::uint64_t skipped_since_last) {
  run::RunOptions o;  // the limits every run has; no stop step, evidence within its cap
  o.skipped_since_last = skipped_since_last;
  return o;
}

std::string_view result_name(run::RunResult r) {
  switch (r) {
    case run::RunResult::passed: return "Passed";
    case run::RunResult::failed: return "Failed";
    default:
      return "Error";
  }
}

namespace {
std::uint64_t wall_ms(const Clock& clock) {
  auto since = clock.wall().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// From now to the journey's next due time: the first grid point after the
// wall clock's reading. A clock change takes effect here, at the next
// computation; a sleep under way keeps its length.
std::chrono::milliseconds until_next_due(const Clock& clock, std::uint64_t phase, std::uint64_t interval) {
  const std::uint64_t now = wall_ms(clock);
  return std::chrono::milliseconds(next_due_ms(now, phase, interval) - now);
}
}  // namespace

asio::awaitable<void> schedule_journey(run::JourneyPlan plan_in, Duration interval,
                                       std::shared_ptr<ServiceState> state) {
  auto plan = std::make_shared<const run::JourneyPlan>(std::move(plan_in));
  const std::uint64_t m = interval_ms(interval);
  const std::uint64_t p = phase_ms(plan->name, state->instance_id, interval);
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    co_await state->clock->sleep_for(until_next_due(*state->clock, p, m));
    auto flag = state->running_flag(plan->name);
    if (flag->exchange(true)) {
      state->note_skipped(plan->name);
      continue;
    }
    // Not aborted with this schedule (an apply): it ends by itself, or with the service.
    state->runs.add(qn::async::spawn(ex, run_scheduled(interval, state, plan, RunningClaim(flag))));
  }
}

void MissedRuns::sleeping_until(MonoTime due) {
  std::lock_guard lock(mutex_);
  due_ = due;
}

void MissedRuns::reached() {
  std::lock_guard lock(mutex_);
  if (settled_ || !due_) return;
  ++count_;
  due_.reset();
}

std::uint64_t MissedRuns::settle(MonoTime now) {
  std::lock_guard lock(mutex_);
  if (!settled_) {
    settled_ = true;
    if (due_ && *due_ <= now) ++count_;
    due_.reset();
  }
  return count_;
}

asio::awaitable<void> count_missed_runs(std::string name, Duration interval, std::shared_ptr<ServiceState> state,
                                        std::shared_ptr<MissedRuns> missed) {
  const std::uint64_t m = interval_ms(interval);
  const std::uint64_t p = phase_ms(name, state->instance_id, interval);
  auto& clock = *state->clock;
  for (;;) {
    const auto wait = until_next_due(clock, p, m);
    missed->sleeping_until(clock.now() + wait);
    co_await clock.sleep_for(wait);
    missed->reached();
  }
}

asio::awaitable<void> run_scheduled(Duration interval, std::shared_ptr<ServiceState> state,
                                    std::shared_ptr<const run::JourneyPlan> plan, RunningClaim claim) {
  auto& clock = *state->clock;
  const auto start = clock.now();
  const auto span = std::chrono::milliseconds(interval_ms(interval));
  auto permit = co_await within(clock, span, state->slots.acquire());
  if (!permit) {
    state->note_skipped(plan->name);
    co_return;  // the claim clears the flag
  }
  const std::uint64_t taken = state->take_skipped(plan->name);
  run::RunOptions options = run_options(taken);
  auto elapsed = clock.now() - start;
  auto limit = elapsed >= span ? std::chrono::nanoseconds(0)
                               : std::chrono::duration_cast<std::chrono::nanoseconds>(span - elapsed);
  // Given back to the count if the task is aborted before the run ends.
  struct GiveBack {
    ServiceState* state;
    const std::string* name;
    std::uint64_t count;
    bool armed = true;
    ~GiveBack() {
      if (armed && count > 0) state->restore_skipped(*name, count);
    }
  } give_back{state.get(), &plan->name, taken};
  std::optional<run::RunReport> report = co_await state->engines->run(*plan, options, limit);
  // Stopped (the service's stop) while it ran: whatever the run made of
  // that is no outcome of the journey, and nothing of it is queued.
  if (qn::async::stop_requested(co_await asio::this_coro::cancellation_state)) co_return;
  if (!report) {
    give_back.armed = false;
    state->restore_skipped(plan->name, taken);
    state->note_skipped(plan->name);
    co_return;
  }
  give_back.armed = false;
  report->skipped_since_last = taken;
  permit->release();
  claim.release();
  log::info(kTarget, "run finished",
            {{"journey", plan->name},
             {"result", result_name(report->result)},
             {"duration_ms", report->duration_ms},
             // A failure may quote what the desktop or the page showed (an
             // app's name, a window's title) at any length.
             {"message", report->message ? log::bounded_text(*report->message, log::kMaxOutsideText) : std::string()}});
  // Handed over before anything can stop this task: a stop that comes now
  // waits for the report to be queued.
  auto queued = submit_result(state, std::move(*report));
  co_await queued->wait();
}

}  // namespace qn::service
