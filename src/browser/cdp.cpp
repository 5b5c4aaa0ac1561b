// The DevTools pipe: connect, commands and answers, event routing, and the
// reader and writer tasks that own the two pipe ends.
#include "browser/cdp.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <random>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "core/async/oneshot.hpp"
#include "core/json_member.hpp"
#include "core/json_mend.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "browser/pending.hpp"
#include "platform/os_error.hpp"

namespace qn::browser {

namespace asio = boost::asio;

namespace {

// Room made for each read from the browser's pipe.
constexpr std::size_t kReadChunk = 256 * 1024;
// The message a command gets when its answer arrived but could not be read.
constexpr std::string_view kUnreadableAnswer = "the answer could not be read";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

using Reply = Result<nlohmann::json, CdpError>;

}  // namespace

using PipeEnd = asio::posix::stream_descriptor;

// The agent's ends of the two pipes, shared by the reader and the writer
// task; every operation on them runs on `strand`.
struct CdpPipes {
  explicit CdpPipes(const asio::strand<asio::any_io_executor>& s) : strand(s), commands(s), answers(s) {}
  asio::strand<asio::any_io_executor> strand;
  PipeEnd commands;  // written by the writer task, read by the browser
  PipeEnd answers;   // written by the browser, read by the reader task

  // Closes both ends (on the strand): a pending read or write ends.
  void close_now() {
    boost::system::error_code ec;
    commands.close(ec);
    answers.close(ec);
  }
};

class CdpConnection : public std::enable_shared_from_this<CdpConnection> {
 public:
  // The writer task's receiving end, shared with the task. Declared first so
  // it is destroyed after `writer`: when the run time is torn down with the
  // writer still waiting, releasing `writer` may destroy the writer's frame
  // inline while the channel's lock is held, and the receiver must not be
  // released from there.
  std::shared_ptr<async::Receiver<std::string>> writer_queue;

  // Fields in the order of the design: writer queue, id counter, pending
  // commands, session routes, closed flag.
  async::Sender<std::string> writer;
  std::atomic<std::uint64_t> next_id{1};
  PendingCommands<Reply> pending;
  std::mutex sessions_mu;
  std::unordered_map<std::string, cdp::EventSender> sessions;
  std::atomic<bool> closed{false};
  // Set once the browser was seen not to answer in time (see mark_unresponsive).
  std::atomic<bool> unresponsive{false};
  // The browser's user (see set_browser_user); -1 while unknown.
  std::atomic<std::int64_t> browser_uid{-1};
  // What the reader held at most, and how many long messages it skimmed.
  std::atomic<std::size_t> most_held{0};
  std::atomic<std::uint64_t> skimmed{0};

  std::weak_ptr<CdpPipes> pipes;

  // The end of the connection: closed for good, every waiting command fails
  // with CdpError::closed, every route goes (ending the pages' queues). Runs
  // when the reader ends and when a write fails; safe to run twice.
  void end() {
    closed.exchange(true, std::memory_order_seq_cst);
    for (auto& entry : pending.close()) {
      (void)entry.reply.send(Reply(boost::system::in_place_error, CdpError::closed()));
    }
    std::unordered_map<std::string, cdp::EventSender> routes;
    {
      std::lock_guard lock(sessions_mu);
      routes.swap(sessions);
    }
  }
};

std::string CdpError::text() const { return cdp::fmt_cdp_error(*this); }

void throw_exception_from_error(const CdpError& e, const boost::source_location&) {
  throw std::runtime_error(e.text());
}

namespace cdp {

std::string fmt_cdp_error(const CdpError& error) {
  switch (error.kind) {
    case CdpError::Kind::command:
      return fmt::format("{}: {}", error.method, error.message);
    case CdpError::Kind::closed:
      return "browser connection closed";
    case CdpError::Kind::socket:
      return fmt::format("browser connection: {}", error.message);
  }
  return "browser connection closed";
}

bool is_closed(const CdpConnection& connection) noexcept {
  return connection.closed.load(std::memory_order_seq_cst);
}

std::size_t pending_commands(const CdpConnection& connection) { return connection.pending.size(); }

std::size_t pending_commands_except(const CdpConnection& connection, std::string_view session_id) {
  return connection.pending.size_except(session_id);
}

void mark_unresponsive(CdpConnection& connection) noexcept {
  connection.unresponsive.store(true, std::memory_order_seq_cst);
}

bool is_unresponsive(const CdpConnection& connection) noexcept {
  return connection.unresponsive.load(std::memory_order_seq_cst);
}

void set_browser_user(CdpConnection& connection, std::uint32_t uid) noexcept { connection.browser_uid.store(uid); }

std::optional<std::uint32_t> browser_user(const CdpConnection& connection) noexcept {
  const std::int64_t uid = connection.browser_uid.load();
  if (uid < 0) return std::nullopt;
  return static_cast<std::uint32_t>(uid);
}

namespace {

// The command frame: {"id":N,"method":"...","params":{...}[,"sessionId":"..."]}.
std::string build_frame(std::uint64_t id, std::string_view method, const nlohmann::json& params,
                        const std::optional<std::string>& session_id) {
  constexpr auto replace = nlohmann::json::error_handler_t::replace;
  std::string frame;
  frame.reserve(64 + method.size());
  frame += "{\"id\":";
  frame += std::to_string(id);
  frame += ",\"method\":";
  frame += nlohmann::json(std::string(method)).dump(-1, ' ', false, replace);
  frame += ",\"params\":";
  frame += params.is_null() ? std::string("{}") : params.dump(-1, ' ', false, replace);
  if (session_id) {
    frame += ",\"sessionId\":";
    frame += nlohmann::json(*session_id).dump(-1, ' ', false, replace);
  }
  frame += '}';
  frame += '\0';  // the end of a message on the pipe
  return frame;
}

// An answer's id: an integer from 0 to 2^64-1 (no fraction, no exponent).
std::optional<std::uint64_t> answer_id(const nlohmann::json& message) {
  if (!message.is_object()) return std::nullopt;
  const auto it = message.find("id");
  if (it == message.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

// Long strings (screenshots, page text) make up most of a large message, and
// the JSON reader takes them a character at a time (about 20 MB/s). They are
// cut out before the parse, replaced by short marks, and moved back into the
// parsed value afterwards. Strings with escapes or control characters, and
// keys, take the ordinary road.
// The mark carries a random number of this process, so that a page cannot
// forge one (a string may spell the same text with other escapes).
const std::string& mark_body() {
  static const std::string body = [] {
    std::random_device rd;
    const std::uint64_t nonce = (std::uint64_t{rd()} << 32) ^ rd();
    return fmt::format("qn-long-{:016x}-", nonce);
  }();
  return body;
}

void restore_long_strings(nlohmann::json& root, std::vector<std::string>& strings) {
  const std::string prefix = std::string(1, '\0') + mark_body();
  std::vector<nlohmann::json*> stack{&root};
  while (!stack.empty()) {
    nlohmann::json* v = stack.back();
    stack.pop_back();
    if (v->is_string()) {
      const auto& text = v->get_ref<const std::string&>();
      if (text.size() > prefix.size() && text.compare(0, prefix.size(), prefix) == 0) {
        std::size_t index = 0;
        const char* first = text.data() + prefix.size();
        const char* last = text.data() + text.size();
        auto [end, ec] = std::from_chars(first, last, index);
        if (ec == std::errc() && end == last && index < strings.size()) *v = std::move(strings[index]);
      }
    } else if (v->is_structured()) {
      for (auto& child : *v) stack.push_back(&child);
    }
  }
}

}  // namespace

nlohmann::json parse_message(std::string_view text, std::size_t long_string) {
  const auto plain = [&] { return nlohmann::json::parse(text.begin(), text.end(), nullptr, false); };
  if (long_string == 0) long_string = 1;
  if (text.size() < long_string) return plain();
  const std::string mark = "\\u0000" + mark_body();

  std::string slim;
  std::vector<std::string> strings;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto quote = text.find('"', i);
    if (quote == std::string_view::npos) {
      slim.append(text.substr(i));
      break;
    }
    slim.append(text.substr(i, quote - i));
    // Find the closing quote, noting whether the string has escapes.
    std::size_t j = quote + 1;
    bool escaped = false;
    std::size_t end = std::string_view::npos;
    while (j < text.size()) {
      const auto stop = text.find('"', j);
      if (stop == std::string_view::npos) break;
      const auto slash = text.substr(j, stop - j).find('\\');
      if (slash != std::string_view::npos) {
        escaped = true;
        j = j + slash + 2;
        continue;
      }
      end = stop;
      break;
    }
    if (end == std::string_view::npos) return plain();  // unterminated: let the reader say so
    const auto body = text.substr(quote + 1, end - quote - 1);
    std::size_t after = end + 1;
    while (after < text.size() && (text[after] == ' ' || text[after] == '\t' || text[after] == '\n' ||
                                   text[after] == '\r')) {
      ++after;
    }
    const bool is_key = after < text.size() && text[after] == ':';
    bool take = !escaped && !is_key && body.size() >= long_string;
    if (take) {
      // A control character is invalid in JSON: the reader refuses the message.
      unsigned char lowest = 0xFF;
      for (unsigned char c : body) lowest = c < lowest ? c : lowest;
      take = lowest >= 0x20 && utf8::is_valid(body);
    }
    if (take) {
      slim += '"';
      slim.append(mark);
      slim += std::to_string(strings.size());
      slim += '"';
      strings.emplace_back(body);
    } else {
      slim.append(text.substr(quote, end - quote + 1));
    }
    i = end + 1;
  }
  auto value = nlohmann::json::parse(slim, nullptr, false);
  if (!value.is_discarded() && !strings.empty()) restore_long_strings(value, strings);
  return value;
}

void dispatch_message(CdpConnection& connection, nlohmann::json message) {
  if (auto id = answer_id(message)) {
    auto taken = connection.pending.take(*id);
    if (!taken) return;  // nobody waits for it
    auto& entry = *taken;
    auto err = message.find("error");
    if (err != message.end()) {
      const auto* m = text_at(*err, "/message");
      std::string text = m ? *m : "error";
      (void)entry.reply.send(
          Reply(boost::system::in_place_error, CdpError::command(std::move(entry.method), std::move(text))));
      return;
    }
    nlohmann::json result;
    if (auto r = message.find("result"); r != message.end()) result = std::move(*r);
    Reply outcome(boost::system::in_place_value, std::move(result));
    (void)entry.reply.send(std::move(outcome));  // a waiter that gave up drops it
    return;
  }

  // An event.
  const auto* method_text = text_at(message, "/method");
  if (!method_text) return;
  std::string method = *method_text;
  const auto* sid = text_at(message, "/sessionId");
  nlohmann::json params;
  if (!sid) {
    // Browser-level events are nobody's, but for the end of a routed
    // session: that goes to the session's own queue.
    if (method != "Target.detachedFromTarget") return;
    if (auto p = message.find("params"); p != message.end()) params = std::move(*p);
    sid = text_at(params, "/sessionId");
    if (!sid) return;
    std::string session_id = *sid;
    EventSender sender;
    {
      std::lock_guard lock(connection.sessions_mu);
      auto route = connection.sessions.find(session_id);
      if (route == connection.sessions.end()) return;
      sender = route->second;
    }
    sender.send(CdpEvent{std::move(method), std::move(params), std::move(session_id)});
    return;
  }
  std::string session_id = *sid;
  if (auto p = message.find("params"); p != message.end()) params = std::move(*p);

  EventSender sender;
  EventSender replaced;  // released outside the lock
  {
    std::lock_guard lock(connection.sessions_mu);
    auto route = connection.sessions.find(session_id);
    if (route == connection.sessions.end()) return;
    sender = route->second;
    if (const auto* child = text_at(params, "/sessionId")) {
      const std::string& child_id = *child;
      if (method == "Target.attachedToTarget") {
        auto& slot = connection.sessions[child_id];
        replaced = std::move(slot);
        slot = sender;
      } else if (method == "Target.detachedFromTarget") {
        auto gone = connection.sessions.find(child_id);
        if (gone != connection.sessions.end()) {
          replaced = std::move(gone->second);
          connection.sessions.erase(gone);
        }
      }
    }
  }
  sender.send(CdpEvent{std::move(method), std::move(params), std::move(session_id)});
}

void subscribe_session(CdpConnection& connection, std::string session_id, EventSender sender) {
  EventSender replaced;
  std::lock_guard lock(connection.sessions_mu);
  auto& slot = connection.sessions[std::move(session_id)];
  replaced = std::move(slot);
  slot = std::move(sender);
}

void unsubscribe_session(CdpConnection& connection, std::string_view session_id) {
  std::vector<EventSender> removed;
  std::lock_guard lock(connection.sessions_mu);
  auto it = connection.sessions.find(std::string(session_id));
  if (it == connection.sessions.end()) return;
  const EventSender queue = it->second;
  for (auto route = connection.sessions.begin(); route != connection.sessions.end();) {
    if (route->second.same_queue(queue)) {
      removed.push_back(std::move(route->second));
      route = connection.sessions.erase(route);
    } else {
      ++route;
    }
  }
}

ConnectionStats stats(const CdpConnection& connection) {
  auto& c = const_cast<CdpConnection&>(connection);
  ConnectionStats out;
  out.next_id = c.next_id.load();
  out.pending = c.pending.size();
  {
    std::lock_guard lock(c.sessions_mu);
    out.routes = c.sessions.size();
  }
  out.most_held = c.most_held.load(std::memory_order_relaxed);
  out.skimmed = c.skimmed.load(std::memory_order_relaxed);
  return out;
}

asio::awaitable<Result<nlohmann::json, CdpError>> send_command(CdpConnection& connection,
                                                         std::string_view method,
                                                         nlohmann::json params,
                                                         std::optional<std::string> session_id) {
  // Keeps the connection for the whole wait.
  [[maybe_unused]] auto self = connection.shared_from_this();
  if (is_closed(connection)) co_return CdpError::closed();
  const std::uint64_t id = connection.next_id.fetch_add(1, std::memory_order_relaxed);
  std::string frame = build_frame(id, method, params, session_id);

  auto [reply, answer] = async::oneshot<Reply>();
  // The connection may end between the closed test above and here: the
  // table then refuses the command, so it cannot wait forever.
  if (!connection.pending.add(id, {std::string(method), std::move(reply), session_id.value_or(std::string())})) {
    co_return CdpError::closed();
  }
  if (!connection.writer.send(std::move(frame))) {
    connection.pending.forget(id);
    co_return CdpError::closed();
  }
  auto outcome = co_await answer.recv();
  if (!outcome) co_return CdpError::closed();
  co_return std::move(*outcome);
}

asio::awaitable<std::vector<Result<nlohmann::json, CdpError>>> send_commands(
    CdpConnection& connection, std::vector<CdpCommand> commands, std::optional<std::string> session_id) {
  [[maybe_unused]] auto self = connection.shared_from_this();
  std::vector<Result<nlohmann::json, CdpError>> out;
  out.reserve(commands.size());
  // Every command is registered and queued before the first wait, in order,
  // so the browser receives them back to back.
  std::vector<std::optional<async::OneshotReceiver<Reply>>> answers;
  answers.reserve(commands.size());
  for (auto& command : commands) {
    if (is_closed(connection)) {
      answers.emplace_back();
      continue;
    }
    const std::uint64_t id = connection.next_id.fetch_add(1, std::memory_order_relaxed);
    std::string frame = build_frame(id, command.method, command.params, session_id);
    auto [reply, answer] = async::oneshot<Reply>();
    if (!connection.pending.add(id, {command.method, std::move(reply), session_id.value_or(std::string())})) {
      answers.emplace_back();
      continue;
    }
    if (!connection.writer.send(std::move(frame))) {
      connection.pending.forget(id);
      answers.emplace_back();
      continue;
    }
    answers.emplace_back(std::move(answer));
  }
  for (auto& answer : answers) {
    if (!answer) {
      out.emplace_back(CdpError::closed());
      continue;
    }
    auto outcome = co_await answer->recv();
    if (!outcome) {
      out.emplace_back(CdpError::closed());
    } else {
      out.push_back(std::move(*outcome));
    }
  }
  co_return out;
}

namespace {

// The plain io_context executor under a task's strand, so the pipes' strand
// is not a strand of a strand.
asio::any_io_executor base_executor(const asio::any_io_executor& ex) {
  if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) {
    return s->get_inner_executor();
  }
  if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return s->get_inner_executor();
  return ex;
}

// Bytes read from the browser and not handed on yet. Grows without filling
// the room it makes (a screenshot's answer is many megabytes), and gives the
// room of a large message back once it has been handed on.
class ReadBuffer {
 public:
  ReadBuffer() = default;
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;
  ~ReadBuffer() { std::free(data_); }

  const char* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }

  // Room for `n` more bytes after the data; false when memory runs out.
  bool make_room(std::size_t n) {
    if (capacity_ - size_ >= n) return true;
    std::size_t want = std::max(capacity_ * 2, size_ + n);
    return resize_to(want);
  }
  char* room() noexcept { return data_ + size_; }
  std::size_t room_size() const noexcept { return capacity_ - size_; }
  void commit(std::size_t n) noexcept { size_ += n; }

  // Drops the first `n` bytes.
  void consume(std::size_t n) noexcept {
    if (n == 0) return;
    std::memmove(data_, data_ + n, size_ - n);
    size_ -= n;
    if (capacity_ > kKeep && size_ < capacity_ / 4) (void)resize_to(std::max(kKeep, size_ * 2));
  }

 private:
  static constexpr std::size_t kKeep = 1024 * 1024;

  bool resize_to(std::size_t want) {
    void* grown = std::realloc(data_, want);
    if (grown == nullptr) return false;
    data_ = static_cast<char*>(grown);
    capacity_ = want;
    return true;
  }

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// A message read a piece at a time without being kept: what it keeps is
// the plain members (strings, numbers, true, false, null) of the top-level
// object and of the objects under it down to three levels (params,
// params.request), each in its JSON text as the browser wrote it; arrays,
// deeper objects, strings longer than the limit and members past the budget
// are passed over whole, so what is kept is always valid JSON. Inside
// strings it looks only for the next quote or backslash (memchr), so a long
// body passes quickly.
class MessageSkim {
 public:
  static constexpr std::size_t kKey = 256;
  static constexpr std::size_t kNodes = 1024;
  static constexpr std::size_t kScalar = 64;

  explicit MessageSkim(const CdpLimits& limits)
      : string_limit_(limits.long_string), budget_(std::max(limits.long_event / 2, limits.long_string + 64)) {}

  void feed(const char* p, std::size_t n) {
    fed_ += n;
    const char* quote = nullptr;  // the next quote at or after i, within this piece
    std::size_t i = 0;
    while (i < n) {
      if (in_string_ && !escape_) {
        // Up to the next quote or backslash in one go.
        if (quote == nullptr || quote < p + i) {
          quote = static_cast<const char*>(std::memchr(p + i, '"', n - i));
          if (quote == nullptr) quote = p + n;
        }
        const auto* slash = static_cast<const char*>(std::memchr(p + i, '\\', static_cast<std::size_t>(quote - (p + i))));
        const char* stop = slash ? slash : quote;
        string_bytes(p + i, static_cast<std::size_t>(stop - (p + i)));
        i = static_cast<std::size_t>(stop - p);
        if (i >= n) break;
      }
      step(p[i]);
      ++i;
    }
  }

  // The kept members as one JSON object ("" when the message was not an object).
  std::string text() const {
    if (nodes_.empty()) return {};
    std::string out;
    write(0, out);
    return out;
  }

  // The top-level "id" when it is a whole number: the message is an answer.
  std::optional<std::uint64_t> answer_id() const {
    if (nodes_.empty()) return std::nullopt;
    for (const std::size_t child : nodes_[0].children) {
      const Node& n = nodes_[child];
      if (n.object || n.key != "\"id\"") continue;
      std::uint64_t id = 0;
      const auto [end, ec] = std::from_chars(n.value.data(), n.value.data() + n.value.size(), id);
      if (ec == std::errc() && end == n.value.data() + n.value.size()) return id;
    }
    return std::nullopt;
  }

  // The top-level "method" as written (with its quotes), or "".
  std::string method() const {
    if (nodes_.empty()) return {};
    for (const std::size_t child : nodes_[0].children)
      if (!nodes_[child].object && nodes_[child].key == "\"method\"") return nodes_[child].value;
    return {};
  }

  std::size_t fed() const { return fed_; }

 private:
  struct Node {
    std::string key;    // its JSON text, quotes included ("" for the root)
    std::string value;  // a plain member's JSON text
    bool object = false;
    std::vector<std::size_t> children;
  };
  // An open object or array at depth 1 to 3; deeper ones are only counted.
  struct Open {
    bool object = false;
    std::optional<std::size_t> node;  // where its members go; none: not kept
    bool expect_key = false;
    std::string key;  // the member's key under way
    bool key_ok = false;
  };

  bool kept_member() const {
    if (deep_ > 0 || open_.empty()) return false;
    const Open& top = open_.back();
    return top.object && !top.expect_key && top.node && top.key_ok;
  }

  // Adds a member to the open object on top; its node, or none when the
  // budget is spent.
  std::optional<std::size_t> add_member(std::string value, bool object) {
    Open& top = open_.back();
    const std::size_t cost = top.key.size() + value.size() + 2;
    if (nodes_.size() >= kNodes || kept_ + cost > budget_) return std::nullopt;
    kept_ += cost;
    nodes_.push_back(Node{top.key, std::move(value), object, {}});
    nodes_[*top.node].children.push_back(nodes_.size() - 1);
    return nodes_.size() - 1;
  }

  void string_bytes(const char* p, std::size_t n) {
    if (!keep_string_ || n == 0) return;
    const std::size_t cap = string_is_key_ ? kKey : string_limit_;
    if (string_.size() + n > cap + 1) {  // the opening quote is in string_
      keep_string_ = false;
      string_too_long_ = true;
      std::string().swap(string_);
      return;
    }
    string_.append(p, n);
  }

  void end_scalar() {
    if (!in_scalar_) return;
    in_scalar_ = false;
    if (kept_member() && !scalar_too_long_) (void)add_member(std::move(scalar_), false);
    scalar_.clear();
    scalar_too_long_ = false;
  }

  void open(bool object) {
    end_scalar();
    if (done_) return;
    if (deep_ > 0 || open_.size() >= 3) {
      ++deep_;
      return;
    }
    Open next;
    next.object = object;
    next.expect_key = object;
    if (open_.empty()) {
      if (object) {
        nodes_.push_back(Node{});
        next.node = 0;
      }
    } else if (object && kept_member()) {
      next.node = add_member(std::string(), true);
    }
    open_.push_back(std::move(next));
  }

  void close() {
    end_scalar();
    if (deep_ > 0) {
      --deep_;
      return;
    }
    if (open_.empty()) return;
    open_.pop_back();
    if (open_.empty()) done_ = true;
  }

  void step(char c) {
    if (in_string_) {
      if (escape_) {
        escape_ = false;
        string_bytes(&c, 1);
        return;
      }
      if (c == '\\') {
        escape_ = true;
        string_bytes(&c, 1);
        return;
      }
      // c is the closing quote.
      string_bytes(&c, 1);
      in_string_ = false;
      end_string();
      return;
    }
    switch (c) {
      case ' ': case '\t': case '\n': case '\r': end_scalar(); return;
      case '{': open(true); return;
      case '[': open(false); return;
      case '}': case ']': close(); return;
      case ':':
        end_scalar();
        if (deep_ == 0 && !open_.empty() && open_.back().object) open_.back().expect_key = false;
        return;
      case ',':
        end_scalar();
        if (deep_ == 0 && !open_.empty() && open_.back().object) {
          open_.back().expect_key = true;
          open_.back().key.clear();
          open_.back().key_ok = false;
        }
        return;
      case '"': start_string(); return;
      default:
        if (done_) return;
        in_scalar_ = true;
        if (scalar_.size() < kScalar) {
          scalar_.push_back(c);
        } else {
          scalar_too_long_ = true;
        }
        return;
    }
  }

  void start_string() {
    end_scalar();
    in_string_ = true;
    string_too_long_ = false;
    string_.clear();
    string_is_key_ = deep_ == 0 && !open_.empty() && open_.back().object && open_.back().expect_key;
    keep_string_ = deep_ == 0 && !open_.empty() && open_.back().node &&
                   (string_is_key_ || kept_member());
    if (keep_string_) string_.push_back('"');
  }

  void end_string() {
    if (string_is_key_) {
      Open& top = open_.back();
      top.key_ok = keep_string_ && !string_too_long_;
      top.key = top.key_ok ? std::move(string_) : std::string();
    } else if (keep_string_ && !string_too_long_ && kept_member()) {
      (void)add_member(std::move(string_), false);
    }
    std::string().swap(string_);
    keep_string_ = false;
  }

  void write(std::size_t index, std::string& out) const {
    const Node& n = nodes_[index];
    out += '{';
    bool first = true;
    for (const std::size_t child : n.children) {
      if (!first) out += ',';
      first = false;
      const Node& c = nodes_[child];
      out += c.key;
      out += ':';
      if (c.object) {
        write(child, out);
      } else {
        out += c.value;
      }
    }
    out += '}';
  }

  std::vector<Node> nodes_;  // [0] the top-level object
  std::vector<Open> open_;
  std::size_t deep_ = 0;     // open containers below depth 3
  bool done_ = false;        // the top-level value has ended
  bool in_string_ = false;
  bool escape_ = false;
  bool string_is_key_ = false;
  bool keep_string_ = false;
  bool string_too_long_ = false;
  std::string string_;
  bool in_scalar_ = false;
  bool scalar_too_long_ = false;
  std::string scalar_;
  std::size_t string_limit_;
  std::size_t budget_;
  std::size_t kept_ = 0;
  std::size_t fed_ = 0;
};

// One message as the browser wrote it, without its NUL: read as UTF-8 with
// invalid sequences replaced, parsed, and handed to the dispatcher.
void take_message(CdpConnection& connection, std::string_view raw) {
  nlohmann::json message;
  std::optional<std::uint64_t> unreadable_id;
  try {
    std::string lossy_text;
    std::string_view text = raw;
    if (!utf8::is_valid(raw)) {
      lossy_text = utf8::lossy(raw);
      text = lossy_text;
    }
    message = parse_message(text);
    if (message.is_discarded()) {
      // Page text may hold a lone surrogate, which the browser escapes as
      // "\udc00": read those as U+FFFD.
      if (auto mended = json_mend::mend(text)) message = parse_message(*mended);
    }
    if (message.is_discarded()) unreadable_id = json_mend::leading_id(text);
  } catch (const std::exception&) {
    message = nlohmann::json(nlohmann::json::value_t::discarded);
  }
  if (message.is_discarded()) {
    // An answer that cannot be read still ends its command at once, rather
    // than leaving it to wait for its limit.
    if (unreadable_id) {
      dispatch_message(connection, nlohmann::json{{"id", *unreadable_id},
                                                  {"error", {{"message", std::string(kUnreadableAnswer)}}}});
    }
    return;
  }
  dispatch_message(connection, std::move(message));
}

asio::awaitable<void> writer_task(std::shared_ptr<CdpPipes> pipes,
                                  std::shared_ptr<async::Receiver<std::string>> queue,
                                  std::weak_ptr<CdpConnection> weak) {
  for (;;) {
    std::optional<std::string> frame;
    try {
      frame = co_await queue->recv();
    } catch (const std::exception&) {
      break;
    }
    // The end of the queue, or the reader's stop mark (an empty frame).
    if (!frame || frame->empty()) break;
    auto [ec, n] = co_await asio::async_write(pipes->commands, asio::buffer(*frame), kTuple);
    (void)n;
    if (ec) {
      // A connection that cannot send is of no use: end it now, so waiting
      // commands fail instead of waiting for answers that cannot come.
      queue->close();
      if (auto connection = weak.lock()) connection->end();
      pipes->close_now();
      break;
    }
  }
  queue->close();
}

// The end of a long message read by a skim: an event is routed with what
// was kept; an answer (its id came late) fails its command.
void take_skimmed(CdpConnection& connection, const MessageSkim& skim) {
  connection.skimmed.fetch_add(1, std::memory_order_relaxed);
  if (const auto id = skim.answer_id()) {
    // An answer whose id came after its long members: not kept whole.
    dispatch_message(connection, nlohmann::json{{"id", *id}, {"error", {{"message", std::string(kUnreadableAnswer)}}}});
    return;
  }
  if (log::enabled(log::Level::debug, "cdp")) {
    const auto method = nlohmann::json::parse(skim.method(), nullptr, false);
    log::debug("cdp", "a long message from the browser was read without its long parts",
               {{"method", method.is_string() ? method.get_ref<const std::string&>() : std::string()},
                {"bytes", skim.fed()}});
  }
  take_message(connection, skim.text());
}

// "the answer is longer than 256 MiB".
std::string too_long_answer(const CdpLimits& limits) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  if (limits.max_answer % kMiB == 0) return fmt::format("the answer is longer than {} MiB", limits.max_answer / kMiB);
  return fmt::format("the answer is longer than {} bytes", limits.max_answer);
}

void note_held(CdpConnection& connection, std::size_t held) {
  std::size_t most = connection.most_held.load(std::memory_order_relaxed);
  while (held > most && !connection.most_held.compare_exchange_weak(most, held, std::memory_order_relaxed)) {
  }
}

asio::awaitable<void> reader_task(std::shared_ptr<CdpPipes> pipes, std::shared_ptr<CdpConnection> connection,
                                  CdpLimits limits) {
  ReadBuffer buffer;
  std::size_t scanned = 0;  // the buffer's first `scanned` bytes hold no NUL
  // How the message under way is read once it is longer than
  // limits.long_event: kept whole (an answer), skimmed (an event), or passed
  // over to its end (an answer longer than limits.max_answer).
  enum class Long : std::uint8_t { no, answer, event, skip } long_mode = Long::no;
  std::optional<MessageSkim> skim;
  std::optional<std::uint64_t> skipped_id;
  for (;;) {
    if (long_mode == Long::event || long_mode == Long::skip) {
      // The buffer holds only what was read since: the rest of the long
      // message up to its NUL, and then whatever follows it.
      const void* nul = buffer.size() > 0 ? std::memchr(buffer.data(), '\0', buffer.size()) : nullptr;
      const std::size_t end =
          nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - buffer.data()) : buffer.size();
      if (long_mode == Long::event) skim->feed(buffer.data(), end);
      if (nul == nullptr) {
        buffer.consume(end);
      } else {
        if (long_mode == Long::event) {
          take_skimmed(*connection, *skim);
        } else {
          connection->skimmed.fetch_add(1, std::memory_order_relaxed);
          if (skipped_id) {
            dispatch_message(*connection, nlohmann::json{{"id", *skipped_id},
                                                         {"error", {{"message", too_long_answer(limits)}}}});
          }
        }
        buffer.consume(end + 1);
        skim.reset();
        skipped_id.reset();
        long_mode = Long::no;
        scanned = 0;
      }
    }
    if (long_mode == Long::no || long_mode == Long::answer) {
      // Hand on every whole message the buffer holds, in order.
      std::size_t start = 0;
      // An empty buffer has no storage yet: memchr is never given its null pointer.
      while (scanned < buffer.size()) {
        const void* nul = std::memchr(buffer.data() + scanned, '\0', buffer.size() - scanned);
        if (nul == nullptr) break;
        const auto end = static_cast<std::size_t>(static_cast<const char*>(nul) - buffer.data());
        take_message(*connection, std::string_view(buffer.data() + start, end - start));
        start = end + 1;
        scanned = start;
        long_mode = Long::no;
      }
      buffer.consume(start);
      scanned = buffer.size();
      // The buffer now holds the start of one message. Once it is long, its
      // first members say what it is.
      if (long_mode == Long::no && buffer.size() > limits.long_event) {
        MessageSkim probe(limits);
        probe.feed(buffer.data(), buffer.size());
        if (probe.answer_id() && probe.method().empty()) {
          long_mode = Long::answer;
        } else {
          long_mode = Long::event;
          skim.emplace(std::move(probe));
          buffer.consume(buffer.size());
          scanned = 0;
        }
      }
      if (long_mode == Long::answer && buffer.size() > limits.max_answer) {
        MessageSkim probe(limits);
        probe.feed(buffer.data(), std::min(buffer.size(), limits.long_event + 1));
        skipped_id = probe.answer_id();
        long_mode = Long::skip;
        buffer.consume(buffer.size());
        scanned = 0;
      }
    }
    if (!buffer.make_room(kReadChunk)) break;
    // Never more than one byte past the limit of the message under way.
    const std::size_t limit = long_mode == Long::answer ? limits.max_answer
                              : long_mode == Long::no   ? limits.long_event
                                                        : kReadChunk;
    const std::size_t room = std::min(buffer.room_size(), limit + 1 - std::min(limit, buffer.size()));
    auto [ec, n] = co_await pipes->answers.async_read_some(asio::buffer(buffer.room(), room), kTuple);
    // The end of the browser's output (a message without its NUL is dropped),
    // a read error, or our own close.
    if (ec) break;
    buffer.commit(n);
    note_held(*connection, buffer.size());
  }
  connection->end();
  pipes->close_now();
  // Wake the writer so it lets go of the pipes even while pages hold the connection.
  (void)connection->writer.send(std::string());
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<CdpConnection>, CdpError>> connect(platform::Pipe commands,
                                                                  platform::Pipe answers, CdpLimits limits) {
  // A browser gone while a command is written must end the connection, not
  // the agent.
  platform::ignore_sigpipe();
  auto ex = base_executor(co_await asio::this_coro::executor);
  auto strand = asio::make_strand(ex);
  auto pipes = std::make_shared<CdpPipes>(strand);
  for (auto [end, pipe] : {std::pair{&pipes->commands, &commands}, std::pair{&pipes->answers, &answers}}) {
    if (!pipe->is_open()) co_return CdpError::socket(platform::os_error_text(EBADF));
    boost::system::error_code ec;
    end->assign(pipe->native_handle(), ec);
    if (ec) co_return CdpError::socket(platform::os_error_text(ec.value()));
    (void)pipe->release();
  }

  auto [tx, rx] = async::channel<std::string>();
  auto connection = std::make_shared<CdpConnection>();
  connection->writer_queue = std::make_shared<async::Receiver<std::string>>(std::move(rx));
  connection->writer = std::move(tx);
  connection->pipes = pipes;

  asio::co_spawn(strand, writer_task(pipes, connection->writer_queue, connection), asio::detached);
  // Limits below a read's size would leave no room to read into.
  limits.long_event = std::max(limits.long_event, std::size_t{1});
  limits.max_answer = std::max(limits.max_answer, limits.long_event);
  limits.long_string = std::max(limits.long_string, std::size_t{1});
  asio::co_spawn(strand, reader_task(pipes, connection, limits), asio::detached);
  co_return connection;
}

void shutdown(CdpConnection& connection) {
  if (auto pipes = connection.pipes.lock()) {
    asio::post(pipes->strand, [pipes] { pipes->close_now(); });
  } else {
    connection.end();
  }
}

}  // namespace cdp
}  // namespace qn::browser
