// The DevTools connection against a stand-in for Chromium's end of the
// pipes: envelopes and ids, answer matching, event routing with child
// sessions, the framing of messages (split, joined, unfinished, too long,
// not UTF-8), and the ends of a connection (closed output, dropped pipes,
// failed write, the registration race).
#include <gtest/gtest.h>

#include <atomic>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/browser_test_support.hpp"
#include "core/async/task.hpp"
#include "core/async/timeout.hpp"
#include "browser/cdp.hpp"
#include "browser/pending.hpp"
#include "core/async/oneshot.hpp"
#include "support/devtools_peer.hpp"

namespace qn {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::run_on_runtime;
using testing::DevToolsPeer;

using Peer = std::shared_ptr<DevToolsPeer>;
using Body = std::function<asio::awaitable<void>(std::shared_ptr<browser::CdpConnection>, Peer)>;

// Connects to `peer` and runs `body` with the connection and the peer.
void with_connection(Peer peer, const Body& body) {
  run_on_runtime([&]() -> asio::awaitable<void> {
    auto connected = co_await browser::cdp::connect(peer->take_commands(), peer->take_answers());
    EXPECT_TRUE(connected.has_value()) << (connected ? "" : connected.error().text());
    if (!connected) co_return;
    co_await body(*connected, peer);
  });
}

// The same with a fresh peer.
void with_connection(const Body& body) { with_connection(std::make_shared<DevToolsPeer>(), body); }

// Waits for the next event, at most a few seconds.
asio::awaitable<std::optional<browser::CdpEvent>> next_event(browser::cdp::EventReceiver& rx) {
  auto got = co_await async::with_timeout(5s, rx.recv());
  if (!got) co_return std::nullopt;
  co_return std::move(*got);
}

// Waits until the receiver has seen the end of its queue.
asio::awaitable<bool> queue_ends(browser::cdp::EventReceiver& rx) {
  for (;;) {
    auto got = co_await async::with_timeout(5s, rx.recv());
    if (!got) co_return false;      // timed out
    if (!*got) co_return true;      // the end
  }
}

bool closed_error(const Result<json, browser::CdpError>& outcome) {
  return outcome.has_error() && outcome.error() == browser::CdpError::closed();
}

std::string event(const std::string& method, const std::string& session, json params = nullptr) {
  json e = {{"method", method}, {"sessionId", session}};
  if (!params.is_null()) e["params"] = std::move(params);
  return e.dump();
}

TEST(CdpError, DisplayTexts) {
  EXPECT_EQ(browser::CdpError::command("Page.navigate", "Cannot navigate").text(), "Page.navigate: Cannot navigate");
  EXPECT_EQ(browser::CdpError::closed().text(), "browser connection closed");
  EXPECT_EQ(browser::CdpError::socket("Connection refused").text(), "browser connection: Connection refused");
  EXPECT_EQ(browser::cdp::fmt_cdp_error(browser::CdpError::closed()), "browser connection closed");
}

TEST(CdpMessages, ParseGivesWhatTheJsonReaderGives) {
  const std::string big(100 * 1024, 'Q');
  std::string with_escape = big;
  with_escape.insert(500, "\\n\\u00e9\\\"");
  std::string with_control = big;
  with_control[700] = '\x01';
  const std::vector<std::string> cases = {
      R"({"id":1,"result":{}})",
      R"({"id":1,"result":{}} trailing)",
      "not json",
      R"({"id":1,"result":{"data":")" + big + R"("}})",
      R"({"id":1,"result":{"data":")" + big + R"(","more":[")" + big + "x" + R"(", 1, "short"]}})",
      R"({"id":1,"result":{"data":")" + with_escape + R"("}})",
      R"({"id":1,"result":{"data":")" + with_control + R"("}})",
      R"({"id":1,"result":{")" + big + R"(" : "key is long"}})",
      R"({"id":1,"result":{"data":")" + big + R"("}} trailing)",
      R"({"id":1,"result":{"data":")" + big,                      // unterminated
      R"({"method":"x","params":{"s":"\u0000qn-long-0"},"pad":")" + big + R"("})",
      "[\"" + big + "\", \"" + big + "y\"]",
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto expected = json::parse(cases[i], nullptr, false);
    const auto got = browser::cdp::parse_message(cases[i]);
    EXPECT_EQ(got.is_discarded(), expected.is_discarded()) << i;
    if (!expected.is_discarded()) {
      EXPECT_TRUE(got == expected) << i;
    }
  }
}

TEST(CdpConnect, PipesThatAreNotThereAreAConnectionError) {
  run_on_runtime([&]() -> asio::awaitable<void> {
    auto missing = co_await browser::cdp::connect(platform::Pipe(), platform::Pipe());
    EXPECT_TRUE(missing.has_error());
    if (missing) co_return;
    EXPECT_EQ(missing.error().kind, browser::CdpError::Kind::socket);
    EXPECT_EQ(missing.error().text(), "browser connection: Bad file descriptor (os error 9)");
  });
}

TEST(CdpCommands, EnvelopeIdsAndAnswersMatchedById) {
  with_connection([](std::shared_ptr<browser::CdpConnection> conn, Peer peer) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto first = async::spawn(ex, browser::cdp::send_command(*conn, "Browser.getVersion", {}));
    auto f1 = peer->read();
    auto second = async::spawn(ex, browser::cdp::send_command(*conn, "Page.enable", json{{"a", 1}}, "S1"));
    auto f2 = peer->read();
    EXPECT_EQ(f1, R"({"id":1,"method":"Browser.getVersion","params":{}})");
    EXPECT_EQ(f2, R"({"id":2,"method":"Page.enable","params":{"a":1},"sessionId":"S1"})");
    // Answered in the other order: each command gets its own answer.
    peer->send_text(R"({"id":2,"result":{"which":2}})");
    peer->send_text(R"({"id":1,"result":{"which":1}})");
    auto r1 = co_await first.join();
    auto r2 = co_await second.join();
    EXPECT_TRUE(r1 && r2);
    if (!r1 || !r2) co_return;
    EXPECT_EQ((*r1)["which"], 1);
    EXPECT_EQ((*r2)["which"], 2);
    EXPECT_EQ(browser::cdp::stats(*conn).pending, 0u);
    EXPECT_EQ(browser::cdp::stats(*conn).next_id, 3u);
    peer->close();
  });
}

// A batch is on the wire, in order, before any answer comes; each command
// gets its own answer whatever order they come in; on a closed connection
// every command of a batch fails as closed.
TEST(CdpCommands, BatchSendsEverythingBeforeWaitingAndKeepsTheOrder) {
  with_connection([](std::shared_ptr<browser::CdpConnection> conn, Peer peer) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<browser::CdpCommand> batch;
    batch.push_back({"Input.dispatchMouseEvent", json{{"type", "mouseMoved"}}});
    batch.push_back({"Input.dispatchMouseEvent", json{{"type", "mousePressed"}}});
    batch.push_back({"Input.dispatchMouseEvent", json{{"type", "mouseReleased"}}});
    auto task = async::spawn(ex, browser::cdp::send_commands(*conn, std::move(batch), "S1"));
    // All three arrive while none is answered.
    std::vector<std::string> frames;
    for (int i = 0; i < 3; ++i) frames.push_back(peer->read().value_or(""));
    EXPECT_EQ(frames[0], R"({"id":1,"method":"Input.dispatchMouseEvent","params":{"type":"mouseMoved"},"sessionId":"S1"})");
    EXPECT_EQ(frames[1], R"({"id":2,"method":"Input.dispatchMouseEvent","params":{"type":"mousePressed"},"sessionId":"S1"})");
    EXPECT_EQ(frames[2], R"({"id":3,"method":"Input.dispatchMouseEvent","params":{"type":"mouseReleased"},"sessionId":"S1"})");
    peer->send_text(R"({"id":3,"result":{"which":3}})");
    peer->send_text(R"({"id":2,"error":{"code":-32000,"message":"no"}})");
    peer->send_text(R"({"id":1,"result":{"which":1}})");
    auto results = co_await task.join();
    EXPECT_EQ(results.size(), 3u);
    if (results.size() == 3) {
      EXPECT_TRUE(results[0] && (*results[0])["which"] == 1);
      EXPECT_TRUE(results[1].has_error() && results[1].error().text() == "Input.dispatchMouseEvent: no");
      EXPECT_TRUE(results[2] && (*results[2])["which"] == 3);
    }
    EXPECT_EQ(browser::cdp::stats(*conn).pending, 0u);

    // The browser's output ends: once the connection's end has dropped
    // every route, the connection is closed.
    auto [end_tx, end_rx] = browser::cdp::make_event_queue();
    browser::cdp::subscribe_session(*conn, "S-end", std::move(end_tx));
    peer->close();
    EXPECT_TRUE(co_await queue_ends(end_rx));
    EXPECT_TRUE(browser::cdp::is_closed(*conn));
    std::vector<browser::CdpCommand> late;
    late.push_back({"Page.enable", json::object()});
    late.push_back({"DOM.enable", json::object()});
    auto refused = co_await browser::cdp::send_commands(*conn, std::move(late));
    EXPECT_EQ(refused.size(), 2u);
    for (const auto& r : refused) EXPECT_TRUE(closed_error(r));
  });
}

TEST(CdpCommands, AnswerOutcomes) {
  struct Case {
    std::string answer_tail;  // after {"id":N
    std::optional<json> result;
    std::string error;        // display text when an error is expected
  };
  const std::vector<Case> cases = {
      {R"(,"result":{"x":1}})", json{{"x", 1}}, ""},
      {R"(})", json(nullptr), ""},
      {R"(,"result":{"x":1},"error":{"code":-32000,"message":"No node"}})", std::nullopt, "DOM.focus: No node"},
      {R"(,"error":null})", std::nullopt, "DOM.focus: error"},
      {R"(,"error":{"code":1}})", std::nullopt, "DOM.focus: error"},
      {R"(,"error":{"message":7}})", std::nullopt, "DOM.focus: error"},
      {R"(,"error":"text"})", std::nullopt, "DOM.focus: error"},
      // Page text with a lone surrogate, which the browser escapes as such:
      // read with U+FFFD in its place; pairs and escaped backslashes stay.
      {R"(,"result":{"title":"t\udc00"}})", json{{"title", "t\xEF\xBF\xBD"}}, ""},
      {R"(,"result":{"t":"\ud800x\ud83d\ude00\\udc00\\\udfff"}})",
       json{{"t", "\xEF\xBF\xBDx\xF0\x9F\x98\x80\\udc00\\\xEF\xBF\xBD"}}, ""},
      // An answer that cannot be read at all still ends its command at once.
      {R"(,"result":{"x":NaN}})", std::nullopt, "DOM.focus: the answer could not be read"},
      {R"( , "result":[1,2)", std::nullopt, "DOM.focus: the answer could not be read"},
  };
  with_connection([&](std::shared_ptr<browser::CdpConnection> conn, Peer peer) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (const auto& c : cases) {
      auto task = async::spawn(ex, browser::cdp::send_command(*conn, "DOM.focus", {}));
      auto frame = json::parse(peer->read().value_or("{}"));
      const auto id = frame["id"].get<std::uint64_t>();
      // An answer for an id nobody waits for changes nothing.
      peer->send_text(fmt::format(R"({{"id":{},"result":{{"stray":true}}}})", id + 1000));
      peer->send_text(fmt::format(R"({{"id":{}{})", id, c.answer_tail));
      // A second answer with the same id is dropped.
      peer->send_text(fmt::format(R"({{"id":{},"result":{{"again":true}}}})", id));
      auto outcome = co_await task.join();
      if (c.result) {
        EXPECT_TRUE(outcome.has_value()) << c.answer_tail;
        if (outcome) {
          EXPECT_EQ(*outcome, *c.result) << c.answer_tail;
        }
      } else {
        EXPECT_TRUE(outcome.has_error()) << c.answer_tail;
        if (!outcome) {
          EXPECT_EQ(outcome.error().kind, browser::CdpError::Kind::command);
          EXPECT_EQ(outcome.error().text(), c.error);
        }
      }
    }
    EXPECT_EQ(browser::cdp::stats(*conn).pending, 0u);
    EXPECT_FALSE(browser::cdp::is_closed(*conn));
    peer->close();
  });
}

TEST(CdpEvents, RoutingBySessionWithChildSessions) {
  with_connection([](std::shared_ptr<browser::CdpConnection> conn, Peer peer) -> asio::awaitable<void> {
    auto [tx, rx] = browser::cdp::make_event_queue();
    auto [other_tx, other_rx] = browser::cdp::make_event_queue();
    browser::cdp::subscribe_session(*conn, "S", tx);
    browser::cdp::subscribe_session(*conn, "X", other_tx);
    tx.reset();
    other_tx.reset();

    peer->send_text(event("Page.loadEventFired", "S", {{"timestamp", 1.5}}));
    peer->send_text(event("Page.frameNavigated", "S"));                             // no params
    peer->send_text(R"({"method":12,"sessionId":"S"})");                             // method not a text
    peer->send_text(R"({"method":"Target.targetCreated","params":{}})");            // no session
    peer->send_text(event("Page.loadEventFired", "unknown"));                       // nobody's
    peer->send_text(R"({"id":-1,"method":"Odd.negative","sessionId":"S"})");        // id -1: an event
    peer->send_text(R"({"id":7.5,"method":"Odd.fraction","sessionId":"S"})");       // id 7.5: an event
    peer->send_text(R"({"id":"7","method":"Odd.text","sessionId":"S"})");           // id text: an event
    peer->send_text(R"({"id":1e2,"method":"Odd.exponent","sessionId":"S"})");       // exponent: an event
    peer->send_text(R"({"id":5,"method":"Odd.answer","sessionId":"S"})");           // an answer, dropped
    peer->send_text("not json");
    peer->send_text(R"({"method":"Page.x","sessionId":"S"} trailing)");
    peer->send_text(event("Target.attachedToTarget", "S", {{"sessionId", "C"}}));
    peer->send_text(event("Target.attachedToTarget", "unrouted", {{"sessionId", "Z"}}));
    peer->send_text(event("Runtime.consoleAPICalled", "C", {{"n", 1}}));
    peer->send_text(event("Target.attachedToTarget", "C", {{"sessionId", "D"}}));  // grandchild
    peer->send_text(event("Network.requestWillBeSent", "D"));
    peer->send_text(event("Runtime.executionContextCreated", "X"));
    peer->send_text(R"({"method":"Lossy.event","sessionId":"S","params":{"t":"a)" "\xff" R"(b"}})");
    peer->send_text(event("Page.marker", "Z"));                                    // Z was never routed
    peer->send_text(event("Target.detachedFromTarget", "S", {{"sessionId", "C"}}));
    peer->send_text(event("Runtime.afterDetach", "C"));                            // C is gone
    // The browser-level end of a routed session goes to that session's queue;
    // other browser-level events and the end of unrouted sessions go nowhere.
    peer->send_text(R"({"method":"Target.detachedFromTarget","params":{"sessionId":"unrouted"}})");
    peer->send_text(R"({"method":"Target.targetDestroyed","params":{"sessionId":"S"}})");
    peer->send_text(R"({"method":"Target.detachedFromTarget","params":{"sessionId":"S","targetId":"T"}})");
    peer->send_text(event("Page.last", "S"));

    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Page.loadEventFired", "S"}, {"Page.frameNavigated", "S"}, {"Odd.negative", "S"},
        {"Odd.fraction", "S"}, {"Odd.text", "S"}, {"Odd.exponent", "S"},
        {"Target.attachedToTarget", "S"}, {"Runtime.consoleAPICalled", "C"},
        {"Target.attachedToTarget", "C"}, {"Network.requestWillBeSent", "D"},
        {"Lossy.event", "S"}, {"Target.detachedFromTarget", "S"}, {"Target.detachedFromTarget", "S"},
        {"Page.last", "S"}};
    std::vector<browser::CdpEvent> got;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      auto e = co_await next_event(rx);
      EXPECT_TRUE(e.has_value()) << i;
      if (!e) co_return;
      got.push_back(std::move(*e));
    }
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(got[i].method, expected[i].first) << i;
      EXPECT_EQ(got[i].session_id, expected[i].second) << i;
    }
    EXPECT_EQ(got[0].params, json({{"timestamp", 1.5}}));
    EXPECT_TRUE(got[1].params.is_null());
    EXPECT_EQ(got[10].params["t"], "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(got[12].params, json({{"sessionId", "S"}, {"targetId", "T"}}));
    EXPECT_EQ(rx.try_recv(), std::nullopt);  // nothing else arrived

    auto other = co_await next_event(other_rx);
    EXPECT_TRUE(other && other->method == "Runtime.executionContextCreated");

    // S, D (attached under C) and nothing else of this page remain; X is another page.
    EXPECT_EQ(browser::cdp::stats(*conn).routes, 3u);
    browser::cdp::unsubscribe_session(*conn, "unknown");
    EXPECT_EQ(browser::cdp::stats(*conn).routes, 3u);
    browser::cdp::unsubscribe_session(*conn, "S");
    EXPECT_EQ(browser::cdp::stats(*conn).routes, 1u);
    EXPECT_TRUE(co_await queue_ends(rx));
    EXPECT_FALSE(other_rx.is_finished());
    peer->close();
    EXPECT_TRUE(co_await queue_ends(other_rx));  // the end of the connection ends every queue
  });
}

TEST(CdpEvents, SubscribingTwiceReplacesTheRoute) {
  with_connection([](std::shared_ptr<browser::CdpConnection> conn, Peer peer) -> asio::awaitable<void> {
    auto [first_tx, first_rx] = browser::cdp::make_event_queue();
    auto [second_tx, second_rx] = browser::cdp::make_event_queue();
    browser::cdp::subscribe_session(*conn, "S", std::move(first_tx));
    browser::cdp::subscribe_session(*conn, "S", std::move(second_tx));
    EXPECT_TRUE(co_await queue_ends(first_rx));  // its only sender went with the route
    peer->send_text(event("Page.x", "S"));
    auto e = co_await next_event(second_rx);
    EXPECT_TRUE(e && e->method == "Page.x");
    peer->close();
  });
}

// Messages are what comes before each NUL, however the bytes arrive: split
// over many writes, several in one, empty ones between (not JSON: dropped).
// Bytes that are not UTF-8 become U+FFFD. A last message without its NUL
// when the output ends is unfinished and dropped.
TEST(CdpMessages, FramingOnThePipe) {
  with_connection([](std::shared_ptr<browser::CdpConnection> conn, Peer peer) -> asio::awaitable<void> {
    auto [tx, rx] = browser::cdp::make_event_queue();
    browser::cdp::subscribe_session(*conn, "S", std::move(tx));
    const std::string one = event("Page.one", "S", {{"n", 1}});
    // One message in single bytes.
    for (char c : one) peer->send_raw(std::string(1, c));
    peer->send_raw(std::string(1, '\0'));
    // Three in one write, with empty messages around the second.
    peer->send_raw(event("Page.two", "S") + std::string("\0\0", 2) + event("Page.three", "S") + '\0' + '\0' +
                   R"({"method":"Page.four","sessionId":"S","params":{"t":"x)" "\xC3" R"("}})" + '\0');
    // Split in the middle of a two-byte character and of the NUL's message.
    const std::string five = event("Page.five", "S", {{"t", "\xC3\xA9"}});
    const auto cut = five.find("\xC3");
    peer->send_raw(five.substr(0, cut + 1));
    peer->send_raw(five.substr(cut + 1) + '\0' + event("Page.six", "S").substr(0, 10));
    peer->send_raw(event("Page.six", "S").substr(10) + '\0');
    const std::vector<std::pair<std::string, json>> expected = {
        {"Page.one", {{"n", 1}}},   {"Page.two", nullptr},         {"Page.three", nullptr},
        {"Page.four", {{"t", "x\xEF\xBF\xBD"}}}, {"Page.five", {{"t", "\xC3\xA9"}}}, {"Page.six", nullptr}};
    for (const auto& [method, params] : expected) {
      auto e = co_await next_event(rx);
      EXPECT_TRUE(e.has_value()) << method;
      if (!e) co_return;
      EXPECT_EQ(e->method, method);
      EXPECT_EQ(e->params, params) << method;
    }
    // An answer without its NUL, then the end of the output: the command
    // gets no answer from it, only the end of the connection.
    auto ex = co_await asio::this_coro::executor;
    auto waiting = async::spawn(ex, browser::cdp::send_command(*conn, "Browser.getVersion", {}));
    auto sent = peer->read();
    EXPECT_TRUE(sent.has_value());
    peer->send_raw(event("Page.seven", "S") + '\0' + R"({"id":1,"result":{"product":"x"}})");
    peer->close();
    auto seven = co_await next_event(rx);
    EXPECT_TRUE(seven && seven->method == "Page.seven");
    auto outcome = co_await async::with_timeout(5s, waiting.join());
    EXPECT_TRUE(outcome.has_value());
    if (outcome) {
      EXPECT_TRUE(closed_error(*outcome));
    }
    EXPECT_TRUE(co_await queue_ends(rx));
  });
}

// How the far side ends the connection.
enum class Ending { closed_output, dropped_pipes };

TEST(CdpClose, EndOfConnectionFailsWaitersEmptiesRoutesAndRefusesNewCommands) {
  for (auto ending : {Ending::closed_output, Ending::dropped_pipes}) {
    with_connection([&](std::shared_ptr<browser::CdpConnection> conn, Peer peer) -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto [tx, rx] = browser::cdp::make_event_queue();
      browser::cdp::subscribe_session(*conn, "S", std::move(tx));
      std::vector<async::Task<Result<json, browser::CdpError>>> waiting;
      for (int i = 0; i < 5; ++i) waiting.push_back(async::spawn(ex, browser::cdp::send_command(*conn, "Slow.method", {})));
      for (int i = 0; i < 5; ++i) EXPECT_TRUE(peer->read().has_value());
      if (ending == Ending::closed_output) {
        peer->close();
      } else {
        peer->drop();
      }
      for (auto& task : waiting) {
        auto outcome = co_await async::with_timeout(5s, task.join());
        EXPECT_TRUE(outcome.has_value());
        if (outcome) {
          EXPECT_TRUE(closed_error(*outcome));
        }
      }
      EXPECT_TRUE(browser::cdp::is_closed(*conn));
      EXPECT_TRUE(co_await queue_ends(rx));
      EXPECT_EQ(browser::cdp::stats(*conn).routes, 0u);
      EXPECT_EQ(browser::cdp::stats(*conn).pending, 0u);
      // Later commands fail at once and use no id.
      const auto next = browser::cdp::stats(*conn).next_id;
      auto late = co_await browser::cdp::send_command(*conn, "Browser.getVersion", {});
      EXPECT_TRUE(closed_error(late));
      EXPECT_EQ(browser::cdp::stats(*conn).next_id, next);
    });
  }
}

// The connection's end closes its table of waiting commands: what waits is
// handed back (the connection fails it), and a command registered after that
// final drain is refused rather than left waiting for an answer that cannot
// come; an answer is taken once, and a command never sent is forgotten.
TEST(CdpClose, CommandRegisteredAfterTheFinalDrainStillEnds) {
  using Reply = Result<json, browser::CdpError>;
  browser::PendingCommands<Reply> table;
  const auto add = [&](std::uint64_t id, std::string method) {
    auto [reply, answer] = async::oneshot<Reply>();
    return table.add(id, {std::move(method), std::move(reply), std::string()});
  };
  EXPECT_TRUE(add(1, "Page.enable"));
  EXPECT_TRUE(add(2, "DOM.enable"));
  EXPECT_TRUE(add(3, "Runtime.enable"));
  EXPECT_EQ(table.size(), 3u);
  auto answered = table.take(2);
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(answered->method, "DOM.enable");
  EXPECT_FALSE(table.take(2).has_value()) << "an answer is taken once";
  table.forget(3);
  table.forget(3);
  EXPECT_EQ(table.size(), 1u);
  EXPECT_FALSE(table.closed());

  auto drained = table.close();
  ASSERT_EQ(drained.size(), 1u);
  EXPECT_EQ(drained[0].method, "Page.enable");
  EXPECT_TRUE(table.closed());
  EXPECT_EQ(table.size(), 0u);
  // Registered after the final drain: refused, nothing kept.
  EXPECT_FALSE(add(4, "Page.navigate"));
  EXPECT_EQ(table.size(), 0u);
  EXPECT_FALSE(table.take(4).has_value());
  EXPECT_TRUE(table.close().empty());
}

TEST(CdpClose, FailedWriteEndsTheConnection) {
  with_connection([](std::shared_ptr<browser::CdpConnection> conn, Peer peer) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = browser::cdp::make_event_queue();
    browser::cdp::subscribe_session(*conn, "S", std::move(tx));
    auto waiting = async::spawn(ex, browser::cdp::send_command(*conn, "Unanswered.method", {}));
    EXPECT_TRUE(peer->read().has_value());
    // The browser stops reading its commands pipe: the reading side still
    // works, but the next write fails, and the whole connection ends
    // instead of looking alive.
    EXPECT_TRUE(peer->stop_reading());
    auto failed = co_await async::with_timeout(5s, browser::cdp::send_command(*conn, "Page.enable", {}));
    EXPECT_TRUE(failed.has_value());
    if (failed) {
      EXPECT_TRUE(closed_error(*failed));
    }
    auto earlier = co_await async::with_timeout(5s, waiting.join());
    EXPECT_TRUE(earlier.has_value());
    if (earlier) {
      EXPECT_TRUE(closed_error(*earlier));
    }
    EXPECT_TRUE(browser::cdp::is_closed(*conn));
    EXPECT_TRUE(co_await queue_ends(rx));
  });
}

TEST(CdpClose, ManyCommandsRacingTheEndAllFinish) {
  for (int round = 0; round < 20; ++round) {
    auto answering = std::make_shared<DevToolsPeer>();
    answering->set_responder([](const std::string& text) {
      auto command = json::parse(text);
      return std::vector<std::string>{json{{"id", command["id"]}, {"result", {{"ok", true}}}}.dump()};
    });
    with_connection(answering, [&](std::shared_ptr<browser::CdpConnection> conn, Peer peer) -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      std::vector<async::Task<int>> workers;
      std::atomic<int> answered{0}, closed{0};
      for (int w = 0; w < 8; ++w) {
        workers.push_back(async::spawn(ex, [](std::shared_ptr<browser::CdpConnection> c, std::atomic<int>& ok,
                                              std::atomic<int>& gone) -> asio::awaitable<int> {
          for (int i = 0; i < 200; ++i) {
            auto r = co_await browser::cdp::send_command(*c, "Runtime.evaluate", {});
            if (r) {
              ++ok;
            } else {
              EXPECT_EQ(r.error().kind, browser::CdpError::Kind::closed);
              ++gone;
            }
          }
          co_return 0;
        }(conn, answered, closed)));
      }
      co_await async::sleep_for(std::chrono::microseconds(200 * (round % 10)));
      if (round % 2) {
        peer->drop();
      } else {
        peer->close();
      }
      for (auto& w : workers) {
        auto done = co_await async::with_timeout(10s, w.join());
        EXPECT_TRUE(done.has_value()) << "a command never ended";
      }
      EXPECT_EQ(answered + closed, 8 * 200);
      EXPECT_EQ(browser::cdp::stats(*conn).pending, 0u);
    });
  }
}

// Answers are kept whole up to 256 MiB. A longer one fails its command
// alone: the connection goes on, and so do the commands after it.
TEST(CdpMessages, AnswersUpTo256MiBAreKeptWholeALongerOneFailsOnlyItsCommand) {
  with_connection([](std::shared_ptr<browser::CdpConnection> conn, Peer peer) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // 200 MiB: accepted.
    auto big = async::spawn(ex, browser::cdp::send_command(*conn, "Page.captureScreenshot", {}));
    EXPECT_TRUE(peer->read().has_value());
    {
      std::string payload;
      payload.reserve((200u << 20) + 64);  // the NUL added on sending included: no copy of it all
      payload = R"({"id":1,"result":{"data":")";
      payload.append(200u << 20, 'A');
      payload += "\"}}";
      peer->send_text(std::move(payload));
    }
    // The limits of these waits only make a lost answer fail here: the
    // answers take some 20 s alone and many times that on a busy machine.
    auto got = co_await async::with_timeout(10min, big.join());
    EXPECT_TRUE(got && *got);
    if (got && *got) {
      EXPECT_EQ((**got)["data"].get_ref<const std::string&>().size(), 200u << 20);
    }
    EXPECT_FALSE(browser::cdp::is_closed(*conn));
    // Over 256 MiB: that command fails; the connection stays.
    auto waiting = async::spawn(ex, browser::cdp::send_command(*conn, "Page.captureScreenshot", {}));
    EXPECT_TRUE(peer->read().has_value());
    {
      std::string payload;
      payload.reserve((256u << 20) + 64);
      payload = R"({"id":2,"result":{"data":")";
      payload.append(256u << 20, 'A');
      payload += "\"}}";
      peer->send_text(std::move(payload));
    }
    auto failed = co_await async::with_timeout(10min, waiting.join());
    EXPECT_TRUE(failed.has_value());
    if (failed) {
      EXPECT_TRUE(failed->has_error());
      if (failed->has_error()) {
        EXPECT_EQ(failed->error().text(), "Page.captureScreenshot: the answer is longer than 256 MiB");
      }
    }
    EXPECT_FALSE(browser::cdp::is_closed(*conn));
    EXPECT_LE(browser::cdp::stats(*conn).most_held, (256u << 20) + 1);
    auto next = async::spawn(ex, browser::cdp::send_command(*conn, "Browser.getVersion", {}));
    EXPECT_TRUE(peer->read().has_value());
    peer->send_text(R"({"id":3,"result":{"product":"x"}})");
    auto answered = co_await async::with_timeout(5s, next.join());
    EXPECT_TRUE(answered && *answered && (**answered)["product"] == "x");
  });
}

// Small limits, so that the tests of long messages stay quick.
constexpr browser::CdpLimits kSmallLimits{64 * 1024, 8 * 1024, 1024 * 1024};

void with_small_limits(const Body& body) {
  auto peer = std::make_shared<DevToolsPeer>();
  run_on_runtime([&]() -> asio::awaitable<void> {
    auto connected = co_await browser::cdp::connect(peer->take_commands(), peer->take_answers(), kSmallLimits);
    EXPECT_TRUE(connected.has_value()) << (connected ? "" : connected.error().text());
    if (!connected) co_return;
    co_await body(*connected, peer);
  });
}

// A request a page pauses with a long body, as Chromium writes it: the body
// as text and in base64 entries, the frame and type after them, the session
// last.
std::string paused_request(std::size_t body_bytes, const std::string& url, char fill = 'x') {
  const std::string body(body_bytes, fill);
  json request = {{"url", url},
                  {"method", "POST"},
                  {"headers", {{"Content-Type", "text/plain"}, {"X-Long", std::string(100, 'h')}}},
                  {"postData", body},
                  {"hasPostData", true},
                  {"postDataEntries", json::array({{{"bytes", std::string(body_bytes * 4 / 3, 'Q')}}})},
                  {"initialPriority", "High"},
                  {"referrerPolicy", "strict-origin-when-cross-origin"}};
  json message = {{"method", "Fetch.requestPaused"},
                  {"params",
                   {{"requestId", "interception-job-7.0"},
                    {"request", std::move(request)},
                    {"frameId", "F1"},
                    {"resourceType", "XHR"},
                    {"networkId", "7.12"}}},
                  {"sessionId", "S"}};
  // nlohmann orders keys by name; Chromium writes them in its own order,
  // with the method first and the session last.
  std::string text = R"({"method":"Fetch.requestPaused","params":)" + message["params"].dump() + R"(,"sessionId":"S"})";
  return text;
}

// What is kept of a long paused request: its id, URL, method, frame and
// type; the body, the entries and the headers are passed over.
json kept_of_paused(const std::string& url) {
  return {{"requestId", "interception-job-7.0"},
          {"request", {{"url", url}, {"method", "POST"}, {"hasPostData", true}, {"initialPriority", "High"},
                       {"referrerPolicy", "strict-origin-when-cross-origin"}}},
          {"frameId", "F1"},
          {"resourceType", "XHR"},
          {"networkId", "7.12"}};
}

// An event longer than the limit is read without being kept: routed with
// its short members, whatever the body holds and however the bytes arrive;
// the reader never holds much more than the limit, and the connection and
// the events after it go on.
TEST(CdpMessages, ALongEventIsRoutedWithoutItsLongParts) {
  const std::string url = "http://127.0.0.1:8000/upload?x=1";
  struct Case {
    const char* what;
    std::string message;
    std::size_t write_size;  // 0: one write
    json params;
  };
  std::string escaped = paused_request(300 * 1024, url);
  {
    // A body of quotes, backslashes and line breaks: escapes all along.
    json params = json::parse(escaped.substr(escaped.find("\"params\":") + 9, escaped.rfind(",\"sessionId\"") -
                                                                                  escaped.find("\"params\":") - 9));
    params["request"]["postData"] = std::string(100 * 1024, '"') + std::string(100 * 1024, '\\') + "\n\u00e9";
    escaped = R"({"method":"Fetch.requestPaused","params":)" + params.dump() + R"(,"sessionId":"S"})";
  }
  // 2000 objects, each inside the one before, written out directly: a json
  // value that deep would take its own writer's recursion past a sanitizer's
  // stack.
  std::string deep;
  for (int i = 0; i < 2000; ++i) deep += R"({"d":)";
  deep += "{}" + std::string(2000, '}');
  const std::vector<Case> cases = {
      {"a 300 KiB body in one write", paused_request(300 * 1024, url), 0, kept_of_paused(url)},
      {"a 300 KiB body in writes of 1000 bytes", paused_request(300 * 1024, url), 1000, kept_of_paused(url)},
      {"a body of escapes", escaped, 4096, kept_of_paused(url)},
      {"a URL longer than the limit of a string", paused_request(100, "http://a/" + std::string(100 * 1024, 'u')), 0,
       [] {
         json p = kept_of_paused("");
         p["request"].erase("url");
         p["request"]["postData"] = std::string(100, 'x');  // short: kept
         return p;
       }()},
      {"deep nesting and a long array",
       R"({"method":"Runtime.consoleAPICalled","params":{"type":"log","deep":)" + deep +
           R"(,"args":[)" + [] {
             std::string a;
             for (int i = 0; i < 20000; ++i) a += (i ? "," : "") + std::string(R"({"type":"string","value":"v"})");
             return a;
           }() + R"(],"executionContextId":3},"sessionId":"S"})",
       0, json{{"type", "log"}, {"deep", json::object()}, {"executionContextId", 3}}},
  };
  for (const auto& c : cases) {
    with_small_limits([&](std::shared_ptr<browser::CdpConnection> conn, Peer peer) -> asio::awaitable<void> {
      auto [tx, rx] = browser::cdp::make_event_queue();
      browser::cdp::subscribe_session(*conn, "S", std::move(tx));
      const std::string message = c.message + '\0' + event("Page.after", "S", {{"n", 1}}) + '\0';
      if (c.write_size == 0) {
        peer->send_raw(message);
      } else {
        for (std::size_t at = 0; at < message.size(); at += c.write_size) peer->send_raw(message.substr(at, c.write_size));
      }
      auto first = co_await next_event(rx);
      EXPECT_TRUE(first.has_value()) << c.what;
      if (first) {
        EXPECT_EQ(first->session_id, "S") << c.what;
        EXPECT_EQ(first->params, c.params) << c.what;
      }
      auto after = co_await next_event(rx);
      EXPECT_TRUE(after && after->method == "Page.after" && after->params == json({{"n", 1}})) << c.what;
      const auto stats = browser::cdp::stats(*conn);
      EXPECT_FALSE(browser::cdp::is_closed(*conn)) << c.what;
      EXPECT_EQ(stats.skimmed, 1u) << c.what;
      EXPECT_LE(stats.most_held, kSmallLimits.long_event + 256 * 1024 + 1) << c.what;
    });
  }
}

// Long messages that are not events of any use: an answer whose id comes
// after its long members fails its command; text that is not JSON is
// dropped. Neither ends the connection.
TEST(CdpMessages, LongMessagesOfNoUseAreDroppedAndTheConnectionGoesOn) {
  with_small_limits([](std::shared_ptr<browser::CdpConnection> conn, Peer peer) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto late = async::spawn(ex, browser::cdp::send_command(*conn, "DOM.getOuterHTML", {}));
    EXPECT_TRUE(peer->read().has_value());
    peer->send_text(R"({"result":{"outerHTML":")" + std::string(200 * 1024, 'h') + R"("},"id":1})");
    auto failed = co_await async::with_timeout(5s, late.join());
    EXPECT_TRUE(failed && failed->has_error() &&
                failed->error().text() == "DOM.getOuterHTML: the answer could not be read");
    // Not JSON at all, then an answer.
    auto next = async::spawn(ex, browser::cdp::send_command(*conn, "Browser.getVersion", {}));
    EXPECT_TRUE(peer->read().has_value());
    peer->send_raw(std::string(2 * 1024 * 1024, ' ') + "not json" + '\0');
    peer->send_text(R"({"id":2,"result":{"product":"x"}})");
    auto answered = co_await async::with_timeout(5s, next.join());
    EXPECT_TRUE(answered && *answered && (**answered)["product"] == "x");
    // An answer over the limit, in small writes, then one within it.
    auto over = async::spawn(ex, browser::cdp::send_command(*conn, "Page.captureScreenshot", {}));
    EXPECT_TRUE(peer->read().has_value());
    const std::string long_answer = R"({"id":3,"result":{"data":")" + std::string(3u << 20, 'A') + "\"}}" + '\0';
    for (std::size_t at = 0; at < long_answer.size(); at += 100000) peer->send_raw(long_answer.substr(at, 100000));
    auto too_long = co_await async::with_timeout(5s, over.join());
    EXPECT_TRUE(too_long && too_long->has_error() &&
                too_long->error().text() == "Page.captureScreenshot: the answer is longer than 1 MiB");
    auto within = async::spawn(ex, browser::cdp::send_command(*conn, "Page.captureScreenshot", {}));
    EXPECT_TRUE(peer->read().has_value());
    peer->send_text(R"({"id":4,"result":{"data":")" + std::string(900 * 1024, 'B') + "\"}}");
    auto kept = co_await async::with_timeout(5s, within.join());
    EXPECT_TRUE(kept && *kept && (**kept)["data"].get_ref<const std::string&>().size() == 900u * 1024);
    EXPECT_FALSE(browser::cdp::is_closed(*conn));
    EXPECT_EQ(browser::cdp::stats(*conn).skimmed, 3u);
    EXPECT_LE(browser::cdp::stats(*conn).most_held, kSmallLimits.max_answer + 1);
  });
}

}  // namespace
}  // namespace qn
