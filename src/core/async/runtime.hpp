#pragma once
// The process run time: one io_context run by a fixed number of threads (one
// per core by default), and the main task that the process blocks on.
//
//   int main(int argc, char** argv) {
//     qn::async::Runtime rt;                          // RuntimeOptions{.threads = n}
//     return rt.run(agent_main(argc, argv));          // blocks until agent_main ends
//   }
//
// Inside a task, the executor is `co_await boost::asio::this_coro::executor`;
// elsewhere Runtime::executor(). Start more tasks with qn::async::spawn (see
// task.hpp); blocking work goes to the blocking pool (pool.hpp).
//
// Ending: when the main task ends, every task still running that was started
// with spawn() is aborted; run() waits for them to unwind (at most
// `shutdown_grace`), stops the io_context, joins its threads and returns the
// main task's value.
//
// Ctrl-C: `int sig = co_await qn::async::ctrl_c();` waits for SIGINT or
// SIGTERM. ShutdownSignals starts catching them at construction, so a signal
// that comes before the wait is not lost.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace boost::asio {
class io_context;
}

namespace qn::async {

struct RuntimeOptions {
  // Threads that run the io_context; 0 means one per core.
  unsigned threads = 0;
  // How long run() waits, after the main task ended, for the remaining tasks
  // to unwind after their abort.
  std::chrono::milliseconds shutdown_grace{5000};
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  // Runs `main` as a task and blocks the calling thread (which serves as one of
  // the run time's threads) until it has ended and the other tasks have been
  // stopped. Returns main's value. An exception that ended main is rethrown
  // here (main should not let one escape).
  int run(boost::asio::awaitable<int> main);

  // The io_context's executor (not a strand: spawn tasks on it, do not run
  // coroutines on it directly).
  boost::asio::any_io_executor executor() const;
  boost::asio::io_context& context() noexcept;
  // Threads that run the io_context.
  unsigned threads() const noexcept { return threads_; }

 private:
  RuntimeOptions options_;
  unsigned threads_;
  std::unique_ptr<boost::asio::io_context> io_;
};

// Catches SIGINT and SIGTERM from construction to destruction.
class ShutdownSignals {
 public:
  explicit ShutdownSignals(const boost::asio::any_io_executor& ex);
  ShutdownSignals(const ShutdownSignals&) = delete;
  ShutdownSignals& operator=(const ShutdownSignals&) = delete;
  ~ShutdownSignals();

  // The next signal caught (its number). Cancellable.
  boost::asio::awaitable<int> wait();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Waits for Ctrl-C (SIGINT) or SIGTERM and returns the signal's number.
// Cancellable.
boost::asio::awaitable<int> ctrl_c();

}  // namespace qn::async
