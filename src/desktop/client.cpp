#include "desktop/client.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "core/async/oneshot.hpp"
#include "core/async/sync.hpp"
#include "core/async/task.hpp"
#include "core/log.hpp"
#include "core/log_budget.hpp"
#include "core/quoted.hpp"
#include "core/utf8.hpp"
#include "platform/built_environment.hpp"
#include "platform/process_io.hpp"

#include <unistd.h>

namespace qn::desktop {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kLogTarget = "qn_desktop::client";
constexpr std::string_view kStopped = "the worker has stopped";
constexpr std::string_view kNoAnswer = "the worker did not answer";
// How long a worker that has ended is given to finish saying why.
constexpr std::chrono::milliseconds kReasonWait{2000};
}  // namespace

std::string DesktopError::operation_text() const {
  if (kind_ == Kind::failed) return failure_.message;
  return "desktop: " + text_;
}

void throw_exception_from_error(const DesktopError& e, const boost::source_location&) {
  throw std::runtime_error(client::fmt_worker_error(e));
}

namespace client {

std::string fmt_worker_error(const DesktopError& error) {
  if (error.is_failed()) return error.failure().message;
  return "desktop worker: " + error.text();
}

// ---------------------------------------------------------------------------
// The worker process

WorkerProcess::WorkerProcess(platform::Process child) : child_(std::move(child)) {}
WorkerProcess::WorkerProcess(platform::session::ProcessHandle handle) : handle_(std::move(handle)) {}

WorkerProcess& WorkerProcess::operator=(WorkerProcess&& other) noexcept {
  if (this != &other) {
    release();
    child_ = std::move(other.child_);
    other.child_.reset();
    handle_ = std::move(other.handle_);
  }
  return *this;
}

WorkerProcess::~WorkerProcess() { release(); }

void WorkerProcess::release() noexcept {
  // A child is killed (with its group) and reaped by its own release.
  child_.reset();
  if (handle_.valid()) platform::session::terminate_process(std::move(handle_));
}

void WorkerProcess::kill() noexcept {
  if (child_) (void)child_->kill();
  if (handle_.valid()) platform::session::kill_process(handle_);
}

std::int64_t WorkerProcess::pid() const noexcept {
  if (child_) return child_->pid();
  if (handle_.valid()) return static_cast<std::int64_t>(handle_.native());
  return -1;
}

// ---------------------------------------------------------------------------
// State shared by the client and its two stream tasks

namespace detail {

using Outcome = Result<Json, DesktopError>;

struct Shared {
  struct Entry {
    async::OneshotSender<Outcome> reply;
    async::Clock::time_point deadline;
  };

  std::atomic<bool> alive{true};
  std::mutex mutex;  // guards pending, deadlines and closed; never held across a wait
  std::unordered_map<std::uint64_t, Entry> pending;
  std::set<std::pair<async::Clock::time_point, std::uint64_t>> deadlines;
  bool closed = false;  // the answer reader has ended: nothing will be answered
  // The limit the deadline watcher sleeps until; none while it waits without
  // one. Only a request with an earlier limit needs to wake it: one request
  // after another then costs no wake-up and no new timer each.
  std::optional<async::Clock::time_point> watching;
  async::Notify wake;   // a limit earlier than `watching` came, or the reader ended

  // The client, while it lives: the answer reader ends the worker through it.
  std::mutex owner_mutex;
  DesktopClient* owner = nullptr;

  // Ends the worker at once (the client retires), if the client still lives.
  void end_worker() {
    std::lock_guard lock(owner_mutex);
    if (owner != nullptr) owner->retire();
  }

  // Takes the entry of `id` (its waiter), if any. Under the lock.
  std::optional<async::OneshotSender<Outcome>> take_locked(std::uint64_t id) {
    auto it = pending.find(id);
    if (it == pending.end()) return std::nullopt;
    auto reply = std::move(it->second.reply);
    deadlines.erase({it->second.deadline, id});
    pending.erase(it);
    return reply;
  }

  // Hands an outcome to the call waiting for `id`; nobody waiting drops it.
  void deliver(std::uint64_t id, Outcome outcome) {
    std::optional<async::OneshotSender<Outcome>> waiter;
    {
      std::lock_guard lock(mutex);
      waiter = take_locked(id);
    }
    if (waiter) (void)waiter->send(std::move(outcome));
  }

  void forget(std::uint64_t id) {
    std::optional<async::OneshotSender<Outcome>> dropped;
    std::lock_guard lock(mutex);
    dropped = take_locked(id);
  }

  // The reader has ended: every call still waiting learns why (`reason`), or
  // else that the worker stopped.
  void close(std::optional<DesktopError> reason = std::nullopt) {
    alive.exchange(false);
    std::unordered_map<std::uint64_t, Entry> dropped;
    {
      std::lock_guard lock(mutex);
      closed = true;
      dropped.swap(pending);
      deadlines.clear();
    }
    wake.notify_one();
    // The senders are used and released here, outside the lock.
    if (reason) {
      for (auto& [id, entry] : dropped) (void)entry.reply.send(*reason);
    }
  }
};

}  // namespace detail

namespace {

// Waits for the next request and serializes it, with every request queued
// behind it (up to 64 KiB), into `buffer`, one line each. False at the end.
asio::awaitable<bool> next_lines(async::Receiver<Request>& requests, std::string& buffer,
                                 const detail::Shared& shared) {
  std::optional<Request> first = co_await requests.recv();
  if (!first || !shared.alive.load()) co_return false;
  buffer.clear();
  first->serialize(buffer);
  buffer += '\n';
  while (buffer.size() < 64 * 1024) {
    std::optional<Request> more = requests.try_recv();
    if (!more) break;
    more->serialize(buffer);
    buffer += '\n';
  }
  co_return true;
}

// Writes the queued requests to the worker's input, several lines a write
// when they are queued together.
asio::awaitable<void> write_requests(async::Receiver<Request> requests, platform::PipeWriter input,
                                     std::shared_ptr<detail::Shared> shared) {
  std::string buffer;
  buffer.reserve(128);
  bool running = true;
  try {
    while (running) {
      running = co_await next_lines(requests, buffer, *shared);
      if (running) running = static_cast<bool>(co_await input.write_all(buffer));
      if (buffer.capacity() > 1024 * 1024) {
        buffer = std::string();
        buffer.reserve(128);
      }
    }
  } catch (const std::exception&) {
    // The task was aborted: end as if the worker had gone.
  }
  shared->alive.exchange(false);
  requests.close();
  input.close();  // the worker sees the end of its input
}

// Reads the worker's answers and hands each to the call waiting for its id.
// An answer longer than any real one, or one that is not UTF-8, ends the
// worker: it was taken over, and nothing it says any more is believed.
asio::awaitable<void> read_answers(platform::LineReader output, std::shared_ptr<detail::Shared> shared) {
  std::optional<DesktopError> ended;
  try {
    while (auto line = co_await output.next_line()) {
      // Our worker writes UTF-8 only: a line that is not was written by
      // another program, and repaired it could take three times its bytes.
      const bool over = output.last_line_cut();
      if (over || !utf8::is_valid(*line)) {
        const std::string why =
            over ? fmt::format("the worker sent an answer over {} and was ended", size_text(kMaxAnswerBytes))
                 : std::string("the worker sent an answer that is not UTF-8 and was ended");
        log::warn(kLogTarget, "desktop worker: " + why);
        shared->end_worker();
        ended = DesktopError::worker(why);
        break;
      }
      // The line goes as soon as it is read: a long one is not held twice
      // beside what was read of it.
      auto answer = Response::deserialize(*line);
      line.reset();
      if (!answer) {
        const std::string text = answer.error().error.text();
        log::warn(kLogTarget, fmt::format("desktop worker: unreadable answer: {}", text));
        // An answer that names its request fails that request rather than
        // leaving it waiting.
        if (answer.error().id) shared->deliver(*answer.error().id, DesktopError::worker("unreadable answer: " + text));
        continue;
      }
      if (answer->err) {
        shared->deliver(answer->id, DesktopError::failed(std::move(*answer->err)));
      } else {
        shared->deliver(answer->id, answer->ok ? std::move(*answer->ok) : Json(nullptr));
      }
    }
  } catch (const std::exception&) {
    // The task was aborted: end as if the output had ended.
  }
  shared->close(std::move(ended));
}

// Fails the requests whose time limit has passed with "the worker did not
// answer". One timer for the earliest limit of the client, none per request.
asio::awaitable<void> watch_deadlines(std::shared_ptr<detail::Shared> shared) {
  try {
    for (;;) {
      std::optional<async::Clock::time_point> next;
      {
        std::lock_guard lock(shared->mutex);
        if (shared->closed) break;
        if (!shared->deadlines.empty()) next = shared->deadlines.begin()->first;
        shared->watching = next;
      }
      if (!next) {
        co_await shared->wake.wait();
        continue;
      }
      if (*next > async::Clock::now()) {
        co_await async::with_deadline(*next, shared->wake.wait());
        continue;
      }
      std::vector<async::OneshotSender<detail::Outcome>> expired;
      {
        std::lock_guard lock(shared->mutex);
        const auto now = async::Clock::now();
        while (!shared->deadlines.empty() && shared->deadlines.begin()->first <= now) {
          const auto id = shared->deadlines.begin()->second;
          if (auto reply = shared->take_locked(id)) {
            expired.push_back(std::move(*reply));
          } else {
            shared->deadlines.erase(shared->deadlines.begin());
          }
        }
      }
      for (auto& reply : expired) (void)reply.send(DesktopError::worker(std::string(kNoAnswer)));
    }
  } catch (const std::exception&) {
    // The task was aborted.
  }
}

}  // namespace

void WorkerErrors::line(std::string_view text) {
  static constexpr std::string_view kPrefix = "desktop worker: ";
  if (!text.starts_with(kPrefix) || text.size() == kPrefix.size()) return;
  std::lock_guard lock(mutex_);
  // Said as an error of the worker's start (a run's report, the terminal):
  // a carriage return or control of the desktop's session stays escaped.
  setup_failure_ = qn::console_safe(text.substr(kPrefix.size()));
}

void WorkerErrors::end() {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  ended_notify_.notify_one();
}

asio::awaitable<std::optional<std::string>> WorkerErrors::setup_failure(std::chrono::milliseconds limit) {
  const auto until = async::Clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (ended_ || async::Clock::now() >= until) co_return setup_failure_;
    }
    co_await async::with_deadline(until, ended_notify_.wait());
  }
}

namespace {
// "60 s", or "250 ms" for a window of a part of a second.
std::string span_text(std::chrono::milliseconds window) {
  if (window % std::chrono::seconds(1) == std::chrono::milliseconds(0)) {
    return fmt::format("{} s", std::chrono::duration_cast<std::chrono::seconds>(window).count());
  }
  return fmt::format("{} ms", window.count());
}
}  // namespace

std::shared_ptr<log::LineBudget> error_budget(const Timings& timings) {
  if (timings.error_lines) return timings.error_lines;
  return log::shared_budget("desktop_worker", log::Level::info);
}

asio::awaitable<void> read_lines(platform::Pipe stream, std::shared_ptr<std::atomic<bool>> flag,
                                 std::shared_ptr<WorkerErrors> errors, std::shared_ptr<log::LineBudget> budget,
                                 ErrorReading reading) {
  if (!budget) budget = error_budget(Timings{});
  platform::LineReader reader(co_await asio::this_coro::executor, std::move(stream), kMaxErrorLine);
  // The reader reads no further than the window's bytes allow, within a
  // line as between lines: an endless line is read up to the bound too.
  auto window_end = async::Clock::now() + reading.window;
  reader.hold_at(reading.bytes);
  bool said = false;
  try {
    for (;;) {
      // Lines are decoded lossily: a line that is not UTF-8 is logged with
      // U+FFFD and reading goes on, so a later stop-sharing line still counts.
      auto line = co_await reader.next_line();
      if (!line && !reader.held()) break;
      if (!line || async::Clock::now() >= window_end) {
        if (!line) {
          if (!said) {
            said = true;
            log::warn(kLogTarget,
                      fmt::format("desktop worker: its error stream ran past {} in {}; the agent reads no more of "
                                  "it than that",
                                  size_text(reading.bytes), span_text(reading.window)));
          }
          // The writer waits meanwhile, with the pipe full.
          co_await async::sleep_until(window_end);
        }
        window_end = async::Clock::now() + reading.window;
        reader.hold_at(reader.bytes_read() + reading.bytes);
        if (!line) continue;
      }
      if (flag && *line == kStopSharingLine) flag->store(true);
      if (errors) errors->line(*line);
      budget->line(*line);
    }
  } catch (const std::exception&) {
  }
  budget->flush();
  if (errors) errors->end();
}

// ---------------------------------------------------------------------------
// The client

DesktopClient::DesktopClient(WorkerProcess process, Timings timings)
    : process_(std::move(process)),
      timings_(timings),
      stop_sharing_(std::make_shared<std::atomic<bool>>(false)),
      shared_(std::make_shared<detail::Shared>()) {
  shared_->owner = this;
}

DesktopClient::~DesktopClient() {
  {
    // The answer reader may outlive the client: it can end the worker no more.
    std::lock_guard lock(shared_->owner_mutex);
    shared_->owner = nullptr;
  }
  // Members go in reverse order: the channel closes (the writer ends and
  // closes the worker's input), then the worker process is ended at once.
}

void DesktopClient::retire() noexcept {
  shared_->alive.exchange(false);
  process_.kill();
}

bool worker_alive(const DesktopClient& client) noexcept { return client.shared_->alive.load(); }

bool stop_sharing_requested(const DesktopClient& client) noexcept { return client.stop_sharing_->load(); }

std::size_t requests_in_flight(const DesktopClient& client) noexcept {
  std::lock_guard lock(client.shared_->mutex);
  return client.shared_->pending.size();
}

void adopt_stop_sharing(DesktopClient& client, std::shared_ptr<std::atomic<bool>> flag) {
  client.stop_sharing_ = std::move(flag);
}

asio::awaitable<Result<Json, DesktopError>> request(DesktopClientPtr client, Op op,
                                             std::optional<async::Clock::time_point> deadline) {
  return detail::request_op(std::move(client), std::make_unique<Op>(std::move(op)), deadline);
}

asio::awaitable<Result<Json, DesktopError>> detail::request_op(DesktopClientPtr client, std::unique_ptr<Op> op,
                                                        std::optional<async::Clock::time_point> deadline) {
  auto& shared = *client->shared_;
  if (!shared.alive.load()) co_return DesktopError::worker(std::string(kStopped));
  const std::uint64_t id = client->next_id_.fetch_add(1);
  auto channel = async::oneshot<detail::Outcome>();
  auto reply = std::move(channel.first);
  auto answer = std::move(channel.second);
  const auto limit = deadline.value_or(async::Clock::now() + client->timings_.request);
  bool earliest = false;
  {
    std::lock_guard lock(shared.mutex);
    // Tested again under the lock: a reader that has ended answers nothing.
    if (shared.closed || !shared.alive.load()) co_return DesktopError::worker(std::string(kStopped));
    earliest = !shared.watching || limit < *shared.watching;
    shared.pending.insert_or_assign(id, detail::Shared::Entry{std::move(reply), limit});
    shared.deadlines.emplace(limit, id);
  }
  if (earliest) shared.wake.notify_one();
  if (!client->requests_.send(Request{id, std::move(*op)})) {
    shared.forget(id);
    co_return DesktopError::worker(std::string(kStopped));
  }
  std::optional<detail::Outcome> got;
  try {
    got = co_await answer.recv();
  } catch (const boost::system::system_error&) {
    // The caller stopped waiting: the operation must not be carried out
    // later, so this worker is taken out of service.
    shared.forget(id);
    client->retire();
    throw;
  }
  if (!got) co_return DesktopError::worker(std::string(kStopped));
  if (!*got && !got->error().is_failed() && got->error().text() == kNoAnswer) {
    // The limit passed: the worker may still carry the operation out later.
    client->retire();
  }
  co_return std::move(*got);
}

asio::awaitable<Result<Hello, DesktopError>> call_hello(DesktopClientPtr client,
                                                 std::optional<async::Clock::time_point> deadline) {
  return call<Hello>(std::move(client), Op(op::Hello{}), deadline);
}

namespace {
// A list of records as one record, for call_op.
template <class T>
struct ListOf {
  std::vector<T> items;
  static Result<ListOf, strict_json::ReadError> from_value(const Json& v) {
    auto list = T::read_list(v);
    if (!list) return list.error();
    return ListOf{std::move(*list)};
  }
};

template <class T>
asio::awaitable<Result<std::vector<T>, DesktopError>> call_list(DesktopClientPtr client, std::unique_ptr<Op> op,
                                                                std::optional<async::Clock::time_point> deadline) {
  auto list = co_await detail::call_op<ListOf<T>>(std::move(client), std::move(op), deadline);
  if (!list) co_return list.error();
  co_return std::move(list->items);
}
}  // namespace

asio::awaitable<Result<std::vector<Window>, DesktopError>> call_windows(DesktopClientPtr client,
                                                                 std::optional<async::Clock::time_point> deadline) {
  return call_list<Window>(std::move(client), std::make_unique<Op>(op::Windows{}), deadline);
}

asio::awaitable<Result<std::vector<App>, DesktopError>> call_apps(DesktopClientPtr client,
                                                                  std::optional<async::Clock::time_point> deadline) {
  return call_list<App>(std::move(client), std::make_unique<Op>(op::Apps{}), deadline);
}

asio::awaitable<Result<Window, DesktopError>> call_open(DesktopClientPtr client, std::string app,
                                                        std::optional<std::string> context,
                                                        std::optional<async::Clock::time_point> deadline) {
  return detail::call_op<Window>(std::move(client),
                                 std::make_unique<Op>(op::Open(std::move(app), std::move(context))), deadline);
}

asio::awaitable<Result<Node, DesktopError>> call_snapshot(DesktopClientPtr client,
                                                          std::optional<async::Clock::time_point> deadline) {
  return detail::call_op<Node>(std::move(client), std::make_unique<Op>(op::Snapshot{}), deadline);
}

asio::awaitable<Result<Image, DesktopError>> call_screenshot(DesktopClientPtr client,
                                                             std::optional<async::Clock::time_point> deadline) {
  return detail::call_op<Image>(std::move(client), std::make_unique<Op>(op::Screenshot{std::nullopt}), deadline);
}

asio::awaitable<Result<void, DesktopError>> call_close(DesktopClientPtr client,
                                                       std::optional<async::Clock::time_point> deadline) {
  auto answer = co_await detail::request_op(std::move(client), std::make_unique<Op>(op::Close{}), deadline);
  if (!answer) co_return answer.error();
  co_return Result<void, DesktopError>{};
}

asio::awaitable<Result<DesktopClientPtr, DesktopError>> connect(platform::Pipe input, platform::Pipe output,
                                                         WorkerProcess process, Timings timings,
                                                         std::shared_ptr<WorkerErrors> errors) {
  auto ex = co_await asio::this_coro::executor;
  auto client = std::make_shared<DesktopClient>(std::move(process), timings);
  auto channel = async::channel<Request>();
  client->requests_ = std::move(channel.first);
  auto receiver = std::move(channel.second);
  async::spawn(ex, write_requests(std::move(receiver), platform::PipeWriter(ex, std::move(input)), client->shared_))
      .detach();
  async::spawn(ex, read_answers(platform::LineReader(ex, std::move(output), kMaxAnswerBytes,
                                                    platform::LineReader::Invalid::keep),
                                client->shared_))
      .detach();
  async::spawn(ex, watch_deadlines(client->shared_)).detach();
  auto hello = co_await call_hello(client, async::Clock::now() + timings.hello);
  if (!hello) {
    client.reset();  // ends the worker before the error is returned
    if (errors && !hello.error().is_failed() && hello.error().text() == kStopped) {
      // A worker that cannot reach its desktop says why on its error stream.
      if (auto why = co_await errors->setup_failure(kReasonWait)) co_return DesktopError::worker(std::move(*why));
    }
    co_return hello.error();
  }
  if (hello->protocol != PROTOCOL) {
    client.reset();
    co_return DesktopError::worker(
        fmt::format("the worker speaks protocol {}, this binary {}", hello->protocol, PROTOCOL));
  }
  client->hello_ = std::move(*hello);
  co_return client;
}

asio::awaitable<Result<DesktopClientPtr, DesktopError>> start_worker(std::filesystem::path program, bool paired,
                                                              Timings timings) {
  platform::ProcessOptions options;
  options.program = program.string();
  options.args = {"desktop-worker"};
  if (paired) options.args.emplace_back("--paired");
  options.stdin_mode = platform::Stdio::pipe;
  options.stdout_mode = platform::Stdio::pipe;
  options.stderr_mode = platform::Stdio::pipe;
  options.new_process_group = true;
  // The worker dies with the agent, however the agent ends.
  options.end_with_parent = true;
  // As root, the worker (and every app it starts) gets an environment built
  // by root's rules, not the caller's: what a library loads as it starts
  // (the dynamic loader, the desktop module's libraries) is root's choice.
  if (::geteuid() == 0) options.env = platform::root_desktop_environment(platform::current_environment());
  auto child = platform::spawn(options);
  if (!child) co_return DesktopError::worker(fmt::format("starting {}: {}", program.string(), child.error().text()));
  auto input = child->take_stdin();
  auto output = child->take_stdout();
  auto errors = child->take_stderr();
  auto ex = co_await asio::this_coro::executor;
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto reasons = std::make_shared<WorkerErrors>();
  async::spawn(ex, read_lines(std::move(errors), flag, reasons, error_budget(timings), timings.error_reading))
      .detach();
  auto client =
      co_await connect(std::move(input), std::move(output), WorkerProcess(std::move(*child)), timings, reasons);
  if (!client) co_return client.error();
  adopt_stop_sharing(**client, std::move(flag));
  co_return std::move(*client);
}

std::filesystem::path current_program() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::path("/proc/self/exe");
  return self;
}

}  // namespace client
}  // namespace qn::desktop
