#pragma once
// The agent's client of one desktop worker: a second process of the agent
// ("desktop-worker") that drives the desktop. The client starts it with piped
// standard streams, greets it (hello within 20 s, protocol 1), sends it
// operations and matches its answers to the waiting calls by request id. The
// worker's standard error is logged line by line under a budget (target
// "desktop_worker"; see read_lines); an answer longer than kMaxAnswerBytes
// (protocol.hpp) or not UTF-8 ends the worker, and one of more than
// kMaxAnswerValues values fails its request, so that what an answer costs
// the agent stays near its length (the line, then what is read of it);
// the line "quarnel-agent: stop sharing this desktop" sets the stop-sharing
// flag of a worker started in the agent's own session.
//
//   auto started = co_await client::start_worker(client::current_program(), false);
//   if (!started) ... fmt_worker_error(started.error());
//   DesktopClientPtr worker = *started;
//   auto windows = co_await client::call_windows(worker);
//
// Every request has a time limit: the caller's deadline, or
// Timings::request for callers without one. A request whose caller stops
// waiting (its limit passed, or the waiting task was aborted) retires the
// client: the worker is ended at once, so the abandoned operation is never
// carried out later, and worker_alive() turns false so the owner starts a
// fresh worker next time. Releasing the last holder ends the worker too.
#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/channel.hpp"
#include "core/async/sync.hpp"
#include "core/async/timeout.hpp"
#include "desktop/protocol.hpp"
#include "desktop/records.hpp"
#include "platform/process.hpp"
#include "platform/process_io.hpp"
#include "platform/session.hpp"

namespace qn::log {
class LineBudget;
}  // namespace qn::log

namespace qn::desktop {

// The error of a call to the worker.
class DesktopError {
 public:
  enum class Kind { failed, worker };

  DesktopError() : kind_(Kind::worker) {}
  // The worker answered with a failure.
  static DesktopError failed(Failure failure) { return DesktopError(Kind::failed, std::move(failure), {}); }
  // The worker cannot be reached or its answer is not what was expected.
  static DesktopError worker(std::string text) { return DesktopError(Kind::worker, {}, std::move(text)); }

  Kind kind() const noexcept { return kind_; }
  bool is_failed() const noexcept { return kind_ == Kind::failed; }
  // The worker's failure (Kind::failed).
  const Failure& failure() const noexcept { return failure_; }
  // The text of a Kind::worker error.
  const std::string& text() const noexcept { return text_; }

  // How a journey operation reports it: a failure of kind "fail" fails the
  // journey (true); everything else is an operation error.
  bool fails_journey() const noexcept { return kind_ == Kind::failed && failure_.kind == Failure::Kind::fail; }
  // The text of that journey outcome: the worker's message unchanged, or
  // "desktop: {}" around a worker problem.
  std::string operation_text() const;

  friend bool operator==(const DesktopError&, const DesktopError&) = default;

 private:
  DesktopError(Kind k, Failure f, std::string t) : kind_(k), failure_(std::move(f)), text_(std::move(t)) {}
  Kind kind_;
  Failure failure_;
  std::string text_;
};

[[noreturn]] void throw_exception_from_error(const DesktopError& e, const boost::source_location& loc);

namespace client {

// The protocol number of this build.
inline constexpr std::uint32_t PROTOCOL = 1;
// The worker's request to end a paired session, on its standard error.
inline constexpr std::string_view kStopSharingLine = "quarnel-agent: stop sharing this desktop";
// The longest line of the worker's error stream the agent reads (the
// worker's own lines are short; a library's warning may run to a few KiB):
// the worker's user may write anything there, endlessly. Its log shows
// less (read_lines).
inline constexpr std::size_t kMaxErrorLine = 64 * 1024;

// How much of the worker's error stream the agent reads: at most `bytes` in
// a window of `window`, the first window starting with the stream, each
// later one when reading goes on after the previous one ended. Past it the
// agent reads nothing more until the window ends (a writer that goes on
// waits, with the stream's pipe full) and says so once for the stream, at
// WARN: "desktop worker: its error stream ran past {bytes} in {window};
// the agent reads no more of it than that". A writer that floods the
// stream so costs the agent the reading of `bytes` a window and no more.
struct ErrorReading {
  std::size_t bytes = std::size_t{4} << 20;
  std::chrono::milliseconds window{std::chrono::minutes(1)};
};

// "desktop worker: {}" for a worker problem; the failure's message alone.
std::string fmt_worker_error(const DesktopError& error);

// Time limits; tests shorten them.
struct Timings {
  // The greeting must be answered within this time after the setup.
  std::chrono::milliseconds hello{20000};
  // The limit of a request whose caller gives none.
  std::chrono::milliseconds request{120000};
  // The budget the worker's error lines are logged under; none: the one
  // of target "desktop_worker" that every worker of the process shares
  // (read_lines).
  std::shared_ptr<log::LineBudget> error_lines{};
  // How much of the worker's error stream is read at all.
  ErrorReading error_reading{};
};

// The owned worker process: a child of the agent, or a process started in a
// user's session. Releasing it ends the process at once.
class WorkerProcess {
 public:
  WorkerProcess() = default;
  explicit WorkerProcess(platform::Process child);
  explicit WorkerProcess(platform::session::ProcessHandle handle);
  WorkerProcess(WorkerProcess&&) noexcept = default;
  WorkerProcess& operator=(WorkerProcess&&) noexcept;
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;
  ~WorkerProcess();

  // Ends the process now; the release still collects it. Thread-safe.
  void kill() noexcept;
  std::int64_t pid() const noexcept;

 private:
  void release() noexcept;
  std::optional<platform::Process> child_;
  platform::session::ProcessHandle handle_;
};

class DesktopClient;
class WorkerErrors;
namespace detail {
struct Shared;
boost::asio::awaitable<Result<Json, DesktopError>> request_op(std::shared_ptr<DesktopClient> client, std::unique_ptr<Op> op,
                                                       std::optional<async::Clock::time_point> deadline);
}  // namespace detail

// The handle of one running, greeted worker, shared by reference counting.
class DesktopClient {
 public:
  DesktopClient(const DesktopClient&) = delete;
  DesktopClient& operator=(const DesktopClient&) = delete;
  ~DesktopClient();

  // The worker's greeting.
  const Hello& hello() const noexcept { return hello_; }
  std::int64_t pid() const noexcept { return process_.pid(); }
  const Timings& timings() const noexcept { return timings_; }

  // Takes the client out of service: no request is taken any more, requests
  // still queued are never written, and the worker is ended at once.
  void retire() noexcept;

  // Internal: made by connect().
  DesktopClient(WorkerProcess process, Timings timings);

 private:
  friend boost::asio::awaitable<Result<std::shared_ptr<DesktopClient>, DesktopError>> connect(
      platform::Pipe, platform::Pipe, WorkerProcess, Timings, std::shared_ptr<WorkerErrors>);
  friend boost::asio::awaitable<Result<Json, DesktopError>> detail::request_op(std::shared_ptr<DesktopClient>,
                                                                        std::unique_ptr<Op>,
                                                                        std::optional<async::Clock::time_point>);
  friend bool worker_alive(const DesktopClient&) noexcept;
  friend bool stop_sharing_requested(const DesktopClient&) noexcept;
  friend std::size_t requests_in_flight(const DesktopClient&) noexcept;
  friend boost::asio::awaitable<Result<std::shared_ptr<DesktopClient>, DesktopError>> start_worker(std::filesystem::path,
                                                                                            bool, Timings);
  friend void adopt_stop_sharing(DesktopClient&, std::shared_ptr<std::atomic<bool>>);

  // Released in reverse order: the request channel first (the writer ends
  // and closes the worker's input), the process last (the worker ends).
  WorkerProcess process_;
  Timings timings_;
  Hello hello_;
  std::shared_ptr<std::atomic<bool>> stop_sharing_;
  std::atomic<std::uint64_t> next_id_{1};
  std::shared_ptr<detail::Shared> shared_;
  async::Sender<Request> requests_;
};

using DesktopClientPtr = std::shared_ptr<DesktopClient>;

// The agent's own executable (/proc/self/exe), which runs as the worker.
std::filesystem::path current_program();

// Starts `program` as "desktop-worker" (then "--paired" when asked) in the
// agent's own session, with piped standard streams, and greets it.
// Errors: "starting {}: {}" (program, system error), "the worker did not
// answer", "the worker speaks protocol {}, this binary {}", the reason a
// worker that ends at once gives (see connect), and the errors of the
// greeting request itself.
boost::asio::awaitable<Result<DesktopClientPtr, DesktopError>> start_worker(std::filesystem::path program, bool paired,
                                                                     Timings timings = {});

// Attaches the request writer and the answer reader to a started worker's
// input and output and greets it. On any failure the worker is ended before
// the error is returned. A worker that ends without a greeting gives the
// reason it wrote on its error stream (`errors`, when its reader keeps one),
// such as "desktop automation is not available on this system (no
// DISPLAY)", rather than "the worker has stopped".
boost::asio::awaitable<Result<DesktopClientPtr, DesktopError>> connect(platform::Pipe input, platform::Pipe output,
                                                                WorkerProcess process, Timings timings,
                                                                std::shared_ptr<WorkerErrors> errors = nullptr);

// What a worker's error stream has told the agent: the reason the worker
// gave for not serving (the line "desktop worker: {}" it writes when it
// cannot open its desktop, and then ends), and whether the stream has ended.
class WorkerErrors {
 public:
  // The reason, waiting up to `limit` for the stream's end (the worker writes
  // it just before it exits, so it may come after its output has closed).
  boost::asio::awaitable<std::optional<std::string>> setup_failure(std::chrono::milliseconds limit);

  // Kept by read_lines.
  void line(std::string_view text);
  void end();

 private:
  std::mutex mutex_;
  std::optional<std::string> setup_failure_;
  bool ended_ = false;
  async::Notify ended_notify_;
};

// Reads the worker's error stream: sets `flag` on the exact stop-sharing
// line, keeps the worker's set-up failure in `errors` and logs each line
// (decoded lossily; read up to kMaxErrorLine bytes, the rest of a longer
// line dropped unread) under `budget` (core/log_budget.hpp), by default the
// one of target "desktop_worker" at INFO that all the process's workers
// share: what the worker's user makes GTK print (her own gtk.css, her
// session's programs) comes at most 50 lines a minute, the first 5 at INFO
// and the rest at DEBUG, each cut at 512 bytes, then one line saying how
// many were left out; ending the worker and starting another gives no new
// budget. Reads no more of the stream than `reading` allows (ErrorReading).
// Ends with the stream, after a last count of what was left out.
boost::asio::awaitable<void> read_lines(platform::Pipe stream, std::shared_ptr<std::atomic<bool>> flag,
                                        std::shared_ptr<WorkerErrors> errors = nullptr,
                                        std::shared_ptr<log::LineBudget> budget = nullptr,
                                        ErrorReading reading = {});

// The budget of `timings`, else the process's one for the worker's lines.
std::shared_ptr<log::LineBudget> error_budget(const Timings& timings);

// Sends one operation and returns the "ok" value of its answer (null when
// absent). Fails with the worker's Failure, with "the worker has stopped"
// (not alive, or it ended before answering), "the worker did not answer"
// (the limit passed: `deadline`, else now + Timings::request),
// "unreadable answer: {}" (the worker's answer naming this request could not
// be read, more than kMaxAnswerValues values included) or "the worker sent
// an answer over 48 MiB and was ended" (an answer line ran past
// kMaxAnswerBytes: the worker is killed at once, and every request waiting
// on it fails so; the same for "the worker sent an answer that is not UTF-8
// and was ended").
boost::asio::awaitable<Result<Json, DesktopError>> request(DesktopClientPtr client, Op op,
                                                    std::optional<async::Clock::time_point> deadline = {});

namespace detail {
// The coroutines behind request() and call(). The operation travels on the
// heap: g++ 12 mis-copies class temporaries passed straight into a coroutine
// (an `op::Fill{...}` argument would be corrupted), so the public entries
// are plain functions that take the operation by value.
boost::asio::awaitable<Result<Json, DesktopError>> request_op(DesktopClientPtr client, std::unique_ptr<Op> op,
                                                       std::optional<async::Clock::time_point> deadline);

template <class T>
boost::asio::awaitable<Result<T, DesktopError>> call_op(DesktopClientPtr client, std::unique_ptr<Op> op,
                                                 std::optional<async::Clock::time_point> deadline) {
  auto value = co_await request_op(std::move(client), std::move(op), deadline);
  if (!value) co_return value.error();
  auto record = T::from_value(*value);
  if (!record) co_return DesktopError::worker("unexpected answer: " + record.error().text());
  co_return std::move(*record);
}
}  // namespace detail

// request() and the value read as T (T::from_value); a value of another
// shape gives "unexpected answer: {}".
template <class T>
boost::asio::awaitable<Result<T, DesktopError>> call(DesktopClientPtr client, Op op,
                                              std::optional<async::Clock::time_point> deadline = {}) {
  return detail::call_op<T>(std::move(client), std::make_unique<Op>(std::move(op)), deadline);
}

boost::asio::awaitable<Result<Hello, DesktopError>> call_hello(DesktopClientPtr client,
                                                        std::optional<async::Clock::time_point> deadline = {});
boost::asio::awaitable<Result<std::vector<Window>, DesktopError>> call_windows(
    DesktopClientPtr client, std::optional<async::Clock::time_point> deadline = {});
// The apps the worker can open.
boost::asio::awaitable<Result<std::vector<App>, DesktopError>> call_apps(
    DesktopClientPtr client, std::optional<async::Clock::time_point> deadline = {});
// Opens `app` (`context`: what it is opened for, shown by the worker's tray
// icon) and returns its window.
boost::asio::awaitable<Result<Window, DesktopError>> call_open(DesktopClientPtr client, std::string app,
                                                              std::optional<std::string> context,
                                                              std::optional<async::Clock::time_point> deadline = {});
// The open app's tree of elements.
boost::asio::awaitable<Result<Node, DesktopError>> call_snapshot(DesktopClientPtr client,
                                                                std::optional<async::Clock::time_point> deadline = {});
// The open app's window as a PNG image.
boost::asio::awaitable<Result<Image, DesktopError>> call_screenshot(
    DesktopClientPtr client, std::optional<async::Clock::time_point> deadline = {});
// Closes the open app.
boost::asio::awaitable<Result<void, DesktopError>> call_close(DesktopClientPtr client,
                                                             std::optional<async::Clock::time_point> deadline = {});

// False once the worker's input or output has ended or the client was retired.
bool worker_alive(const DesktopClient& client) noexcept;
// True once a worker started in the agent's session wrote the stop-sharing line.
bool stop_sharing_requested(const DesktopClient& client) noexcept;
// Requests sent and not yet answered (0 once the worker has ended). The
// worker serves one request at a time, so a holder that pings a worker only
// while this is 0 never waits behind another holder's long operation.
std::size_t requests_in_flight(const DesktopClient& client) noexcept;

}  // namespace client
}  // namespace qn::desktop
