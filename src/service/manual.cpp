#include "service/manual.hpp"

#include "core/async/pool.hpp"
#include "core/log.hpp"
#include "service/schedule.hpp"
#include "service/scheduled.hpp"
#include "service/uploader.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

namespace qn::service {

namespace asio = boost::asio;

ManualRunHandler make_manual_run_handler(std::shared_ptr<ServerAccess> server, std::string token,
                                         std::shared_ptr<ServiceState> state, ManualTimings timings) {
  return [server = std::move(server), token = std::move(token), state = std::move(state),
          timings](server::ExploreRequest request) -> asio::awaitable<server::Json> {
    return manual_run(server, token, state, std::move(request), timings);
  };
}

namespace {
std::string_view outcome_text(run::RunResult r) {
  if (r == run::RunResult::passed) return "passed";
  if (r == run::RunResult::failed) return "failed";
  return "error";
}

server::Json error_answer(std::string text) {
  server::Json j = server::Json::object();
  j["error"] = std::move(text);
  return j;
}

// The request's "journey" member, empty when it has none.
std::string journey_name(const server::Json& body) {
  if (!body.is_object()) return {};
  auto it = body.find("journey");
  if (it == body.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Takes the journey's running flag, looking again every `poll` while a run
// of it holds the flag; none when one still does after `span`.
asio::awaitable<std::optional<RunningClaim>> claim_running(Clock& clock, std::shared_ptr<std::atomic<bool>> flag,
                                                           std::chrono::milliseconds span,
                                                           std::chrono::milliseconds poll) {
  const auto deadline = clock.now() + span;
  for (;;) {
    if (!flag->exchange(true)) co_return RunningClaim(flag);
    if (clock.now() > deadline) co_return std::nullopt;
    co_await clock.sleep_for(poll);
  }
}

// The answer's members the report gives; "upload" comes once it was posted.
server::Json report_answer(const run::RunReport& report) {
  server::Json answer = server::Json::object();
  answer["duration_ms"] = report.duration_ms;
  answer["message"] = report.message ? server::Json(*report.message) : server::Json(nullptr);
  answer["result"] = std::string(outcome_text(report.result));
  answer["run_id"] = uuid_text(report.run_id);
  return answer;
}

// What the server's answer does to the queued report `run_id`, as the
// uploader settles it: "delivered", "queued", "queued without evidence" or
// "rejected". A rejection is logged with the reasons of every item.
std::string upload_outcome(const server::ResultsResponse& posted, const UuidBytes& run_id, bool has_evidence) {
  std::string upload = "queued";
  std::vector<std::string> reasons;
  bool rejected = false;
  for (const auto& item : posted.items) {
    reasons.push_back(item.reason ? *item.reason : std::string("(none)"));
    if (item.run_id != run_id) continue;
    switch (server::verdict_of(item.status)) {
      case server::Verdict::accepted:
        upload = "delivered";
        break;
      case server::Verdict::rejected:
        rejected = true;
        if (item.reason && *item.reason == "evidence_too_large") {
          if (has_evidence) upload = "queued without evidence";
        } else {
          upload = "rejected";
        }
        break;
      case server::Verdict::unknown:
        break;
    }
  }
  if (rejected) {
    std::string joined;
    for (const auto& r : reasons) joined += (joined.empty() ? "" : ",") + r;
    log::warn(kTarget, "manual run result rejected", {{"items", joined}});
  }
  return upload;
}

}  // namespace

asio::awaitable<server::Json> manual_run(std::shared_ptr<ServerAccess> server, std::string token,
                                         std::shared_ptr<ServiceState> state, server::ExploreRequest request,
                                         ManualTimings timings) {
  const std::string name = journey_name(request.body);
  auto applied = state->journey(name);
  if (!applied) co_return error_answer(fmt::format("{} is not in this runner's applied config", name));
  auto& clock = *state->clock;
  const auto span = std::chrono::milliseconds(interval_ms(applied->interval));
  auto flag = state->running_flag(applied->plan.name);
  std::optional<RunningClaim> claim = co_await claim_running(clock, flag, span, timings.flag_poll);
  if (!claim) co_return error_answer(fmt::format("a run of {} is still in progress", name));
  auto permit = co_await within(clock, span, state->slots.acquire());
  if (!permit) co_return error_answer("no free run slot (concurrency) within the journey's interval");
  auto report = co_await state->engines->run(applied->plan, run_options(0), span);
  // Dropped while it ran (a stop, the request given up): no report of it.
  if (qn::async::stop_requested(co_await asio::this_coro::cancellation_state)) co_return error_answer("the run was stopped");
  permit->release();
  claim->release();
  if (!report) {
    co_return error_answer("the desktop of this runner stayed busy (an exploration session or another desktop journey)");
  }
  report->request = request.id;
  log::info(kTarget, "manual run finished",
            {{"journey", applied->plan.name},
             {"result", result_name(report->result)},
             {"duration_ms", report->duration_ms}});
  server::Json answer = report_answer(*report);

  // Into the durable queue first, held there for this post: a stop or a
  // crash while the post is unanswered leaves it for the uploader.
  const UuidBytes run_id = report->run_id;
  auto queued = submit_result(state, *report, true);
  struct Release {
    ServiceState* state;
    UuidBytes id;
    ~Release() {
      state->queue.release(id);
      state->upload_notify.notify_one();
    }
  } release{state.get(), run_id};
  co_await queued->wait();

  std::vector<run::RunReport> one{*report};
  auto posted = co_await server->post_results(token, std::move(one));
  if (!posted) {
    log::warn(kTarget, fmt::format("posting the manual run: {}; queued", posted.error().text()));
    answer["upload"] = "queued";
    co_return answer;
  }
  answer["upload"] = upload_outcome(*posted, run_id, !report->evidence.empty());
  auto settled = [state, batch = std::vector<run::RunReport>{std::move(*report)},
                  answer = std::make_shared<server::ResultsResponse>(std::move(*posted))] {
    settle(*state, batch, *answer);
  };
  co_await qn::async::blocking(std::move(settled));
  co_return answer;
}

}  // namespace qn::service
