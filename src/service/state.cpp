/*
 * Keeps the results of runs queued in memory and mirrored in files, and holds the state that
 * concurrent runs share. A report enters through submit_result, which moves it to the blocking
 * pool, where DurableQueue::push writes its file and then queues it. Later changes to the queue
 * return effects, the sequence numbers removed or stripped, and these are then carried out on the
 * files. Where both locks are needed, disk_ is taken before mem_; keep that order or two threads
 * can deadlock. The stop has to go through abort_all, wait_all, writes_done and at_stop, in that
 * order.
 */
#include "service/state.hpp"

#include "core/async/pool.hpp"
#include "core/log.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qn::service {

namespace asio = boost::asio;

DurableQueue::DurableQueue(QueueLimits limits, std::unique_ptr<QueueStore> store, std::shared_ptr<Clock> clock)
    : limits_(limits), store_(std::move(store)), queue_(limits), clock_(std::move(clock)) {}

std::optional<run::RunReport> DurableQueue::copy_of(std::uint64_t seq) const {
  std::lock_guard lock(mem_);
  for (const auto& e : queue_.entries()) {
    if (e.seq == seq) return e.report;
  }
  return std::nullopt;
}

// The caller holds disk_ but not mem_, because copy_of locks mem_ itself and one thread cannot
// lock a std::mutex twice. A file operation that fails is logged and the loop goes on with the
// next number.
void DurableQueue::apply_locked_disk(const QueueEffects& fx) {
  if (!store_) return;
  for (auto seq : fx.removed) {
    unsaved_.erase(seq);
    if (auto r = store_->remove(seq); !r) log::warn(kTarget, fmt::format("result queue: {}", r.error().message));
  }
  for (auto seq : fx.stripped) {
    auto copy = copy_of(seq);
    if (!copy) continue;  // already gone again
    // Saves under the number the report already has, so the file now holds the stripped form.
    // Success also clears the number from unsaved_, since a file exists from here on.
    if (auto r = store_->save(*copy, seq); !r) {
      log::warn(kTarget, fmt::format("result queue: {}", r.error().message));
    } else {
      unsaved_.erase(seq);
    }
  }
}

// Goes through the numbers in rising order, so the oldest report is tried first, and stops at the
// first failure. With 4, 7 and 9 unsaved, 4 no longer queued and the disk full after 7, only 9
// stays in the set.
void DurableQueue::save_unsaved_locked() {
  for (auto it = unsaved_.begin(); it != unsaved_.end();) {
    auto copy = copy_of(*it);
    if (!copy) {
      it = unsaved_.erase(it);  // no longer queued
      continue;
    }
    if (!store_->save(*copy, *it)) return;  // the disk is still full
    it = unsaved_.erase(it);
  }
}

template <class F>
void DurableQueue::change(F&& f) {
  // Held until the files are done, so that two changes reach the disk in the order in which they
  // reached memory.
  std::lock_guard disk(disk_);
  QueueEffects fx;
  {
    std::lock_guard lock(mem_);
    fx = f(queue_);
    dropped_ += fx.dropped;
  }
  apply_locked_disk(fx);
}

void DurableQueue::restore(WallTime now) {
  if (!store_) return;
  std::lock_guard disk(disk_);
  if (auto r = store_->open(); !r) {
    log::error(kTarget, fmt::format("result queue: {}", r.error().message));
    return;
  }
  std::vector<std::string> problems;
  auto stored = store_->load(problems);
  for (const auto& p : problems) log::warn(kTarget, fmt::format("result queue: set aside {}", p));
  QueueEffects fx;
  std::size_t count = 0;
  {
    std::lock_guard lock(mem_);
    fx = queue_.restore(std::move(stored), now);
    dropped_ += fx.dropped;
    count = queue_.size();
  }
  apply_locked_disk(fx);
  if (count > 0) log::info(kTarget, "results waiting from an earlier run", {{"queued", count}});
}

void DurableQueue::push(run::RunReport report, WallTime now, bool held) {
  std::lock_guard disk(disk_);
  std::uint64_t seq = 0;
  {
    std::lock_guard lock(mem_);
    // The number is reserved first because the file's name and contents both carry it. mem_ is
    // free again during the write, so readers such as size() do not wait for the disk.
    seq = queue_.reserve_seq();
  }
  bool saved = false;
  if (store_) {
    if (auto r = store_->save(report, seq); !r) {
      // Kept in memory all the same, and written with a later report once
      // there is room: it is lost only if the process ends first. A full
      // disk fails every report: one line a minute says how many.
      if (auto times = failures_.note("save", clock_->now())) {
        log::error(kTarget, fmt::format("result queue: {}; the result is kept in memory only", r.error().message),
                   {{"times", times}});
      }
    } else {
      saved = true;
    }
  }
  QueueEffects fx;
  {
    std::lock_guard lock(mem_);
    fx = queue_.push(std::move(report), now, seq, held);
    dropped_ += fx.dropped;
  }
  // Done before the effects are applied: if this push removed its own report at once to keep the
  // limits, the erase in apply_locked_disk then takes the number out again.
  if (store_ && !saved) unsaved_.insert(seq);
  apply_locked_disk(fx);
  if (saved && !unsaved_.empty()) save_unsaved_locked();
}

// Needs no disk_: encode_report does not store whether a report is held, so no file changes.
void DurableQueue::release(const UuidBytes& run_id) {
  std::lock_guard lock(mem_);
  queue_.release(run_id);
}

std::size_t DurableQueue::keep_unsaved() {
  if (!store_) return 0;
  std::lock_guard disk(disk_);
  if (unsaved_.empty()) return 0;
  save_unsaved_locked();
  return unsaved_.size();
}

QueueEffects DurableQueue::expire(WallTime now) {
  QueueEffects out;
  change([&](ResultQueue& q) {
    out = q.expire(now);
    return out;
  });
  return out;
}

std::vector<run::RunReport> DurableQueue::take_batch(std::size_t most_reports, std::uint64_t most_bytes,
                                                     MonoTime mono) const {
  std::lock_guard lock(mem_);
  return queue_.take_batch(most_reports, most_bytes, mono);
}

void DurableQueue::strip(const UuidBytes& run_id) {
  change([&](ResultQueue& q) { return q.strip(run_id); });
}

void DurableQueue::remove(const UuidBytes& run_id) {
  change([&](ResultQueue& q) { return q.remove(run_id); });
}

void DurableQueue::unsettled(const UuidBytes& run_id, MonoTime mono, WallTime wall) {
  change([&](ResultQueue& q) { return q.unsettled(run_id, mono, wall); });
}

bool DurableQueue::is_stripped(const UuidBytes& run_id) const {
  std::lock_guard lock(mem_);
  return queue_.is_stripped(run_id);
}

std::size_t DurableQueue::size() const {
  std::lock_guard lock(mem_);
  return queue_.size();
}

std::uint64_t DurableQueue::dropped() const {
  std::lock_guard lock(mem_);
  return dropped_;
}

void DurableQueue::lower_dropped(std::uint64_t heard) {
  std::lock_guard lock(mem_);
  // The smaller of the two is subtracted so that the unsigned count cannot wrap: 3 less 5 gives 0.
  // Drops counted since the caller read dropped() survive, as 7 less 5 leaves 2.
  dropped_ -= std::min(dropped_, heard);
}

std::uint64_t DurableQueue::evidence_total() const {
  std::lock_guard lock(mem_);
  return queue_.evidence_total();
}

void RunTasks::add(qn::async::Task<void> task) {
  std::lock_guard lock(mutex_);
  // Checked under the same lock that abort_all takes, so a task is either in the list when
  // abort_all goes through it or is aborted here.
  if (stopped_) {
    task.abort();
    return;
  }
  std::erase_if(tasks_, [](const qn::async::Task<void>& t) { return t.done(); });
  tasks_.push_back(std::move(task));
}

void RunTasks::abort_all() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  for (auto& t : tasks_) t.abort();
}

// Call it after abort_all: from then on add() leaves tasks_ alone, and the pointer into the vector
// stays valid while the lock is released for the wait.
boost::asio::awaitable<void> RunTasks::wait_all() {
  for (;;) {
    qn::async::Task<void>* next = nullptr;
    {
      std::lock_guard lock(mutex_);
      std::erase_if(tasks_, [](const qn::async::Task<void>& t) { return t.done(); });
      if (tasks_.empty()) co_return;
      next = &tasks_.front();
    }
    // The handle stays in the list (only done handles are erased) while it is awaited.
    co_await next->wait();
  }
}

// Members are initialised in the order of their declaration, so clock is already set when the
// queue copies it; the parameter c has been moved from by then.
ServiceState::ServiceState(std::string id, std::shared_ptr<Clock> c, std::size_t concurrency,
                           std::unique_ptr<QueueStore> store, std::shared_ptr<EngineAccess> e, QueueLimits limits)
    : instance_id(std::move(id)),
      clock(std::move(c)),
      slots(concurrency),
      queue(limits, std::move(store), clock),
      engines(std::move(e)) {}

std::shared_ptr<std::atomic<bool>> ServiceState::running_flag(const std::string& name) {
  std::lock_guard lock(running_mutex_);
  auto& flag = running_[name];
  if (!flag) flag = std::make_shared<std::atomic<bool>>(false);
  return flag;
}

namespace {
constexpr std::string_view kSkipped = "run skipped: the previous run is still running or no slot was free";
}  // namespace

void ServiceState::note_skipped(const std::string& name) {
  {
    std::lock_guard lock(skipped_mutex_);
    ++skipped_[name];
  }
  if (auto times = skip_lines_.note(name, clock->now())) {
    log::info(kTarget, kSkipped, {{"journey", name}, {"times", times}});
  }
}

asio::awaitable<void> ServiceState::writes_done() {
  auto seen = writes_->subscribe();
  co_await seen.wait_until([](std::size_t n) { return n == 0; });
}

void ServiceState::at_stop() {
  for (const auto& [name, times] : skip_lines_.take_counted()) {
    log::info(kTarget, kSkipped, {{"journey", name}, {"times", times}});
  }
  if (const std::size_t lost = queue.keep_unsaved(); lost > 0) {
    log::error(kTarget,
               fmt::format("{} results could not be written to the result queue's folder and are lost with this stop",
                           lost),
               {{"lost", lost}});
  }
}

std::uint64_t ServiceState::take_skipped(const std::string& name) {
  std::lock_guard lock(skipped_mutex_);
  auto it = skipped_.find(name);
  if (it == skipped_.end()) return 0;
  auto c = it->second;
  skipped_.erase(it);
  return c;
}

void ServiceState::restore_skipped(const std::string& name, std::uint64_t count) {
  std::lock_guard lock(skipped_mutex_);
  // Added rather than assigned, so skips noted since the take are kept: 3 taken, 1 noted and 3
  // given back make 4.
  skipped_[name] += count;
}

std::uint64_t ServiceState::skipped(const std::string& name) const {
  std::lock_guard lock(skipped_mutex_);
  auto it = skipped_.find(name);
  return it == skipped_.end() ? 0 : it->second;
}

std::optional<AppliedJourney> ServiceState::journey(const std::string& name) const {
  std::lock_guard lock(journeys_mutex_);
  auto it = journeys_.find(name);
  if (it == journeys_.end()) return std::nullopt;
  return it->second;
}

void ServiceState::clear_journeys() {
  std::lock_guard lock(journeys_mutex_);
  journeys_.clear();
}

void ServiceState::put_journey(const std::string& name, AppliedJourney j) {
  std::lock_guard lock(journeys_mutex_);
  journeys_.insert_or_assign(name, std::move(j));
}

SecretValues ServiceState::secrets() const {
  std::lock_guard lock(secrets_mutex_);
  return secrets_;
}

void ServiceState::set_secrets(SecretValues values) {
  std::lock_guard lock(secrets_mutex_);
  secrets_ = std::move(values);
}

EngineNeeds ServiceState::needs() const {
  std::lock_guard lock(needs_mutex_);
  return needs_;
}

void ServiceState::set_needs(EngineNeeds n) {
  std::lock_guard lock(needs_mutex_);
  needs_ = n;
}

// Returns at once when the job has already finished, and goes back to waiting when woken before
// done is set.
asio::awaitable<void> PendingResult::wait() {
  while (!done.load()) co_await written.wait();
}

std::shared_ptr<PendingResult> submit_result(std::shared_ptr<ServiceState> state, run::RunReport report, bool held) {
  auto pending = std::make_shared<PendingResult>();
  // Raised before the job is posted, so that writes_done() called right after this cannot see 0
  // while the report is still on its way.
  state->writes_->modify([](std::size_t& n) { ++n; });
  // Whatever ends this job's wait, the job itself runs to its end. It lets
  // go of the state before it counts itself done: the run time may end as
  // soon as the writes are done, and the state (whose run tasks belong to
  // the run time) must not be destroyed on this thread after that.
  auto job = [state, writes = state->writes_, pending, held,
              shared = std::make_shared<run::RunReport>(std::move(report))]() mutable {
    // Locals are destroyed in reverse order, so Ended runs first, while the state is still alive
    // for its raw pointer, and Done last. The job's own pointer to writes keeps the counter alive
    // after state is reset.
    struct Done {
      std::shared_ptr<ServiceState>& state;
      qn::async::Watch<std::size_t>& writes;
      ~Done() {
        state.reset();
        writes.modify([](std::size_t& n) { --n; });
      }
    } done{state, *writes};
    struct Ended {
      ServiceState* state;
      PendingResult* pending;
      ~Ended() {
        pending->done = true;
        pending->written.notify_one();
        state->upload_notify.notify_one();
      }
    } ended{state.get(), pending.get()};
    state->queue.push(std::move(*shared), state->clock->wall(), held);
  };
  qn::async::default_pool().execute(std::move(job));
  return pending;
}

asio::awaitable<void> queue_result(std::shared_ptr<ServiceState> state, run::RunReport report) {
  auto pending = submit_result(std::move(state), std::move(report));
  co_await pending->wait();
}

}  // namespace qn::service
