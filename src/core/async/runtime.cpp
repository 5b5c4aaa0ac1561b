/*
 * Runs a coroutine as the main task on a pool of threads and makes stop signals awaitable. run()
 * starts that task and a supervisor, which joins it, aborts the remaining tasks and stops the
 * io_context, so that the serving threads, the caller's included, return. Only then does run()
 * read the outcome that the supervisor wrote into its stack frame.
 */
#include "core/async/runtime.hpp"

#include "core/async/task.hpp"
#include "core/async/timeout.hpp"
#include "core/async/wait_queue.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <signal.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <csignal>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

namespace qn::async {

namespace asio = boost::asio;

namespace {

struct MainOutcome {
  int value = 0;
  std::exception_ptr error;
};

// Waits for the main task, then stops the other tasks and the io_context.
asio::awaitable<void> supervise(Task<int>* main, MainOutcome* out, asio::io_context* io,
                                std::chrono::milliseconds grace) {
  try {
    out->value = co_await main->join();
  } catch (...) {
    out->error = std::current_exception();
  }
  auto ex = io->get_executor();
  abort_all_tasks(ex);
  // An abort only requests a stop, so the count is polled each millisecond until it reaches zero
  // or the grace, 5000 ms by default, runs out.
  auto until = Clock::now() + grace;
  while (live_tasks(ex) > 0 && Clock::now() < until) co_await sleep_for(std::chrono::milliseconds(1));
  if (live_tasks(ex) > 0)
    spdlog::warn("run time: {} task(s) did not stop within {} ms", live_tasks(ex), grace.count());
  io->stop();
}

void serve(asio::io_context& io) {
  for (;;) {
    try {
      // Returns normally once the context is stopped or out of work; an exception from a handler
      // leaves it early, so the loop enters it again and the thread keeps serving.
      io.run();
      return;
    } catch (const std::exception& e) {
      spdlog::error("run time: a handler failed: {}", e.what());
    } catch (...) {
      spdlog::error("run time: a handler failed");
    }
  }
}

}  // namespace

Runtime::Runtime(RuntimeOptions options)
    : options_(options),
      threads_(options.threads != 0 ? options.threads : std::max(1u, std::thread::hardware_concurrency())),
      io_(std::make_unique<asio::io_context>(static_cast<int>(threads_))) {}

Runtime::~Runtime() {
  // A thread outside the run time may still be inside a post to the
  // io_context whose handler has already run.
  detail::settle_posts();
}

asio::any_io_executor Runtime::executor() const { return io_->get_executor(); }

asio::io_context& Runtime::context() noexcept { return *io_; }

int Runtime::run(asio::awaitable<int> main) {
  // A previous run() leaves the context stopped, and without this reset serve() would return at
  // once.
  io_->restart();
  MainOutcome outcome;
  Task<int> main_task = spawn(executor(), std::move(main));
  // Started with co_spawn rather than spawn(), so the supervisor is not among the tasks it aborts
  // and counts.
  asio::co_spawn(*io_, supervise(&main_task, &outcome, io_.get(), options_.shutdown_grace), asio::detached);
  std::vector<std::thread> pool;
  pool.reserve(threads_ - 1);
  // Counts from 1 because the caller is the remaining thread: with threads_ at 4, three are
  // created here.
  for (unsigned i = 1; i < threads_; ++i) pool.emplace_back([this] { serve(*io_); });
  serve(*io_);
  for (auto& t : pool) t.join();
  main_task.detach();
  // Rethrown only after the joins, since destroying a joinable std::thread would terminate the
  // process.
  if (outcome.error) std::rethrow_exception(outcome.error);
  return outcome.value;
}

namespace {

// Whether `sig` is ignored now: for SIGHUP, the process was started by nohup
// (or the like), which asks it to outlive its terminal.
bool ignored(int sig) {
  struct sigaction now {};
  return ::sigaction(sig, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) == 0 && now.sa_handler == SIG_IGN;
}

}  // namespace

struct ShutdownSignals::Impl {
  explicit Impl(const asio::any_io_executor& ex) : set(ex) {
    for (int sig : kStopSignals) {
      // Adding SIGHUP to the set would install a handler and so undo the ignoring.
      if (sig == SIGHUP && ignored(sig)) continue;
      set.add(sig);
    }
  }
  asio::signal_set set;
};

ShutdownSignals::ShutdownSignals(const asio::any_io_executor& ex) : impl_(std::make_unique<Impl>(ex)) {}

ShutdownSignals::~ShutdownSignals() = default;

asio::awaitable<int> ShutdownSignals::wait() { co_return co_await impl_->set.async_wait(asio::use_awaitable); }

asio::awaitable<int> ctrl_c() {
  ShutdownSignals signals(co_await asio::this_coro::executor);
  co_return co_await signals.wait();
}

}  // namespace qn::async
