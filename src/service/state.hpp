#pragma once
// The runner service's shared state and the operations that scheduled runs,
// manual runs and applies share: running flags, skip counts, run slots and
// queueing a report.
#include "core/async/sync.hpp"
#include "core/async/task.hpp"
#include "core/async/watch.hpp"
#include "core/duration.hpp"
#include "run/report.hpp"
#include "service/access.hpp"
#include "core/clock.hpp"
#include "service/queue.hpp"
#include "service/repeats.hpp"
#include "service/store.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

namespace qn::service {

inline constexpr std::string_view kTarget = "quarnel_agent::service";

// The result queue of the service: the bookkeeping of ResultQueue, its
// dropped count, and (when given a store) its files. Every change is made
// on the blocking pool under the store's lock, then in memory under the
// queue's lock, then on disk, so the files follow the memory in order; the
// queue's lock is never held across file input or output.
class DurableQueue {
 public:
  // Memory only when `store` is null. `clock` times the summary of repeated
  // write failures (one line a minute).
  DurableQueue(QueueLimits limits, std::unique_ptr<QueueStore> store, std::shared_ptr<Clock> clock = system_clock());

  // Reads the stored reports back (at start), under the same limits.
  void restore(WallTime now);
  // Queues a report; its file is written before it joins the queue. A
  // report whose file cannot be written (a full disk) is kept in memory and
  // written with the next report that can be. A `held` report is not
  // posted by the uploader until release() (its first post is its maker's).
  void push(run::RunReport report, WallTime now, bool held = false);
  // Lets the uploader post a held report.
  void release(const UuidBytes& run_id);
  // At the stop: writes what only memory holds once more; returns how many
  // queued reports still have no file (they end with the process).
  std::size_t keep_unsaved();
  QueueEffects expire(WallTime now);
  std::vector<run::RunReport> take_batch(std::size_t most_reports, std::uint64_t most_bytes, MonoTime mono) const;
  void strip(const UuidBytes& run_id);
  void remove(const UuidBytes& run_id);
  void unsettled(const UuidBytes& run_id, MonoTime mono, WallTime wall);
  bool is_stripped(const UuidBytes& run_id) const;

  std::size_t size() const;
  std::uint64_t dropped() const;
  // Lowers the dropped count by `heard` (stopping at 0).
  void lower_dropped(std::uint64_t heard);
  std::uint64_t evidence_total() const;
  const QueueLimits& limits() const { return limits_; }

 private:
  template <class F>
  void change(F&& f);
  void apply_locked_disk(const QueueEffects& fx);
  // Under disk_: writes the files of the reports only memory holds.
  void save_unsaved_locked();
  std::optional<run::RunReport> copy_of(std::uint64_t seq) const;
  QueueLimits limits_;
  std::unique_ptr<QueueStore> store_;
  mutable std::mutex disk_;
  mutable std::mutex mem_;
  ResultQueue queue_;
  std::uint64_t dropped_ = 0;
  std::set<std::uint64_t> unsaved_;  // under disk_: queued reports without a file
  std::shared_ptr<Clock> clock_;
  RepeatedLines failures_;
};

// Clears a journey's running flag when it ends (also when the task holding
// it is aborted and unwinds). Movable, not copyable.
class RunningClaim {
 public:
  RunningClaim() = default;
  explicit RunningClaim(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  RunningClaim(RunningClaim&& o) noexcept : flag_(std::move(o.flag_)) {}
  RunningClaim& operator=(RunningClaim&& o) noexcept {
    if (this != &o) {
      release();
      flag_ = std::move(o.flag_);
    }
    return *this;
  }
  RunningClaim(const RunningClaim&) = delete;
  RunningClaim& operator=(const RunningClaim&) = delete;
  ~RunningClaim() { release(); }
  void release() {
    if (flag_) flag_->store(false);
    flag_.reset();
  }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

struct EngineNeeds {
  bool browser = false;
  bool desktop = false;
};

struct AppliedJourney {
  run::JourneyPlan plan;
  Duration interval;
};

// The run tasks started by schedules: they outlive the schedule that
// started them, and end with the service (abort_all at its stop).
class RunTasks {
 public:
  void add(qn::async::Task<void> task);
  // Aborts every run task; they give back what they hold as they unwind.
  void abort_all();
  // Waits until every run task has ended (after abort_all, which stops new ones).
  boost::asio::awaitable<void> wait_all();

 private:
  mutable std::mutex mutex_;
  std::vector<qn::async::Task<void>> tasks_;
  bool stopped_ = false;
};

struct PendingResult;

class ServiceState {
 public:
  ServiceState(std::string instance_id, std::shared_ptr<Clock> clock, std::size_t concurrency,
               std::unique_ptr<QueueStore> store, std::shared_ptr<EngineAccess> engines, QueueLimits limits = {});

  const std::string instance_id;
  const std::shared_ptr<Clock> clock;
  qn::async::Semaphore slots;
  DurableQueue queue;
  qn::async::Notify upload_notify;
  const std::shared_ptr<EngineAccess> engines;
  RunTasks runs;

  // The journey's flag, made clear on first use and never removed.
  std::shared_ptr<std::atomic<bool>> running_flag(const std::string& name);
  // One more skipped due time; logs the skip (summarised: a line per
  // journey per minute, with the count it stands for).
  void note_skipped(const std::string& name);
  // Takes the journey's skipped count out (0 when none).
  std::uint64_t take_skipped(const std::string& name);
  // Gives a taken count back.
  void restore_skipped(const std::string& name, std::uint64_t count);
  std::uint64_t skipped(const std::string& name) const;

  std::optional<AppliedJourney> journey(const std::string& name) const;
  void clear_journeys();
  void put_journey(const std::string& name, AppliedJourney journey);

  SecretValues secrets() const;
  void set_secrets(SecretValues values);

  EngineNeeds needs() const;
  void set_needs(EngineNeeds needs);

  // Reports handed to the queue whose write has not ended.
  std::size_t writes_in_flight() const { return writes_->get(); }
  // Waits until every report handed to the queue so far is in it.
  boost::asio::awaitable<void> writes_done();

  // At the stop, once the runs have ended and the writes are done (blocks:
  // call it on the blocking pool): writes the summaries still counted and
  // what only memory holds, and says how many results the stop loses.
  void at_stop();

 private:
  friend std::shared_ptr<PendingResult> submit_result(std::shared_ptr<ServiceState> state, run::RunReport report,
                                                      bool held);
  mutable std::mutex running_mutex_;
  std::unordered_map<std::string, std::shared_ptr<std::atomic<bool>>> running_;
  mutable std::mutex skipped_mutex_;
  std::unordered_map<std::string, std::uint64_t> skipped_;
  mutable std::mutex journeys_mutex_;
  std::unordered_map<std::string, AppliedJourney> journeys_;
  mutable std::mutex secrets_mutex_;
  SecretValues secrets_;
  mutable std::mutex needs_mutex_;
  EngineNeeds needs_;
  // Apart from the state: a write lets go of the state before it counts
  // itself done (see submit_result).
  std::shared_ptr<qn::async::Watch<std::size_t>> writes_ = std::make_shared<qn::async::Watch<std::size_t>>(0);
  RepeatedLines skip_lines_;
};

// A report on its way into the queue.
struct PendingResult {
  // Waits until the report is in the queue (its file written when it can be).
  boost::asio::awaitable<void> wait();
  std::atomic<bool> done{false};
  qn::async::Notify written;
};

// Hands the report to the blocking pool to be queued and wakes the
// uploader when it is. It returns at once, and the write goes on whatever
// happens to the caller: call it without a co_await before it, so that a
// report made just as the service stops is queued all the same (the stop
// waits for the write, ServiceState::writes_done).
std::shared_ptr<PendingResult> submit_result(std::shared_ptr<ServiceState> state, run::RunReport report,
                                             bool held = false);

// Queues a report and waits until it is in the queue.
boost::asio::awaitable<void> queue_result(std::shared_ptr<ServiceState> state, run::RunReport report);

}  // namespace qn::service
