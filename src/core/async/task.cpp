#include "core/async/task.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>

#include <unordered_map>
#include <vector>

namespace qn::async {

namespace asio = boost::asio;

namespace detail {

// The tasks of one execution context, so the run time can stop them all.
struct TaskSet {
  std::mutex mu;
  std::unordered_map<TaskState*, std::weak_ptr<TaskState>> live;
};

class TaskRegistry : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit TaskRegistry(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), set(std::make_shared<TaskSet>()) {}
  void shutdown() override {}

  std::shared_ptr<TaskSet> set;
};

asio::execution_context::id TaskRegistry::id;

class TaskState : public WaitQueue {
 public:
  ~TaskState() override { unregister(); }

  void unregister() {
    if (auto s = std::exchange(set, nullptr)) {
      std::lock_guard<std::mutex> lock(s->mu);
      s->live.erase(this);
    }
  }

  asio::any_io_executor strand;
  asio::cancellation_signal signal;  // touched only on `strand`
  std::shared_ptr<TaskSet> set;      // written once before the start, cleared on the strand
  // Under mutex():
  bool done = false;
  bool ended = false;  // done, or the coroutine was destroyed without finishing
  std::exception_ptr error;
};

namespace {

asio::execution_context& context_of(const asio::any_io_executor& ex) {
  return asio::query(ex, asio::execution::context);
}

std::shared_ptr<TaskSet> task_set(const asio::any_io_executor& ex) {
  return asio::use_service<TaskRegistry>(context_of(ex)).set;
}

asio::any_io_executor new_strand(const asio::any_io_executor& ex) {
  // Strands are made on the io_context itself so that a task spawned from
  // inside another task does not share its parent's strand.
  using IoExecutor = asio::io_context::executor_type;
  if (const auto* e = ex.target<IoExecutor>()) return asio::make_strand(*e);
  if (const auto* s = ex.target<asio::strand<IoExecutor>>()) return asio::make_strand(s->get_inner_executor());
  if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return new_strand(s->get_inner_executor());
  return asio::make_strand(ex);
}

// Marks the task ended when its coroutine frame goes away, also when the run
// time destroys it without letting it finish.
struct EndMark {
  std::shared_ptr<TaskState> task;
  ~EndMark() {
    std::lock_guard<std::mutex> lock(task->mutex());
    task->ended = true;
  }
};

// Marks the task ended if its start is discarded without running (the
// io_context destroyed first), so a later abort() posts nothing.
struct StartMark {
  std::shared_ptr<TaskState> task;
  bool started = false;
  explicit StartMark(std::shared_ptr<TaskState> t) : task(std::move(t)) {}
  StartMark(StartMark&& o) noexcept : task(std::move(o.task)), started(o.started) {}
  ~StartMark() {
    if (task && !started) {
      std::lock_guard<std::mutex> lock(task->mutex());
      task->ended = true;
    }
  }
};

asio::awaitable<void> task_body(std::shared_ptr<TaskState> task, asio::awaitable<void> body) {
  EndMark mark{std::move(task)};
  co_await std::move(body);
}

}  // namespace

std::shared_ptr<TaskState> start_task(const asio::any_io_executor& ex, asio::awaitable<void> body) {
  PostScope posting;  // spawn() may come from a thread outside the run time
  auto task = std::make_shared<TaskState>();
  task->strand = new_strand(ex);
  task->set = task_set(ex);
  {
    std::lock_guard<std::mutex> lock(task->set->mu);
    task->set->live.emplace(task.get(), task);
  }
  // Start through the strand's queue: co_spawn from inside a running handler
  // would otherwise run the new task's first slice inline, on the spawner's
  // stack, holding the spawner up until the new task first suspends.
  asio::post(task->strand, [mark = StartMark(task), body = std::move(body)]() mutable {
    mark.started = true;
    const auto& task = mark.task;
    asio::co_spawn(task->strand, task_body(task, std::move(body)),
                   asio::bind_cancellation_slot(task->signal.slot(), [task](std::exception_ptr e) {
                     // On the task's strand.
                     task->signal.slot().clear();
                     task->unregister();
                     std::lock_guard<std::mutex> lock(task->mutex());
                     task->done = true;
                     task->ended = true;
                     task->error = std::move(e);
                     task->wake_all();
                   }));
  });
  return task;
}

void abort_task(const std::shared_ptr<TaskState>& task) {
  PostScope posting;  // abort() may come from a thread outside the run time
  {
    std::lock_guard<std::mutex> lock(task->mutex());
    if (task->ended) return;
  }
  asio::post(task->strand, [task] {
    {
      std::lock_guard<std::mutex> lock(task->mutex());
      if (task->ended) return;
    }
    task->signal.emit(asio::cancellation_type::terminal);
  });
}

bool task_done(const TaskState& task) {
  std::lock_guard<std::mutex> lock(task.mutex());
  return task.ended;
}

asio::awaitable<void> wait_task(std::shared_ptr<TaskState> task) {
  co_await task->wait([&] { return task->done; });
}

std::exception_ptr take_task_error(TaskState& task) {
  std::lock_guard<std::mutex> lock(task.mutex());
  return std::exchange(task.error, nullptr);
}

asio::any_io_executor task_executor(const TaskState& task) { return task.strand; }

}  // namespace detail

std::size_t abort_all_tasks(const asio::any_io_executor& ex) {
  auto set = detail::task_set(ex);
  std::vector<std::shared_ptr<detail::TaskState>> tasks;
  {
    std::lock_guard<std::mutex> lock(set->mu);
    for (auto& [ptr, weak] : set->live)
      if (auto t = weak.lock()) tasks.push_back(std::move(t));
  }
  for (auto& t : tasks) detail::abort_task(t);
  return tasks.size();
}

std::size_t live_tasks(const asio::any_io_executor& ex) {
  auto set = detail::task_set(ex);
  std::lock_guard<std::mutex> lock(set->mu);
  return set->live.size();
}

}  // namespace qn::async
