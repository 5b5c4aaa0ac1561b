/*
 * Posts queued reports to the server in an endless loop and feeds each answer back into the queue.
 * A pass takes a batch, posts it and settles it, and repeats until the queue gives an empty batch
 * or a post fails; then the task waits for a wake-up or the timeout. The loop makes its queue
 * changes in jobs on the blocking pool, while the network call stays in the coroutine.
 */
#include "service/uploader.hpp"

#include "core/async/pool.hpp"
#include "core/log.hpp"
#include "service/timing.hpp"

#include <fmt/format.h>

#include <set>

namespace qn::service {

namespace asio = boost::asio;

void settle(ServiceState& state, const std::vector<run::RunReport>& batch, const server::ResultsResponse& answer) {
  auto& q = state.queue;
  const auto mono = state.clock->now();
  const auto wall = state.clock->wall();
  // The runs whose fate the answer decided. An item with an unknown status is not added, so the
  // last loop treats it like a report the answer did not mention.
  std::set<UuidBytes> named;
  for (const auto& item : answer.items) {
    const auto id_text = uuid_text(item.run_id);
    switch (server::verdict_of(item.status)) {
      case server::Verdict::accepted:
        named.insert(item.run_id);
        q.remove(item.run_id);
        break;
      case server::Verdict::rejected:
        named.insert(item.run_id);
        if (item.reason && *item.reason == "evidence_too_large") {
          log::warn(kTarget, "evidence rejected as too large; resending the result without it", {{"run_id", id_text}});
          if (q.is_stripped(item.run_id)) {
            q.unsettled(item.run_id, mono, wall);  // nothing left to strip
          } else {
            // The run is already in named, so the last loop sets no back-off for the stripped
            // report.
            q.strip(item.run_id);
          }
        } else {
          log::warn(kTarget, "result rejected", {{"run_id", id_text}, {"reason", item.reason ? *item.reason : std::string()}});
          q.remove(item.run_id);
        }
        break;
      case server::Verdict::unknown:
        // Neither an acceptance nor a refusal: kept and posted again later.
        log::warn(kTarget, "result status not understood; the result is kept",
                  {{"run_id", id_text}, {"status", item.status}});
        break;
    }
  }
  for (const auto& r : batch) {
    if (!named.contains(r.run_id)) q.unsettled(r.run_id, mono, wall);
  }
}

asio::awaitable<void> upload_results(std::shared_ptr<ServerAccess> server, std::string token,
                                     std::shared_ptr<ServiceState> state, UploaderTimings timings) {
  auto& clock = *state->clock;
  // Falls to 1 after a batch is refused as too large and returns to the queue's limit after a post
  // succeeds.
  std::size_t batch_limit = state->queue.limits().batch_reports;
  std::uint32_t failures = 0;
  for (;;) {
    co_await within(clock, timings.wake, state->upload_notify.wait());
    for (;;) {
      // Pool jobs hold what they use: an abort does not stop a job already running.
      auto take = [state, batch_limit] {
        state->queue.expire(state->clock->wall());
        return state->queue.take_batch(batch_limit, state->queue.limits().batch_evidence, state->clock->now());
      };
      std::vector<run::RunReport> batch = co_await qn::async::blocking(std::move(take));
      if (batch.empty()) break;
      auto posted = co_await server->post_results(token, batch);
      if (posted) {
        failures = 0;
        batch_limit = state->queue.limits().batch_reports;
        auto answer = std::make_shared<server::ResultsResponse>(std::move(*posted));
        auto posted_batch = std::make_shared<std::vector<run::RunReport>>(std::move(batch));
        auto job = [state, posted_batch, answer] { settle(*state, *posted_batch, *answer); };
        co_await qn::async::blocking(std::move(job));
        continue;
      }
      const auto& error = posted.error();
      if (error.is_status() && error.status == 413) {
        // A lone report is itself too large, so it loses its evidence, or backs off when that is
        // already gone. With more than one, say 20, the limit drops to 1 and the loop goes on at
        // once, so that the next refusal points at a single report. Neither case counts as a
        // failure or sleeps.
        if (batch.size() == 1) {
          auto job = [state, id = batch[0].run_id] {
            if (state->queue.is_stripped(id)) {
              state->queue.unsettled(id, state->clock->now(), state->clock->wall());
            } else {
              state->queue.strip(id);
            }
          };
          co_await qn::async::blocking(std::move(job));
        } else {
          batch_limit = 1;
        }
        continue;
      }
      ++failures;
      log::warn(kTarget, fmt::format("posting results: {}", error.text()), {{"queued", state->queue.size()}});
      auto delay = kServerRetry.after(error, failures, clock.wall());
      co_await clock.sleep_for(delay);
      break;
    }
  }
}

}  // namespace qn::service
