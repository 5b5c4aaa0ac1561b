/*
 * Runs blocking jobs on detached POSIX threads that share one core guarded by a mutex. A job goes
 * to an idle thread with a large enough stack, else to a new thread while the cap allows, else
 * into a queue that threads search after each job. The lists and counts change only under the
 * mutex, while jobs run without it.
 */
#include "core/async/pool.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

namespace qn::async {

namespace detail {

void log_dropped_exception(std::exception_ptr e) noexcept {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    spdlog::error("blocking pool: job failed: {}", ex.what());
  } catch (...) {
    spdlog::error("blocking pool: job failed with an unknown exception");
  }
}

namespace {

struct Pending {
  std::uint64_t id;
  std::size_t stack;
  std::unique_ptr<PoolJob> job;
};

// Lives on its thread's own stack in work(), so its pointer must leave the idle list before that
// function returns.
struct Worker {
  std::size_t stack;
  std::condition_variable cv;
  std::unique_ptr<PoolJob> job;  // handed over by enqueue() while idle
};

// Raises the size to the system minimum, then rounds up to whole pages: with 4096-byte pages,
// 20000 becomes 20480.
std::size_t round_stack(std::size_t bytes) {
  long page = ::sysconf(_SC_PAGESIZE);
  std::size_t p = page > 0 ? static_cast<std::size_t>(page) : 4096;
  bytes = std::max<std::size_t>(bytes, PTHREAD_STACK_MIN);
  return (bytes + p - 1) / p * p;
}

}  // namespace

struct PoolCore : std::enable_shared_from_this<PoolCore> {
  explicit PoolCore(PoolOptions o) : options(o) {
    // With a cap of zero, enqueue() would start no thread and jobs would stay queued.
    if (options.max_threads == 0) options.max_threads = 1;
    options.stack_size = round_stack(options.stack_size);
  }

  PoolOptions options;
  mutable std::mutex mu;
  std::vector<Worker*> idle;     // most recently idle last
  std::deque<Pending> pending;   // waiting for a thread
  std::size_t threads = 0;
  std::size_t peak = 0;
  bool stopping = false;
  std::condition_variable exited;
  std::uint64_t next_id = 1;

  struct StartArg {
    std::shared_ptr<PoolCore> core;
    std::size_t stack;
    std::unique_ptr<PoolJob> job;
  };

  static void* thread_main(void* p) {
    std::unique_ptr<StartArg> arg(static_cast<StartArg*>(p));
    // This reference keeps the mutex alive while work() unlocks it, even if the pool's destructor
    // has already seen the count reach zero.
    auto core = std::move(arg->core);
    std::size_t stack = arg->stack;
    auto job = std::move(arg->job);
    arg.reset();
    ::pthread_setname_np(::pthread_self(), "qn-blocking");
    core->work(stack, std::move(job));
    return nullptr;
  }

  // Starts a thread with at least `stack` bytes of stack that first runs
  // `job`. Caller holds `mu`. On failure the job is left in `job`.
  bool start_thread(std::size_t stack, std::unique_ptr<PoolJob>& job) {
    stack = round_stack(std::max(stack, options.stack_size));
    auto arg = std::make_unique<StartArg>(StartArg{shared_from_this(), stack, std::move(job)});
    pthread_attr_t attr;
    ::pthread_attr_init(&attr);
    ::pthread_attr_setstacksize(&attr, stack);
    ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t tid;
    int rc = ::pthread_create(&tid, &attr, &PoolCore::thread_main, arg.get());
    ::pthread_attr_destroy(&attr);
    if (rc != 0) {
      // No thread took the argument, so the job goes back to the caller, which can still queue it.
      job = std::move(arg->job);
      spdlog::error("blocking pool: cannot start a thread: {}", std::strerror(rc));
      return false;
    }
    (void)arg.release();  // owned by the thread now
    ++threads;
    peak = std::max(peak, threads);
    return true;
  }

  void work(std::size_t stack, std::unique_ptr<PoolJob> job) {
    Worker self{stack, {}, nullptr};
    for (;;) {
      if (job) {
        job->run();
        job.reset();  // captures are destroyed outside the lock
      }
      std::unique_lock<std::mutex> lock(mu);
      // Takes the oldest job that fits, so a job may overtake a larger one: an 8 MiB thread facing
      // jobs of 16 and 8 MiB takes the second.
      auto it = std::find_if(pending.begin(), pending.end(), [&](const Pending& p) { return p.stack <= stack; });
      if (it != pending.end()) {
        job = std::move(it->job);
        pending.erase(it);
        continue;
      }
      if (!pending.empty() && threads >= options.max_threads) {
        // Every queued job needs a larger stack than this thread has and no
        // thread may be added: hand this thread's place to one that can serve.
        Pending p = std::move(pending.front());
        pending.pop_front();
        // Frees a slot for the replacement: at a cap of 512 the count goes to 511 and back to 512.
        // The lock is held throughout, so nobody sees the dip.
        --threads;
        if (start_thread(p.stack, p.job)) return;
        ++threads;
        pending.push_front(std::move(p));
      }
      if (stopping) {
        --threads;
        exited.notify_all();
        return;
      }
      idle.push_back(&self);
      self.cv.wait_for(lock, options.idle_timeout, [&] { return self.job != nullptr || stopping; });
      if (self.job) {  // enqueue() took this thread off the idle list
        job = std::move(self.job);
        continue;
      }
      // No job was handed over, so this thread is still listed; a pointer left behind would let
      // enqueue() give a job to a thread that is gone.
      idle.erase(std::find(idle.begin(), idle.end(), &self));
      if (stopping) continue;  // serve what is queued, then leave
      --threads;               // idle for too long
      exited.notify_all();
      return;
    }
  }

  std::uint64_t enqueue(std::unique_ptr<PoolJob> job, JobOptions o) {
    std::size_t need = std::max(o.stack_size, options.stack_size);
    std::lock_guard<std::mutex> lock(mu);
    std::uint64_t id = next_id++;
    for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
      if ((*it)->stack >= need) {
        Worker* w = *it;
        // base() of a reverse iterator points one element further on, hence the next(). Unlisting
        // the worker under the lock keeps a second job from overwriting this one.
        idle.erase(std::next(it).base());
        w->job = std::move(job);
        w->cv.notify_one();
        return id;
      }
    }
    if (threads < options.max_threads && start_thread(need, job)) return id;
    pending.push_back(Pending{id, need, std::move(job)});
    return id;
  }

  void withdraw(std::uint64_t id) {
    // Declared before the lock, so the job's captures are destroyed after the unlock and their
    // destructors may call the pool without deadlock.
    std::unique_ptr<PoolJob> dropped;
    std::lock_guard<std::mutex> lock(mu);
    auto it = std::find_if(pending.begin(), pending.end(), [&](const Pending& p) { return p.id == id; });
    if (it == pending.end()) return;
    dropped = std::move(it->job);
    pending.erase(it);
  }
};

}  // namespace detail

BlockingPool::BlockingPool(PoolOptions options) : core_(std::make_shared<detail::PoolCore>(options)) {}

BlockingPool::~BlockingPool() {
  std::unique_lock<std::mutex> lock(core_->mu);
  core_->stopping = true;
  // Busy threads need no signal, as they test the flag after their job; the wait below releases
  // the mutex so that threads can count themselves out.
  for (auto* w : core_->idle) w->cv.notify_one();
  core_->exited.wait(lock, [&] { return core_->threads == 0; });
}

std::uint64_t BlockingPool::enqueue(std::unique_ptr<detail::PoolJob> job, JobOptions options) {
  return core_->enqueue(std::move(job), options);
}

void BlockingPool::withdraw(std::uint64_t id) { core_->withdraw(id); }

PoolStats BlockingPool::stats() const {
  std::lock_guard<std::mutex> lock(core_->mu);
  return PoolStats{core_->threads, core_->idle.size(), core_->pending.size(), core_->peak};
}

BlockingPool& default_pool() {
  // Held by pointer, so no destructor runs at process exit and exit does not wait for running
  // jobs.
  static BlockingPool* pool = new BlockingPool(PoolOptions{});  // lives as long as the process
  return *pool;
}

}  // namespace qn::async
