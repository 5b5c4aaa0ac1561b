#pragma once
// Tasks: coroutines started on the run time with a handle that owns them.
//
//   qn::async::Task<int> t = qn::async::spawn(ex, compute());
//   ...
//   int v = co_await t.join();   // the value, or the task's exception rethrown
//   t.abort();                   // or just let `t` go out of scope
//
// Each task runs on a strand of its own (one task never runs on two threads at
// once; different tasks run in parallel on the run time's threads).
//
// Cancellation. abort(), and destroying a handle that was not detached, cancel
// the task: the operation it is suspended in (a timer, a socket, a channel
// receive, a lock or permit wait, a blocking-pool result...) ends with
// asio::error::operation_aborted, thrown as boost::system::system_error, and so
// does every co_await after it; the coroutine unwinds and its destructors run
// (guards, permits, child processes, profile folders are released). A task
// that is running when aborted stops at its next suspension point. abort()
// returns at once; join() or wait() tell when the task has ended.
// abort() may be called from any thread, the task's own included; the handle
// itself is an ordinary object: a handle that several threads reach (one
// aborts while another assigns or destroys it) is kept under a mutex, as the
// service's run tasks and exploration's tasks are.
//
// join() of an aborted task throws system_error(operation_aborted). join() may
// be called once; wait() any number of times; both need a valid() handle.
// spawn() returns before the task runs: its start is queued on its strand.
//
// Rules for the body: pass arguments by value (a coroutine keeps references,
// not copies); catch what may fail and return a Result rather than letting an
// exception end the task. See async.hpp for a g++ 12 pitfall with lambda
// temporaries in co_await statements.
#include "core/async/wait_queue.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace qn::async {

namespace detail {

class TaskState;

// Starts `body` on a new strand of `ex`'s execution context.
std::shared_ptr<TaskState> start_task(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> body);
void abort_task(const std::shared_ptr<TaskState>& task);
bool task_done(const TaskState& task);
// Waits until the task has ended; cancellable.
boost::asio::awaitable<void> wait_task(std::shared_ptr<TaskState> task);
// The exception that ended the task (null when it returned), taken out of the
// task so that it is released on the thread that handles it.
std::exception_ptr take_task_error(TaskState& task);
// The strand the task runs on.
boost::asio::any_io_executor task_executor(const TaskState& task);

template <class T>
using StoredValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
boost::asio::awaitable<void> run_and_store(boost::asio::awaitable<T> body,
                                           std::shared_ptr<std::optional<StoredValue<T>>> out) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(body);
    out->emplace();
  } else {
    out->emplace(co_await std::move(body));
  }
}

}  // namespace detail

template <class T = void>
class Task {
 public:
  // An empty handle.
  Task() = default;
  Task(Task&& other) noexcept = default;
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      abort();
      state_ = std::move(other.state_);
      value_ = std::move(other.value_);
      detached_ = other.detached_;
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  // Aborts the task unless it was detached or has ended.
  ~Task() {
    if (!detached_) abort();
  }

  // Requests cancellation (see the header comment). No effect on an ended task.
  void abort() {
    if (state_) detail::abort_task(state_);
  }

  // Lets the task run on when this handle is destroyed.
  void detach() noexcept { detached_ = true; }

  bool valid() const noexcept { return state_ != nullptr; }
  // True once the task has ended (returned, failed or finished unwinding after an abort).
  bool done() const { return state_ && detail::task_done(*state_); }

  // Waits for the end of the task and returns its value, or rethrows the
  // exception that ended it. Cancelling the caller does not abort the task.
  boost::asio::awaitable<T> join() {
    auto state = state_;
    auto value = value_;
    co_await detail::wait_task(state);
    if (auto e = detail::take_task_error(*state)) std::rethrow_exception(std::move(e));
    if constexpr (!std::is_void_v<T>) co_return std::move(**value);
  }

  // Waits for the end of the task without looking at its result.
  boost::asio::awaitable<void> wait() {
    auto state = state_;
    if (state) co_await detail::wait_task(state);
  }

  // The strand the task runs on.
  boost::asio::any_io_executor executor() const { return detail::task_executor(*state_); }

 private:
  template <class U>
  friend Task<U> spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<U> body);

  std::shared_ptr<detail::TaskState> state_;
  std::shared_ptr<std::optional<detail::StoredValue<T>>> value_;
  bool detached_ = false;
};

// Starts `body` as a task on `ex`'s run time (any executor of it: the
// runtime's, a task's strand, `co_await asio::this_coro::executor`).
template <class T>
Task<T> spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> body) {
  Task<T> task;
  task.value_ = std::make_shared<std::optional<detail::StoredValue<T>>>();
  task.state_ = detail::start_task(ex, detail::run_and_store(std::move(body), task.value_));
  return task;
}

// Aborts every task still running on `ex`'s execution context that was
// started with spawn(); returns how many were asked to stop.
std::size_t abort_all_tasks(const boost::asio::any_io_executor& ex);
// Tasks started with spawn() on `ex`'s execution context that have not ended.
std::size_t live_tasks(const boost::asio::any_io_executor& ex);

// True when the coroutine whose state this is was asked to stop (its task
// aborted): its next co_await throws operation_aborted. Read it without a
// suspension, which a stopped coroutine could not make:
//
//   if (qn::async::stop_requested(co_await boost::asio::this_coro::cancellation_state)) ...
inline bool stop_requested(const boost::asio::cancellation_state& state) noexcept {
  return state.cancelled() != boost::asio::cancellation_type::none;
}

}  // namespace qn::async
