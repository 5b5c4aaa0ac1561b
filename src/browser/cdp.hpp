#pragma once
// The DevTools connection of one Chromium: two pipes the browser got at its
// start (it reads commands from one and writes answers and events to the
// other, each message a JSON text ended by a NUL byte); no network endpoint.
// Commands get ids 1, 2, 3, ... per connection and wait for the answer with
// the same id; events are routed by their
// "sessionId" to the event queue of the page that subscribed that session
// (targets attached under a page share its queue); of the browser-level
// events only a routed session's own end (Target.detachedFromTarget) is
// delivered, to that session's queue. One writer task and one reader task
// own the pipes; when the reader ends (browser gone, pipe closed, write
// failure) the connection is closed for good: every waiting command fails
// with "browser connection closed" and every event queue ends.
//
// Asio stays in cdp.cpp; this header only needs the awaitable type.
#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/async/channel.hpp"
#include "core/error.hpp"
#include "platform/process.hpp"

namespace qn::browser {

// One DevTools event as a page's event queue delivers it.
struct CdpEvent {
  std::string method;
  nlohmann::json params;                  // null when the message had no "params"
  std::optional<std::string> session_id;  // the session the event arrived on
};

// The failure of one DevTools command.
struct CdpError {
  enum class Kind : std::uint8_t {
    command,  // the browser answered with an error: "{method}: {message}"
    closed,   // no answer will come: "browser connection closed"
    socket,   // the connection could not be set up: "browser connection: {text}"
  };
  Kind kind = Kind::closed;
  std::string method;   // command: the method as sent
  std::string message;  // command: the browser's message; socket: the system's text

  static CdpError command(std::string method, std::string message) {
    return {Kind::command, std::move(method), std::move(message)};
  }
  static CdpError closed() { return {Kind::closed, {}, {}}; }
  static CdpError socket(std::string text) { return {Kind::socket, {}, std::move(text)}; }

  bool is_closed() const noexcept { return kind == Kind::closed; }
  // The display text (cdp::fmt_cdp_error).
  std::string text() const;
  friend bool operator==(const CdpError&, const CdpError&) = default;
};

// Thrown by result::value() on a CdpError; code should test results instead.
[[noreturn]] void throw_exception_from_error(const CdpError& e, const boost::source_location& loc);

// One command of a batch.
struct CdpCommand {
  std::string method;
  nlohmann::json params;
};

// How much of a message from the browser the reader holds. A page decides
// the size of some events (a request it pauses carries the request's body,
// twice: as text and in base64), so no message may end the connection that
// every page of the browser shares, nor take the agent's memory:
//   - an event longer than `long_event` is read on without being kept: the
//     plain members (strings, numbers, true, false, null) of its top-level
//     object and of the objects under it down to params.request are kept
//     (strings up to `long_string` bytes, at most long_event / 2 bytes in
//     all); arrays, deeper objects and longer strings are passed over (a
//     paused request keeps its id, URL, method, frame and type, and loses
//     its body and headers). What is kept is routed as usual.
//   - an answer (its "id" comes first) is kept whole up to `max_answer`;
//     a longer one is passed over to its end and its command fails with
//     "the answer is longer than 256 MiB" (the limit in MiB, or in bytes).
// Either way the connection goes on, and the reader holds at most about
// `long_event` bytes of an event and `max_answer` of an answer.
struct CdpLimits {
  std::size_t long_event = std::size_t{16} << 20;
  // Above the longest URL Chromium takes (2 MiB).
  std::size_t long_string = std::size_t{4} << 20;
  std::size_t max_answer = std::size_t{256} << 20;
};

// The connection; made by cdp::connect and shared by the browser handle, its
// pages and the reader task. Opaque here.
class CdpConnection;

namespace cdp {

// The receiving end of a page's event queue: the run-time kit's unbounded
// channel (recv() gives std::nullopt once every sender is gone and the queue
// is drained; a cancelled recv() loses nothing).
using EventReceiver = async::Receiver<CdpEvent>;

// The sending end of a page's event queue: the kit's channel sender plus the
// identity of its queue, so that all routes to one page can be found.
// Copyable: the queue ends when the last copy is gone.
class EventSender {
 public:
  EventSender() = default;
  bool valid() const noexcept { return queue_ != nullptr; }
  // Queues an event; false when the receiver is gone (the event is dropped).
  bool send(CdpEvent event) const { return sender_.send(std::move(event)).has_value(); }
  // True when both feed the same queue.
  bool same_queue(const EventSender& other) const noexcept { return queue_ == other.queue_; }
  // Drops this sending end.
  void reset() noexcept {
    sender_.reset();
    queue_.reset();
  }

 private:
  friend std::pair<EventSender, EventReceiver> make_event_queue();
  async::Sender<CdpEvent> sender_;
  std::shared_ptr<const char> queue_;
};

// A new event queue for one page.
inline std::pair<EventSender, EventReceiver> make_event_queue() {
  auto [tx, rx] = async::channel<CdpEvent>();
  EventSender sender;
  sender.sender_ = std::move(tx);
  sender.queue_ = std::make_shared<const char>('q');
  return {std::move(sender), std::move(rx)};
}

// Takes the agent's ends of the browser's two pipes: `commands` (the browser
// reads it) and `answers` (the browser writes it), and starts the writer and
// reader tasks on the calling coroutine's executor. Messages from the browser
// are read within `limits`. A failure is CdpError::socket with the system's
// text. Makes a write to a closed pipe an error instead of a signal that ends
// the process (SIGPIPE is ignored).
boost::asio::awaitable<Result<std::shared_ptr<CdpConnection>, CdpError>> connect(platform::Pipe commands,
                                                                          platform::Pipe answers,
                                                                          CdpLimits limits = {});

// Sends a command and waits for its answer: the answer's "result" (null when
// it has none), CdpError::command when the browser answers with an error, or
// CdpError::closed when the connection is or becomes closed first. No time
// limit of its own: callers bound the wait. The envelope is
// {"id","method","params"[,"sessionId"]} in compact JSON.
boost::asio::awaitable<Result<nlohmann::json, CdpError>> send_command(
    CdpConnection& connection, std::string_view method, nlohmann::json params,
    std::optional<std::string> session_id = std::nullopt);

// Sends the commands back to back, in their order, without waiting between
// them, then waits for every answer: one result per command, in the same
// order, each as send_command gives it. The browser handles a session's
// commands in the order it receives them, so a batch costs one round trip
// where one-by-one sending costs one per command.
boost::asio::awaitable<std::vector<Result<nlohmann::json, CdpError>>> send_commands(
    CdpConnection& connection, std::vector<CdpCommand> commands,
    std::optional<std::string> session_id = std::nullopt);

// Parses one incoming message as a single JSON value (trailing text makes it
// invalid); an invalid text gives a discarded value. Strings of at least
// `long_string` bytes take a fast road, with the same result as the ordinary
// reader.
nlohmann::json parse_message(std::string_view text, std::size_t long_string = 64 * 1024);

// Routes one incoming message: an answer (an unsigned integer "id") to the
// command that waits for it, an event to the queue of its session. Also keeps
// the routes of attached child sessions. Called by the reader task.
void dispatch_message(CdpConnection& connection, nlohmann::json message);

// Routes the events of `session_id` to `sender`, replacing an earlier route.
void subscribe_session(CdpConnection& connection, std::string session_id, EventSender sender);

// Removes the route of `session_id` and every other route to the same queue
// (the targets attached under that page). An unknown id changes nothing.
void unsubscribe_session(CdpConnection& connection, std::string_view session_id);

// True once the connection has ended.
bool is_closed(const CdpConnection& connection) noexcept;

// The commands sent on the connection that wait for their answers now.
std::size_t pending_commands(const CdpConnection& connection);

// Those of them sent on another session than `session_id` (the browser's own
// commands, sent on none, included).
std::size_t pending_commands_except(const CdpConnection& connection, std::string_view session_id);

// Marks the browser behind the connection as not answering (frozen, or too
// busy to answer a plain command within seconds). Set for good: the orderly
// close then skips its waits for answers and ends the process at once.
void mark_unresponsive(CdpConnection& connection) noexcept;
bool is_unresponsive(const CdpConnection& connection) noexcept;

// The user the browser at the other end runs as, where the agent started it:
// a page's guard proxy serves that user's connections alone. Set by the
// browser's start before the connection is handed out; none on a connection
// made otherwise.
void set_browser_user(CdpConnection& connection, std::uint32_t uid) noexcept;
std::optional<std::uint32_t> browser_user(const CdpConnection& connection) noexcept;

// The display text of a CdpError.
std::string fmt_cdp_error(const CdpError& error);

// Closes the pipes on our side: the reader then ends the connection as if
// the browser had gone (waiting commands fail, queues end). Safe at any time.
void shutdown(CdpConnection& connection);

// Figures for tests and diagnostics.
struct ConnectionStats {
  std::uint64_t next_id = 0;       // the id the next command will get
  std::size_t pending = 0;         // commands waiting for an answer
  std::size_t routes = 0;          // session routes
  std::size_t most_held = 0;       // the most bytes the reader held at once
  std::uint64_t skimmed = 0;       // long messages read without being kept whole
};
ConnectionStats stats(const CdpConnection& connection);

}  // namespace cdp
}  // namespace qn::browser
