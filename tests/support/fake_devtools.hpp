#pragma once
// A scripted browser at Chromium's end of the DevTools pipes, for tests of
// the page driver and of what drives it. Header-only: include it where it
// is used.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser/cdp.hpp"
#include "support/browser_test_support.hpp"
#include "support/devtools_peer.hpp"

namespace qn::testing {

// A scripted browser: answers commands by method (and session), records
// every command, and lets the test send events.
class FakeDevTools {
 public:
  using json = nlohmann::json;

  struct Answer {
    json result = json::object();
    std::optional<std::string> error;  // an error answer with this message
    bool silent = false;               // never answered
    std::vector<json> events_before;   // events sent on the command's session just before the answer

    static Answer with(json result) { return Answer{std::move(result), std::nullopt, false, {}}; }
    static Answer fail(std::string message) { return Answer{json(), std::move(message), false, {}}; }
    static Answer never() { return Answer{json(), std::nullopt, true, {}}; }
  };

  FakeDevTools() {
    answers_["Target.createBrowserContext"] = Answer::with(json{{"browserContextId", "C1"}});
    answers_["Target.createTarget"] = Answer::with(json{{"targetId", "T1"}});
    answers_["Target.attachToTarget"] = Answer::with(json{{"sessionId", "S1"}});
    peer_->set_responder([this](const std::string& text) { return respond(text); });
  }

  // The client's ends of the pipes (once).
  platform::Pipe take_commands() { return peer_->take_commands(); }
  platform::Pipe take_answers() { return peer_->take_answers(); }

  // A function asked first for every command; an answer it gives wins.
  void hook(std::function<std::optional<Answer>(const json&)> f) {
    std::lock_guard lock(mu_);
    hook_ = std::move(f);
  }

  // The answer to `method` (on `session`, or on any session when empty).
  void answer(const std::string& method, Answer a, const std::string& session = "") {
    std::lock_guard lock(mu_);
    answers_[session.empty() ? method : method + "@" + session] = std::move(a);
  }

  // Sends an event on a session.
  void event(const std::string& method, json params, const std::string& session) {
    peer()->send_text(json{{"method", method}, {"params", std::move(params)}, {"sessionId", session}}.dump());
  }

  // The page's image request number `i` to a host outside its list
  // (h<i>.evil.example), paused for the guard as Chromium pauses it: the
  // page's frame T1, its session S1, request id b<i>.
  void refused_image(std::size_t i) {
    event("Fetch.requestPaused",
          json{{"requestId", "b" + std::to_string(i)},
               {"request", {{"url", "https://h" + std::to_string(i) + ".evil.example/"}}},
               {"resourceType", "Image"},
               {"frameId", "T1"}},
          "S1");
  }

  // Commands received so far.
  std::vector<json> commands() {
    std::lock_guard lock(mu_);
    return received_;
  }
  std::vector<json> commands(const std::string& method) {
    std::vector<json> out;
    for (auto& c : commands())
      if (c["method"] == method) out.push_back(c);
    return out;
  }

  // The page's stop and lifecycle states it was told, in order: "stopped"
  // (its scripts disabled), "frozen", "active". Refusals that come more
  // slowly than a page's burst is let through may freeze and thaw it in
  // turns before they pile up: the leading frozen-and-thawed turns beyond
  // `expected_size` states are left out, so that a test sees the same
  // states however its events were spread by a busy machine. Without a
  // size: every state.
  std::vector<std::string> page_states(std::size_t expected_size = SIZE_MAX) {
    std::vector<std::string> states;
    for (auto& c : commands()) {
      if (c["method"] == "Emulation.setScriptExecutionDisabled" && c["params"] == json{{"value", true}}) {
        states.push_back("stopped");
      } else if (c["method"] == "Page.setWebLifecycleState") {
        states.push_back(c["params"]["state"]);
      }
    }
    while (states.size() > expected_size && states.size() >= 2 && states[0] == "frozen" && states[1] == "active") {
      states.erase(states.begin(), states.begin() + 2);
    }
    return states;
  }

  // Waits (on the command notification) until `method` has been received `n` times.
  bool wait_for(const std::string& method, std::size_t n = 1, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      std::size_t count = 0;
      for (auto& c : received_) count += c["method"] == method;
      return count >= n;
    });
  }

  std::shared_ptr<testing::DevToolsPeer> peer() { return peer_; }

 private:
  std::vector<std::string> respond(const std::string& text) {
    json command = json::parse(text);
    std::lock_guard lock(mu_);
    received_.push_back(command);
    cv_.notify_all();
    const std::string method = command["method"];
    const std::string session = command.value("sessionId", "");
    auto it = answers_.find(method + "@" + session);
    if (it == answers_.end()) it = answers_.find(method);
    Answer a = it == answers_.end() ? Answer{} : it->second;
    if (hook_)
      if (auto hooked = hook_(command)) a = *hooked;
    if (a.silent) return {};
    std::vector<std::string> out;
    for (const auto& e : a.events_before) {
      json message = e;
      if (session.size()) message["sessionId"] = session;
      out.push_back(message.dump());
    }
    json reply{{"id", command["id"]}};
    if (session.size()) reply["sessionId"] = session;
    if (a.error)
      reply["error"] = json{{"code", -32000}, {"message", *a.error}};
    else
      reply["result"] = a.result;
    out.push_back(reply.dump());
    return out;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Answer> answers_;
  std::function<std::optional<Answer>(const json&)> hook_;
  std::vector<json> received_;
  // Last: its threads, which answer through the members above, stop first.
  std::shared_ptr<testing::DevToolsPeer> peer_ = std::make_shared<testing::DevToolsPeer>();
};

// Runs body(connection) on a new connection to `fake`, shut down afterwards.
template <class F>
void with_connection(FakeDevTools& fake, F body) {
  run_on_runtime([&]() -> boost::asio::awaitable<void> {
    auto connection = co_await browser::cdp::connect(fake.take_commands(), fake.take_answers());
    if (!connection) {
      ADD_FAILURE() << "connect: " << connection.error().text();
      co_return;
    }
    co_await body(*connection);
    browser::cdp::shutdown(**connection);
  });
}

}  // namespace qn::testing
