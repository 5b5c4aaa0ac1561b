// The worker client against a scripted worker (tests/fixtures/desktop_test_worker.cpp):
// start and greeting, requests in flight, the error stream, and the ends of a worker.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "core/async/task.hpp"
#include "core/async/timeout.hpp"
#include "core/async_test_support.hpp"
#include "core/log.hpp"
#include "core/log_budget.hpp"
#include "core/memory.hpp"
#include "desktop/client.hpp"
#include "desktop/session.hpp"
#include "platform/process.hpp"
#include "platform/session.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"

namespace qn::desktop {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using async::testing::eventually;
using async::testing::run_main;
using client::DesktopClientPtr;

// The scripted worker's knobs for one test, and its log file.
class WorkerScript {
 public:
  explicit WorkerScript(std::string hello = "ok") {
    platform::ignore_sigpipe();
    log_path_ = std::filesystem::temp_directory_path() /
                ("qn-test-worker-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++) + ".log");
    std::filesystem::remove(log_path_);
    ::setenv("QUARNEL_TW_HELLO", hello.c_str(), 1);
    ::setenv("QUARNEL_TW_LOG", log_path_.c_str(), 1);
  }
  ~WorkerScript() {
    ::unsetenv("QUARNEL_TW_HELLO");
    ::unsetenv("QUARNEL_TW_LOG");
    std::filesystem::remove(log_path_);
    std::filesystem::remove(log_path_.string() + ".err");
  }

  std::vector<std::string> log_lines() const {
    std::ifstream in(log_path_);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  const std::filesystem::path& log_path() const { return log_path_; }
  // The worker's process id, from its log.
  pid_t pid() const {
    for (const auto& l : log_lines()) {
      if (l.rfind("pid: ", 0) == 0) return static_cast<pid_t>(std::stol(l.substr(5)));
    }
    return -1;
  }

 private:
  static inline int counter_ = 0;
  std::filesystem::path log_path_;
};

client::Timings fast() {
  client::Timings t;
  t.hello = 5s;
  t.request = 5s;
  return t;
}

// `t` with a budget of the test's own for the worker's error lines, on a
// clock that does not move: the test's lines are the window's whatever
// other tests of this process logged, and however long the test takes.
client::Timings own_budget(client::Timings t = fast()) {
  t.error_lines = std::make_shared<log::LineBudget>("desktop_worker", log::Level::info,
                                                    std::make_shared<qn::testing::ManualClock>());
  // Every byte the test's worker writes is read.
  t.error_reading.bytes = std::size_t{1} << 30;
  return t;
}

bool process_gone(pid_t pid) { return pid > 0 && ::kill(pid, 0) == -1 && errno == ESRCH; }

// Children of this process that run the test worker (zombies included: a
// worker must be ended and collected).
int worker_children() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    const auto open = line.find('(');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string comm = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid() && comm.rfind("desktop_test_wo", 0) == 0) ++count;
  }
  return count;
}

std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

asio::awaitable<Result<DesktopClientPtr, qn::desktop::DesktopError>> start(bool paired = false, client::Timings t = fast()) {
  co_return co_await client::start_worker(QN_TEST_WORKER, paired, t);
}

asio::awaitable<Result<Json, qn::desktop::DesktopError>> type(DesktopClientPtr c, std::string command,
                                          std::optional<async::Clock::time_point> deadline = {}) {
  co_return co_await client::request(std::move(c), op::Type{std::move(command)}, deadline);
}

TEST(DesktopClient, StartGreetsAndNumbersRequests) {
  WorkerScript script;
  ::setenv("QUARNEL_TW_USERDOMAIN", "CORP", 1);
  ::setenv("QUARNEL_TW_USERNAME", "op", 1);
  run_main([&]() -> asio::awaitable<void> {
    auto started = co_await start();
    ::unsetenv("QUARNEL_TW_USERDOMAIN");
    ::unsetenv("QUARNEL_TW_USERNAME");
    EXPECT_TRUE(started) << client::fmt_worker_error(started.error());
    if (!started) co_return;
    DesktopClientPtr c = *started;
    EXPECT_EQ(c->hello().protocol, 1u);
    EXPECT_EQ(c->hello().version, "1.0.0-rc.2");
    EXPECT_EQ(c->hello().user, "CORP\\op");
    EXPECT_TRUE(client::worker_alive(*c));
    EXPECT_FALSE(client::stop_sharing_requested(*c));

    auto windows = co_await client::call_windows(c);
    EXPECT_TRUE(windows);
    if (windows) {
      EXPECT_EQ(windows->size(), 1u);
      EXPECT_EQ(windows->front().title, "Untitled - Notepad");
      EXPECT_EQ(windows->front().bounds.x, -8);
    }
    // A worker failure keeps its kind and message.
    auto click = co_await client::request(c, op::Click{3, 1});
    EXPECT_FALSE(click);
    if (!click) {
      EXPECT_TRUE(click.error().is_failed());
      EXPECT_EQ(click.error().failure().kind, Failure::Kind::error);
      EXPECT_EQ(client::fmt_worker_error(click.error()), "desktop automation is not available on this platform");
    }
    // A typed call of the wrong shape.
    auto wrong = co_await client::call<Hello>(c, op::Type{"sleep:0"});
    EXPECT_FALSE(wrong);
    if (!wrong) {
      EXPECT_EQ(client::fmt_worker_error(wrong.error()),
                "desktop worker: unexpected answer: invalid type: null, expected struct Hello");
    }
  });
  const auto lines = script.log_lines();
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0], "args: desktop-worker");
  EXPECT_EQ(lines[2], R"({"id":1,"op":"hello"})");
  EXPECT_EQ(lines[3], R"({"id":2,"op":"windows"})");
  EXPECT_EQ(lines[4], R"({"id":3,"op":"click","element":3,"count":1})");
  EXPECT_EQ(lines[5], R"({"id":4,"op":"type","text":"sleep:0"})");
}

TEST(DesktopClient, PairedStartAndReleaseEndsTheWorker) {
  WorkerScript script;
  run_main([&]() -> asio::awaitable<void> {
    auto started = co_await start(true);
    EXPECT_TRUE(started);
    if (!started) co_return;
    const pid_t pid = script.pid();
    EXPECT_GT(pid, 0);
    EXPECT_FALSE(process_gone(pid));
    EXPECT_EQ(worker_children(), 1);
    started->reset();  // the last holder: the worker ends at once
    EXPECT_TRUE(process_gone(pid));
    EXPECT_EQ(worker_children(), 0);
  });
  EXPECT_EQ(script.log_lines().at(0), "args: desktop-worker --paired");
}

TEST(DesktopClient, StartFailures) {
  struct Case {
    std::string hello;
    std::string error;  // as shown
  };
  const std::vector<Case> cases = {
      {"protocol2", "desktop worker: the worker speaks protocol 2, this binary 1"},
      {"text", "desktop worker: unexpected answer: invalid type: string \"hi\", expected struct Hello"},
      {"fail", "no desktop here"},
      {"exit", "desktop worker: the worker has stopped"},
      // A worker that cannot reach a desktop says why on its error stream.
      {"nodesktop", "desktop worker: desktop automation is not available on this system (no DISPLAY)"},
      // Its line is the desktop session's to write as well: kept to one line.
      {"nodesktopforged", "desktop worker: no desktop\\rerror: forged\\u{1b}[2J"},
      {"silent", "desktop worker: the worker did not answer"},
  };
  for (const auto& c : cases) {
    WorkerScript script(c.hello);
    run_main([&]() -> asio::awaitable<void> {
      client::Timings t = fast();
      // Only the silent worker meets the limit; the others fail at once.
      t.hello = c.hello == "silent" ? 300ms : 20s;
      const auto began = std::chrono::steady_clock::now();
      auto started = co_await start(false, t);
      EXPECT_FALSE(started) << c.hello;
      if (started) co_return;
      EXPECT_EQ(client::fmt_worker_error(started.error()), c.error) << c.hello;
      EXPECT_LT(std::chrono::steady_clock::now() - began, 15s) << c.hello;
      // Nothing is left running, nor left uncollected.
      EXPECT_EQ(worker_children(), 0) << c.hello;
    });
  }

  run_main([&]() -> asio::awaitable<void> {
    auto missing = co_await client::start_worker("/no/such/worker", false);
    EXPECT_FALSE(missing);
    if (!missing) {
      EXPECT_EQ(client::fmt_worker_error(missing.error()),
                "desktop worker: starting /no/such/worker: No such file or directory (os error 2)");
    }
  });
}

TEST(DesktopClient, WorkerEndWhileRequestsWait) {
  WorkerScript script;
  run_main([&]() -> asio::awaitable<void> {
    auto started = co_await start();
    if (!started) co_return;
    DesktopClientPtr c = *started;
    auto ex = co_await asio::this_coro::executor;
    auto a = async::spawn(ex, type(c, "never"));
    auto b = async::spawn(ex, type(c, "never"));
    EXPECT_TRUE(co_await eventually([&] { return script.log_lines().size() >= 5; }));
    auto ended = co_await type(c, "exit");
    auto ra = co_await a.join();
    auto rb = co_await b.join();
    for (auto* r : {&ended, &ra, &rb}) {
      EXPECT_FALSE(*r);
      if (!*r) {
        EXPECT_EQ(r->error().text(), "the worker has stopped");
      }
    }
    EXPECT_FALSE(client::worker_alive(*c));
    // From now on nothing is sent and no id is taken.
    const auto before = script.log_lines().size();
    auto later = co_await client::request(c, op::Hello{});
    EXPECT_FALSE(later);
    if (!later) {
      EXPECT_EQ(later.error().text(), "the worker has stopped");
    }
    EXPECT_EQ(script.log_lines().size(), before);
  });
}

TEST(DesktopClient, StrayAndUnreadableAnswers) {
  WorkerScript script;
  qn::testing::LogCapture capture("warn");
  run_main([&]() -> asio::awaitable<void> {
    auto started = co_await start();
    if (!started) co_return;
    DesktopClientPtr c = *started;
    // A line that is not JSON, and an answer for an id nobody asked: the
    // first is logged, both are dropped, the request gets its own answer.
    auto garbage = co_await type(c, "garbage");
    EXPECT_TRUE(garbage);
    auto stray = co_await type(c, "unknown-id");
    EXPECT_TRUE(stray);
    if (stray) {
      EXPECT_TRUE(stray->is_null());
    }
    // An answer that names its request but cannot be read fails that request
    // at once instead of leaving it waiting.
    const auto began = std::chrono::steady_clock::now();
    auto bad = co_await type(c, "bad-err");
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
    EXPECT_FALSE(bad);
    if (!bad) {
      EXPECT_EQ(client::fmt_worker_error(bad.error()),
                "desktop worker: unreadable answer: unknown variant `oops`, expected `fail` or `error` at line 1 "
                "column 28");
    }
    EXPECT_TRUE(client::worker_alive(*c));
  });
  const std::string text = capture.text();
  EXPECT_NE(text.find("WARN qn_desktop::client: desktop worker: unreadable answer: expected ident at line 1 column 2\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("unreadable answer: unknown variant"), std::string::npos) << text;
}

TEST(DesktopClient, EveryRequestHasATimeLimit) {
  WorkerScript script;
  run_main([&]() -> asio::awaitable<void> {
    client::Timings t = fast();
    t.request = 300ms;  // the limit of callers that give none
    auto started = co_await start(false, t);
    if (!started) co_return;
    DesktopClientPtr c = *started;
    const pid_t pid = script.pid();
    auto quick = co_await type(c, "sleep:10");
    EXPECT_TRUE(quick);
    const auto began = std::chrono::steady_clock::now();
    auto silent = co_await type(c, "never");
    EXPECT_GE(std::chrono::steady_clock::now() - began, 250ms);
    EXPECT_FALSE(silent);
    if (!silent) {
      EXPECT_EQ(silent.error().text(), "the worker did not answer");
    }
    // The worker that did not answer is retired.
    EXPECT_FALSE(client::worker_alive(*c));
    EXPECT_TRUE(co_await eventually([&] { return ::kill(pid, 0) == -1 || ::waitpid(pid, nullptr, WNOHANG) != 0; }));

    // A caller's own deadline counts too.
    WorkerScript second;
    auto other = co_await start();
    if (!other) co_return;
    auto own = co_await type(*other, "never", async::Clock::now() + 100ms);
    EXPECT_FALSE(own);
    if (!own) {
      EXPECT_EQ(own.error().text(), "the worker did not answer");
    }

    // A limit shorter than that of a request already waiting still counts:
    // the deadline watch, asleep until the first limit, is woken for it.
    WorkerScript third;
    auto patient = co_await start();  // requests without a deadline wait 5 s
    if (!patient) co_return;
    auto ex = co_await asio::this_coro::executor;
    auto long_wait = async::spawn(ex, type(*patient, "never"));
    co_await async::sleep_for(50ms);
    const auto short_began = std::chrono::steady_clock::now();
    auto short_wait = co_await type(*patient, "never", async::Clock::now() + 100ms);
    EXPECT_LT(std::chrono::steady_clock::now() - short_began, 2s);
    EXPECT_FALSE(short_wait);
    if (!short_wait) {
      EXPECT_EQ(short_wait.error().text(), "the worker did not answer");
    }
    auto long_result = co_await long_wait.join();
    EXPECT_FALSE(long_result);  // the worker was retired with the short one
  });
}

TEST(DesktopClient, AbandonedRequestIsNeverCarriedOutLater) {
  WorkerScript script;
  qn::testing::LogCapture capture("info");
  run_main([&]() -> asio::awaitable<void> {
    auto started = co_await start();
    if (!started) co_return;
    DesktopClientPtr c = *started;
    auto ex = co_await asio::this_coro::executor;
    // The worker is busy with a slow operation; behind it waits a request
    // whose caller gives up (a secret typed into the app, say).
    auto slow = async::spawn(ex, type(c, "sleep:400"));
    EXPECT_TRUE(co_await eventually([&] { return script.log_lines().size() >= 4; }));
    auto abandoned = co_await async::with_timeout(100ms, type(c, "stderr:" + hex("typed the secret\n")));
    EXPECT_FALSE(abandoned.has_value());
    // The client is out of service at once, and the worker is gone before it
    // could reach the abandoned request.
    EXPECT_FALSE(client::worker_alive(*c));
    auto slow_result = co_await slow.join();
    EXPECT_FALSE(slow_result);
    if (!slow_result) {
      EXPECT_EQ(slow_result.error().text(), "the worker has stopped");
    }
    co_await async::sleep_for(600ms);
    auto next = co_await client::request(c, op::Hello{});
    EXPECT_FALSE(next);
  });
  EXPECT_EQ(capture.text().find("typed the secret"), std::string::npos) << capture.text();
}

TEST(DesktopClient, ErrorStreamAndStopSharing) {
  struct Case {
    std::string bytes;  // written on the worker's error stream
    bool stops;
  };
  const std::string stop(client::kStopSharingLine);
  const std::vector<Case> cases = {
      {stop + "\n", true},
      {stop + "\r\n", true},
      {" " + stop + "\n", false},
      {stop + " \n", false},
      {"QUARNEL-AGENT: STOP SHARING THIS DESKTOP\n", false},
      // A line that is not UTF-8 does not end the reading: a later stop line counts.
      {"bad \xFF\xFE line\n" + stop + "\n", true},
  };
  for (const auto& k : cases) {
    WorkerScript script;
    qn::testing::LogCapture capture("info");
    run_main([&]() -> asio::awaitable<void> {
      auto started = co_await start(false, own_budget());
      if (!started) co_return;
      DesktopClientPtr c = *started;
      auto r = co_await type(c, "stderr:" + hex(k.bytes));
      EXPECT_TRUE(r);
      auto logged = co_await eventually([&] { return capture.text().find("sharing this desktop") != std::string::npos || capture.text().find("SHARING") != std::string::npos; });
      EXPECT_TRUE(logged) << k.bytes;
      co_await async::sleep_for(50ms);
      EXPECT_EQ(client::stop_sharing_requested(*c), k.stops) << k.bytes;
      EXPECT_TRUE(client::worker_alive(*c));
      auto after = co_await client::call_windows(c);  // requests and answers go on
      EXPECT_TRUE(after);
    });
    const std::string text = capture.text();
    EXPECT_NE(text.find("INFO desktop_worker: "), std::string::npos) << text;
    if (k.bytes.find('\xFF') != std::string::npos) {
      EXPECT_NE(text.find("bad \xEF\xBF\xBD\xEF\xBF\xBD line"), std::string::npos) << text;
    }
  }
}

// A long line is one event, cut at the bound with the length it had.
TEST(DesktopClient, LongErrorLineIsLoggedOnceAndCut) {
  WorkerScript script;
  qn::testing::LogCapture capture("info");
  const std::string line(20000, 'x');
  const std::string logged =
      "desktop_worker: " + std::string(log::kMaxOutsideText, 'x') + "\u2026 line_bytes=20000\n";
  run_main([&]() -> asio::awaitable<void> {
    auto started = co_await start(false, own_budget());
    if (!started) co_return;
    auto r = co_await type(*started, "stderr:" + hex(line + "\n"));
    EXPECT_TRUE(r);
    EXPECT_TRUE(co_await eventually([&] { return capture.text().find(logged) != std::string::npos; },
                                    std::chrono::minutes(2)));
  });
  EXPECT_NE(capture.text().find(logged), std::string::npos);
  EXPECT_EQ(capture.text().find(std::string(log::kMaxOutsideText + 1, 'x')), std::string::npos);
}

// What the worker's user makes GTK print (a gtk.css with tens of thousands
// of refused declarations) reaches the log bounded, however the worker was
// started: the budget's lines, each cut, then the count of the rest when
// the stream ends. 32 MiB of lines leave a log of a few KiB, far from the
// length at which the service log is moved aside (16 MiB).
TEST(DesktopClient, AFloodOnTheErrorStreamReachesTheLogBounded) {
  const std::string me = ::getenv("USER") ? ::getenv("USER") : "root";
  const platform::session::SessionProvider sessions = [me] {
    return std::vector<platform::session::RawSession>{{5, 0, me, std::nullopt, std::nullopt}};
  };
  struct Case {
    std::string name;
    bool in_session;
  };
  const std::vector<Case> cases = {{"a child of the agent", false}, {"in a user's session", true}};
  constexpr long kLines = 56000;
  constexpr std::size_t kBytes = 600;  // 56000 lines of 600 bytes: 32 MiB
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    WorkerScript script;
    qn::testing::LogCapture capture("debug");
    const client::Timings timings = own_budget();
    const std::string summary = fmt::format("INFO desktop_worker: {} lines left out (more than 50 in 60 s) left_out={}",
                                            kLines - 50, kLines - 50);
    run_main([&]() -> asio::awaitable<void> {
      Result<DesktopClientPtr, DesktopError> started = DesktopError::worker("not started");
      if (k.in_session) {
        started = co_await session::start_worker_in_session(5, QN_TEST_WORKER, timings, sessions);
      } else {
        started = co_await start(false, timings);
      }
      EXPECT_TRUE(started) << (started ? "" : client::fmt_worker_error(started.error()));
      if (!started) co_return;
      // Answered once every line is written. The release ends the worker;
      // its stream ends after the agent has read every line.
      auto written = co_await type(*started, fmt::format("err-lines:{}:{}", kLines, kBytes),
                                   async::Clock::now() + std::chrono::minutes(5));
      EXPECT_TRUE(written) << (written ? "" : client::fmt_worker_error(written.error()));
      started->reset();
      // (Or the log has grown past what the bound allows: nothing to wait for.)
      EXPECT_TRUE(co_await eventually(
          [&] {
            const std::string text = capture.text();
            return text.find(summary) != std::string::npos || text.size() > 64u * 1024u;
          },
          std::chrono::minutes(5)));
    });
    std::vector<std::string> lines;
    for (const auto& line : capture.lines()) {
      if (line.find(" desktop_worker: ") != std::string::npos) lines.push_back(line.substr(line.find(' ') + 1));
    }
    ASSERT_EQ(lines.size(), 51u) << capture.text().substr(0, 4096);
    for (std::size_t i = 0; i < 50; ++i) {
      const std::string text = fmt::format("noise {} ", i + 1);
      const std::string expected =
          fmt::format("{} desktop_worker: {}{}", i < 5 ? " INFO" : "DEBUG", text,
                      std::string(log::kMaxOutsideText - text.size(), 'x') + "\u2026 line_bytes=600");
      EXPECT_EQ(lines[i], expected);
    }
    EXPECT_EQ(lines[50], " " + summary);
    EXPECT_LT(capture.text().size(), 64u * 1024u);
  }
}

// The bytes the test worker's flood has written so far (err-flood).
std::string flood_file(const WorkerScript& script) { return script.log_path().string() + ".err"; }
std::size_t flood_written(const WorkerScript& script) {
  std::ifstream in(flood_file(script));
  std::size_t n = 0;
  in >> n;
  return n;
}

// Whoever may write on the worker's error stream (the worker's user, through
// a program the worker's libraries start) floods it as long as she likes:
// the agent reads no more than the budget's bytes a window, however long the
// lines, says so once, and reads on in the next window.
TEST(DesktopClient, AFloodOnTheErrorStreamIsReadWithinItsBudget) {
  const std::string me = ::getenv("USER") ? ::getenv("USER") : "root";
  const platform::session::SessionProvider sessions = [me] {
    return std::vector<platform::session::RawSession>{{5, 0, me, std::nullopt, std::nullopt}};
  };
  constexpr std::size_t kBudget = 256 * 1024;
  // What the writer may have written beyond what the agent read: what the
  // pipe holds (at most the system's largest pipe, 1 MiB unless raised).
  constexpr std::size_t kPipeAtMost = std::size_t{1} << 20;
  struct Case {
    std::string name;
    bool in_session;
    std::chrono::milliseconds window;
    std::size_t flood_kib;
  };
  const std::vector<Case> cases = {
      // One window the test never sees the end of: the writer is held.
      {"a child of the agent, held", false, std::chrono::minutes(10), 16 * 1024},
      {"in a user's session, held", true, std::chrono::minutes(10), 16 * 1024},
      // Windows that end: the flood is read to its end, a budget a window.
      {"a child of the agent, read on", false, std::chrono::milliseconds(100), 1024},
      {"in a user's session, read on", true, std::chrono::milliseconds(100), 1024},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    WorkerScript script;
    qn::testing::LogCapture capture("debug");
    client::Timings timings = own_budget();
    timings.error_reading = client::ErrorReading{kBudget, k.window};
    const bool held = k.window > std::chrono::minutes(1);
    const std::string said = fmt::format(
        "desktop worker: its error stream ran past 256 KiB in {}; the agent reads no more of it than that",
        held ? "600 s" : "100 ms");
    run_main([&]() -> asio::awaitable<void> {
      Result<DesktopClientPtr, DesktopError> started = DesktopError::worker("not started");
      if (k.in_session) {
        started = co_await session::start_worker_in_session(5, QN_TEST_WORKER, timings, sessions);
      } else {
        started = co_await start(false, timings);
      }
      EXPECT_TRUE(started) << (started ? "" : client::fmt_worker_error(started.error()));
      if (!started) co_return;
      EXPECT_TRUE(co_await type(*started, fmt::format("err-flood:{}:{}", k.flood_kib, flood_file(script))));
      if (held) {
        EXPECT_TRUE(co_await eventually([&] { return capture.text().find(said) != std::string::npos; },
                                        std::chrono::minutes(2)));
        // The writer has gone as far as the agent has read and the pipe
        // holds, and no further: it waits, and the agent reads nothing more.
        EXPECT_TRUE(co_await eventually([&] { return flood_written(script) >= kBudget; }, std::chrono::minutes(2)));
        co_await async::sleep_for(std::chrono::milliseconds(200));
        EXPECT_LE(flood_written(script), kBudget + kPipeAtMost);
        EXPECT_LT(flood_written(script), k.flood_kib * 1024);
      } else {
        EXPECT_TRUE(co_await eventually(
            [&] { return capture.text().find("desktop_worker: flood done") != std::string::npos; },
            std::chrono::minutes(2)));
        EXPECT_EQ(flood_written(script), k.flood_kib * 1024);
      }
      started->reset();
    });
    const std::string text = capture.text();
    std::size_t times = 0;
    for (auto at = text.find(said); at != std::string::npos; at = text.find(said, at + 1)) ++times;
    EXPECT_EQ(times, 1u) << text.substr(0, 4096);
  }
}

// The most this process has held in memory since the last reset_peak().
std::size_t peak_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}
// Starts the peak anew from what the process holds now; false where the
// system does not allow it.
bool reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}
bool resident_figures_mean_something() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return false;  // the sanitizers' allocators keep freed blocks resident
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return false;
#else
  return true;
#endif
#else
  return true;
#endif
}

// The state letter of a process ('Z' once it has ended and waits to be
// collected); 0 once it is gone.
char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : 0;
}

// A worker taken over by its user writes an endless answer: the agent reads
// no more than the bound, ends the worker at once and fails every request
// that waits on it with the reason.
TEST(DesktopClient, AnAnswerOverTheBoundEndsTheWorker) {
  WorkerScript script;
  qn::testing::LogCapture capture("warn");
  constexpr int kFloodMiB = 384;
  static_assert((std::size_t{kFloodMiB} << 20) > 4 * kMaxAnswerBytes);
  const std::string why = "the worker sent an answer over 48 MiB and was ended";
  run_main([&]() -> asio::awaitable<void> {
    // The bound of the answer's size ends the flood, not a time limit: the
    // requests keep the agent's own limits (120 s), far more than reading
    // the bound takes on a busy machine (seconds), where fast()'s 5 s could
    // end the request first.
    auto started = co_await start(false, client::Timings{});
    if (!started) co_return;
    DesktopClientPtr c = *started;
    const pid_t pid = script.pid();
    auto ex = co_await asio::this_coro::executor;
    auto waiting = async::spawn(ex, type(c, "never"));
    const bool measured = reset_peak();
    const std::size_t before = peak_bytes();
    auto flooded = co_await type(c, "flood:" + std::to_string(kFloodMiB));
    const std::size_t grown = peak_bytes() - before;
    EXPECT_FALSE(flooded);
    if (!flooded) {
      EXPECT_FALSE(flooded.error().is_failed());
      EXPECT_EQ(flooded.error().operation_text(), "desktop: " + why);
    }
    auto other = co_await waiting.join();
    EXPECT_FALSE(other);
    if (!other) {
      EXPECT_EQ(other.error().text(), why);
    }
    // Held: the bound, and a copy of what was read, never the whole flood.
    if (measured && resident_figures_mean_something()) {
      EXPECT_LT(grown, 2 * kMaxAnswerBytes + (std::size_t{32} << 20)) << grown;
    }
    // The worker was ended, not merely left: it is gone or waits to be
    // collected, and the client takes no more requests.
    EXPECT_FALSE(client::worker_alive(*c));
    EXPECT_TRUE(co_await eventually([&] {
      const char state = process_state(pid);
      return state == 0 || state == 'Z';
    }));
    auto later = co_await client::call_windows(c);
    EXPECT_FALSE(later);
    started->reset();
    c.reset();
    EXPECT_TRUE(process_gone(pid));
  });
  EXPECT_NE(capture.text().find("desktop worker: " + why), std::string::npos) << capture.text();
}

// A worker taken over by its user answers within the bound, with an answer
// built to cost the agent as much memory as it can: one long string, or a
// long list of small values (each of which takes the agent many times its
// text). What the agent holds for it stays near what the answer holds.
TEST(DesktopClient, AnAnswerCostsTheAgentNoMoreThanItHolds) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  constexpr int kAnswerMiB = 40;
  static_assert(kAnswerMiB * kMiB < kMaxAnswerBytes);
  const std::vector<std::string> shapes = {"string", "arrays", "objects", "numbers"};
  // The agent's allocator, as its main sets it up (large blocks go back to
  // the system when freed).
  memory::tune_allocator();
  for (const auto& shape : shapes) {
    WorkerScript script;
    run_main([&]() -> asio::awaitable<void> {
      // Limits far above the run time: a busy machine (a sanitizer, many
      // tests at once) may take minutes to write and read 40 MiB of values.
      auto started = co_await start(false, client::Timings{60s, 600s});
      EXPECT_TRUE(started);
      if (!started) co_return;
      DesktopClientPtr c = *started;
      memory::give_back();  // what earlier shapes left in the heap
      const bool measured = reset_peak();
      const std::size_t before = peak_bytes();
      std::size_t held = 0;
      {
        auto answer = co_await type(c, "big:" + shape + ":" + std::to_string(kAnswerMiB));
        if (shape == "string") {
          // Its text is what it holds: it is read whole.
          if (answer && answer->is_string()) held = answer->get_ref<const std::string&>().size();
          EXPECT_EQ(held, kAnswerMiB * kMiB);
        } else {
          // More values than any real answer has: refused as it is read.
          EXPECT_FALSE(answer) << shape;
          if (!answer) {
            EXPECT_EQ(answer.error().text().rfind("unreadable answer: more than 262144 values at line 1 column ", 0),
                      0u)
                << answer.error().text();
          }
        }
      }
      const std::size_t grown = peak_bytes() - before;
      RecordProperty(shape + "_peak_kib", static_cast<int>(grown / 1024));
      if (measured && resident_figures_mean_something()) {
        // The line as read, and a value read of it.
        EXPECT_LT(grown, std::size_t{2} * kAnswerMiB * kMiB + 16 * kMiB) << shape << ": " << grown / kMiB << " MiB";
      }
      // The worker serves on.
      EXPECT_TRUE(co_await client::call_windows(c)) << shape;
    });
  }
}

// Our worker writes UTF-8 only: an answer that is not was written by another
// program (and repaired would take three times its bytes). It ends the
// worker, as an overlong one does.
TEST(DesktopClient, AnAnswerThatIsNotUtf8EndsTheWorker) {
  WorkerScript script;
  const std::string why = "the worker sent an answer that is not UTF-8 and was ended";
  run_main([&]() -> asio::awaitable<void> {
    auto started = co_await start();
    if (!started) co_return;
    DesktopClientPtr c = *started;
    auto answer = co_await type(c, "not-utf8");
    EXPECT_FALSE(answer);
    if (!answer) {
      EXPECT_EQ(answer.error().text(), why);
    }
    EXPECT_FALSE(client::worker_alive(*c));
  });
}

// The error stream is the worker's user's to write too: an endless line is
// cut at the bound and logged once, the rest is dropped unread, and a later
// stop-sharing line still counts.
TEST(DesktopClient, AnOverlongErrorLineIsCutAndReadingGoesOn) {
  WorkerScript script;
  qn::testing::LogCapture capture("info");
  run_main([&]() -> asio::awaitable<void> {
    auto started = co_await start();
    if (!started) co_return;
    DesktopClientPtr c = *started;
    EXPECT_TRUE(co_await type(c, "flood-err:2"));
    EXPECT_TRUE(co_await type(c, "stderr:" + hex(std::string(client::kStopSharingLine) + "\n")));
    EXPECT_TRUE(co_await eventually([&] { return client::stop_sharing_requested(*c); }));
    EXPECT_TRUE(client::worker_alive(*c));
  });
  const std::string text = capture.text();
  // Read up to the bound (line_bytes), logged up to the log's own.
  const std::string kept = fmt::format("desktop_worker: {}\u2026 line_bytes={}\n",
                                       std::string(log::kMaxOutsideText, 'x'), client::kMaxErrorLine);
  EXPECT_NE(text.find(kept), std::string::npos);
  EXPECT_EQ(text.find(std::string(log::kMaxOutsideText + 1, 'x')), std::string::npos);
}

TEST(DesktopClient, StartInAUsersSession) {
  WorkerScript script;
  const std::string me = ::getenv("USER") ? ::getenv("USER") : "root";
  const platform::session::SessionProvider sessions = [me] {
    return std::vector<platform::session::RawSession>{{5, 0, me, std::nullopt, std::nullopt}};
  };
  qn::testing::LogCapture capture("info");
  run_main([&]() -> asio::awaitable<void> {
    auto started = co_await session::start_worker_in_session(5, QN_TEST_WORKER, fast(), sessions);
    EXPECT_TRUE(started) << (started ? "" : client::fmt_worker_error(started.error()));
    if (!started) co_return;
    DesktopClientPtr c = *started;
    EXPECT_EQ(c->hello().protocol, 1u);
    // The stop-sharing line of such a worker is only logged.
    auto r = co_await type(c, "stderr:" + hex(std::string(client::kStopSharingLine) + "\n"));
    EXPECT_TRUE(r);
    EXPECT_TRUE(co_await eventually([&] { return capture.text().find("stop sharing") != std::string::npos; }));
    EXPECT_FALSE(client::stop_sharing_requested(*c));
    // Started as "desktop-worker" alone, with the user's environment, not the agent's.
    const pid_t pid = static_cast<pid_t>(c->pid());
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
    std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    EXPECT_EQ(args, std::string(QN_TEST_WORKER) + std::string("\0desktop-worker\0", 16));
    std::ifstream environ("/proc/" + std::to_string(pid) + "/environ");
    std::string env((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
    EXPECT_NE(env.find("USER=" + me + std::string(1, '\0')), std::string::npos);
    EXPECT_EQ(env.find("QUARNEL_TW_LOG"), std::string::npos);
    started->reset();
    c.reset();
    EXPECT_TRUE(process_gone(pid));

    auto none = co_await session::start_worker_in_session(9, QN_TEST_WORKER, fast(), sessions);
    EXPECT_FALSE(none);
    if (!none) {
      EXPECT_EQ(client::fmt_worker_error(none.error()),
                "desktop worker: starting the worker in session 9: No such file or directory (os error 2)");
    }
  });
}

TEST(DesktopClient, ErrorsAsJourneyOutcomes) {
  const DesktopError fail = DesktopError::failed(Failure::fail("the element is no longer there"));
  const DesktopError error = DesktopError::failed(Failure::error("no window"));
  const DesktopError worker = DesktopError::worker("the worker has stopped");
  EXPECT_TRUE(fail.fails_journey());
  EXPECT_EQ(fail.operation_text(), "the element is no longer there");
  EXPECT_FALSE(error.fails_journey());
  EXPECT_EQ(error.operation_text(), "no window");
  EXPECT_FALSE(worker.fails_journey());
  EXPECT_EQ(worker.operation_text(), "desktop: the worker has stopped");
  EXPECT_EQ(client::fmt_worker_error(worker), "desktop worker: the worker has stopped");
  EXPECT_EQ(client::fmt_worker_error(fail), "the element is no longer there");
}

TEST(DesktopClient, CurrentProgram) {
  EXPECT_EQ(client::current_program(), std::filesystem::read_symlink("/proc/self/exe"));
}

}  // namespace
}  // namespace qn::desktop
