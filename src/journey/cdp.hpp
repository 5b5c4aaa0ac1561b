#pragma once
// The DevTools connection of one Chromium: a WebSocket carrying commands,
// their answers and events. Commands get ids 1, 2, 3, ... per connection and
// wait for the answer with the same id; events are routed by their
// "sessionId" to the event queue of the page that subscribed that session
// (targets attached under a page share its queue). One writer task and one
// reader task own the socket; when the reader ends (browser gone, socket
// closed, write failure) the connection is closed for good: every waiting
// command fails with "browser connection closed" and every event queue ends.
//
// Asio and Beast stay in cdp.cpp; this header only needs the awaitable type.
#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace qn {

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
    socket,   // the WebSocket could not be opened: "browser connection: {text}"
  };
  Kind kind = Kind::closed;
  std::string method;   // command: the method as sent
  std::string message;  // command: the browser's message; socket: the client's text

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

template <class T>
using CdpResult = boost::system::result<T, CdpError>;

// The connection; made by cdp::connect and shared by the browser handle, its
// pages and the reader task. Opaque here.
class CdpConnection;

namespace cdp {

namespace detail {
struct EventQueueState;
struct SenderToken;
}  // namespace detail

// The sending end of a page's event queue. Copyable: the queue ends (its
// receiver sees the end) when the last copy is gone.
class EventSender {
 public:
  EventSender() = default;
  bool valid() const noexcept { return token_ != nullptr; }
  // Queues an event; false when the receiver is gone (the event is dropped).
  bool send(CdpEvent event) const;
  // True when both senders feed the same queue.
  bool same_queue(const EventSender& other) const noexcept;

 private:
  friend struct detail::EventQueueState;
  friend std::pair<EventSender, class EventReceiver> make_event_queue();
  std::shared_ptr<detail::SenderToken> token_;
};

// The receiving end of a page's event queue: unbounded, first in first out.
class EventReceiver {
 public:
  EventReceiver() = default;
  EventReceiver(EventReceiver&&) noexcept;
  EventReceiver& operator=(EventReceiver&&) noexcept;
  EventReceiver(const EventReceiver&) = delete;
  EventReceiver& operator=(const EventReceiver&) = delete;
  ~EventReceiver();

  // The next event; nullopt once every sender is gone and the queue is empty.
  // Cancelling the wait loses no event.
  boost::asio::awaitable<std::optional<CdpEvent>> next();
  // The next event if one is queued now.
  std::optional<CdpEvent> try_next();
  // True once every sender is gone and the queue is empty.
  bool ended() const;

 private:
  friend std::pair<EventSender, EventReceiver> make_event_queue();
  std::shared_ptr<detail::EventQueueState> state_;
};

// A new event queue for one page.
std::pair<EventSender, EventReceiver> make_event_queue();

// Opens the WebSocket at `url` (a ws:// address, used unchanged; messages up
// to 256 MiB) and starts the writer and reader tasks on the calling
// coroutine's executor. A failure is CdpError::socket with the client's text.
// No time limit of its own.
boost::asio::awaitable<CdpResult<std::shared_ptr<CdpConnection>>> connect(std::string url);

// Sends a command and waits for its answer: the answer's "result" (null when
// it has none), CdpError::command when the browser answers with an error, or
// CdpError::closed when the connection is or becomes closed first. No time
// limit of its own: callers bound the wait. The envelope is
// {"id","method","params"[,"sessionId"]} in compact JSON.
boost::asio::awaitable<CdpResult<nlohmann::json>> send_command(
    CdpConnection& connection, std::string_view method, nlohmann::json params,
    std::optional<std::string> session_id = std::nullopt);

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

// The display text of a CdpError.
std::string fmt_cdp_error(const CdpError& error);

// Closes the socket from our side: the reader then ends the connection as if
// the browser had gone (waiting commands fail, queues end). Safe at any time.
void shutdown(CdpConnection& connection);

// Figures for tests and diagnostics.
struct ConnectionStats {
  std::uint64_t next_id = 0;       // the id the next command will get
  std::size_t pending = 0;         // commands waiting for an answer
  std::size_t routes = 0;          // session routes
};
ConnectionStats stats(const CdpConnection& connection);

}  // namespace cdp
}  // namespace qn
