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
// Ctrl-C: `int sig = co_await qn::async::ctrl_c();` waits for a stop signal
// (kStopSignals). ShutdownSignals starts catching them at construction, so a
// signal that comes before the wait is not lost.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <signal.h>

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

// The signals that stop a console command: Ctrl-C (SIGINT), SIGTERM, a closed
// terminal or ssh session (SIGHUP) and Ctrl-\ (SIGQUIT). A SIGHUP that the
// process was started ignoring (nohup) stays ignored.
inline constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Catches the stop signals from construction to destruction.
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

// The exit code of a command that serves until it is stopped (`run`,
// `explore`), once it has stopped after the stop signal `sig`: 0 after Ctrl-C
// or SIGTERM, the ways to stop it; 128 + the signal after a hang-up or a quit,
// as a shell reports a command ended by them.
constexpr int served_exit_code(int sig) noexcept { return sig == SIGINT || sig == SIGTERM ? 0 : 128 + sig; }

// Waits for a stop signal and returns its number.
// Cancellable.
boost::asio::awaitable<int> ctrl_c();

}  // namespace qn::async
