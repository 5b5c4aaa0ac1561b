#pragma once
// Stand-ins for the engines' tests: a Chromium launcher that starts nothing,
// a session table, and the scripted desktop worker's knobs.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/async/sync.hpp"
#include "core/async/task.hpp"
#include "core/async/timeout.hpp"
#include "core/async_test_support.hpp"
#include "engines/engines.hpp"
#include "platform/process.hpp"
#include "support/proc.hpp"

// Fatal checks inside a coroutine test body (gtest's ASSERT_* return, which
// a coroutine cannot): a failure ends the body with co_return.
#define CO_ASSERT_TRUE(cond)                                                                              \
  GTEST_AMBIGUOUS_ELSE_BLOCKER_                                                                           \
  if (cond)                                                                                               \
    ;                                                                                                     \
  else                                                                                                    \
    co_return ::testing::internal::AssertHelper(::testing::TestPartResult::kFatalFailure, __FILE__, __LINE__, \
                                                "expected true: " #cond) = ::testing::Message()
#define CO_ASSERT_FALSE(cond)                                                                             \
  GTEST_AMBIGUOUS_ELSE_BLOCKER_                                                                           \
  if (!(cond))                                                                                            \
    ;                                                                                                     \
  else                                                                                                    \
    co_return ::testing::internal::AssertHelper(::testing::TestPartResult::kFatalFailure, __FILE__, __LINE__, \
                                                "expected false: " #cond) = ::testing::Message()

namespace qn::engines::testing {

// A launcher whose browsers are handles without a process. Each launch takes
// the next scripted outcome (a version, or an error text); with `hold` the
// launch waits until open_gate(). Liveness is a flag per browser; close and
// the release of the last reference are counted.
class FakeChromium {
 public:
  struct Outcome {
    std::optional<std::string> version;  // none: the launch fails with `error`
    std::string error;
    bool hold = false;
  };

  static Outcome ok(std::string version, bool hold = false) { return Outcome{std::move(version), {}, hold}; }
  static Outcome fail(std::string error) { return Outcome{std::nullopt, std::move(error), false}; }

  FakeChromium() : state_(std::make_shared<State>()) {}

  void script(Outcome outcome) {
    std::lock_guard lock(state_->mutex);
    state_->outcomes.push_back(std::move(outcome));
  }

  BrowserOps ops() const {
    BrowserOps ops;
    auto state = state_;
    ops.launch = [state](const browser::LaunchOptions& options) { return launch(state, &options); };
    ops.is_alive = [state](const browser::BrowserHandle& handle) {
      std::lock_guard lock(state->mutex);
      auto it = state->alive.find(&handle);
      return it != state->alive.end() && it->second;
    };
    ops.close = [state](browser::BrowserHandle handle) { return close(state, std::move(handle)); };
    return ops;
  }

  // Lets held launches go on, now and later.
  void open_gate() { state_->gate.add_permits(1); }

  // The browser's connection ends (a crash).
  void crash(const BrowserPtr& browser) {
    std::lock_guard lock(state_->mutex);
    state_->alive[browser.get()] = false;
  }

  int launches() const { return state_->launches.load(); }
  int held() const { return state_->held.load(); }
  int releases() const { return state_->releases.load(); }
  std::vector<std::string> closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }
  // The chromium_args of the last launch (the options reach it unchanged).
  std::vector<std::string> last_args() const {
    std::lock_guard lock(state_->mutex);
    return state_->last_args;
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::deque<Outcome> outcomes;
    std::map<const browser::BrowserHandle*, bool> alive;
    std::vector<std::string> closed;
    std::vector<std::string> last_args;
    std::atomic<int> launches{0};
    std::atomic<int> held{0};
    std::atomic<int> releases{0};
    async::Semaphore gate{0};  // a latch: each passer gives its unit back
  };

  static boost::asio::awaitable<Result<BrowserPtr>> launch(std::shared_ptr<State> state,
                                                           const browser::LaunchOptions* options) {
    state->launches.fetch_add(1);
    Outcome outcome;
    {
      std::lock_guard lock(state->mutex);
      state->last_args = options->chromium_args;
      if (!state->outcomes.empty()) {
        outcome = std::move(state->outcomes.front());
        state->outcomes.pop_front();
      } else {
        outcome = ok("1.0");
      }
    }
    if (outcome.hold) {
      state->held.fetch_add(1);
      auto pass = co_await state->gate.acquire();
    }
    if (!outcome.version) co_return make_error(outcome.error);
    auto* handle = new browser::BrowserHandle(nullptr, browser::ChromiumProcess{}, {}, *outcome.version);
    {
      std::lock_guard lock(state->mutex);
      state->alive[handle] = true;
    }
    co_return BrowserPtr(handle, [state](browser::BrowserHandle* h) {
      {
        std::lock_guard lock(state->mutex);
        state->alive.erase(h);
      }
      state->releases.fetch_add(1);
      delete h;
    });
  }

  static boost::asio::awaitable<void> close(std::shared_ptr<State> state, browser::BrowserHandle handle) {
    std::lock_guard lock(state->mutex);
    state->closed.push_back(handle.version());
    co_return;
  }

  std::shared_ptr<State> state_;
};

// The sessions a fake session lookup finds, set by the test.
class SessionTable {
 public:
  void set(std::optional<platform::session::UserSession> session) {
    std::lock_guard lock(state_->mutex);
    state_->session = std::move(session);
  }
  int lookups() const { return state_->lookups.load(); }
  std::vector<std::string> asked() const {
    std::lock_guard lock(state_->mutex);
    return state_->asked;
  }

  std::function<std::optional<platform::session::UserSession>(std::string_view)> lookup() const {
    auto state = state_;
    return [state](std::string_view user) {
      state->lookups.fetch_add(1);
      std::lock_guard lock(state->mutex);
      state->asked.emplace_back(user);
      return state->session;
    };
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::optional<platform::session::UserSession> session;
    std::vector<std::string> asked;
    std::atomic<int> lookups{0};
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The scripted worker's knobs (environment variables its starts inherit)
// and its log file. Set them before the run time starts its threads.
class WorkerScript {
 public:
  explicit WorkerScript(std::string hello = "ok", std::string session = "0", bool interactive = true) {
    platform::ignore_sigpipe();
    log_path_ = std::filesystem::temp_directory_path() /
                ("qn-engines-worker-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++) + ".log");
    std::filesystem::remove(log_path_);
    ::setenv("QUARNEL_TW_HELLO", hello.c_str(), 1);
    ::setenv("QUARNEL_TW_LOG", log_path_.c_str(), 1);
    ::setenv("QUARNEL_TW_SESSION", session.c_str(), 1);
    ::setenv("QUARNEL_TW_INTERACTIVE", interactive ? "1" : "0", 1);
  }
  ~WorkerScript() {
    ::unsetenv("QUARNEL_TW_HELLO");
    ::unsetenv("QUARNEL_TW_LOG");
    ::unsetenv("QUARNEL_TW_SESSION");
    ::unsetenv("QUARNEL_TW_INTERACTIVE");
    std::filesystem::remove(log_path_);
  }
  WorkerScript(const WorkerScript&) = delete;
  WorkerScript& operator=(const WorkerScript&) = delete;

  std::vector<std::string> log_lines() const {
    std::ifstream in(log_path_);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  // The "args: ..." lines, one per worker started.
  std::vector<std::string> starts() const {
    std::vector<std::string> out;
    for (const auto& l : log_lines()) {
      if (l.rfind("args:", 0) == 0) out.push_back(l);
    }
    return out;
  }

 private:
  static inline int counter_ = 0;
  std::filesystem::path log_path_;
};

// True once the process no longer exists (it was ended and collected).
inline bool process_gone(std::int64_t pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == -1 && errno == ESRCH; }

using qn::testing::process_ended;

}  // namespace qn::engines::testing
