// The run's control record: first failure wins, timeouts, blocked hosts,
// failure lines, restart, and the failure and ended flag changing together.
#include "run/control.hpp"

#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace qn::run {

void PrintTo(const RunFailure& f, std::ostream* os) {
  *os << "{\"" << f.message << "\", line " << (f.line ? std::to_string(*f.line) : "none") << ", stop " << f.stop
      << ", result " << static_cast<int>(f.result) << "}";
}

namespace {

using namespace std::chrono_literals;

RunFailure failed(std::string message, std::optional<std::uint32_t> line = std::nullopt) {
  return RunFailure{std::move(message), line, false, RunResult::failed};
}

TEST(RunControl, StartsRunning) {
  const auto before = std::chrono::steady_clock::now();
  RunControl rc(Duration::from_secs(30));
  const auto after = std::chrono::steady_clock::now();
  EXPECT_FALSE(rc.is_ended());
  EXPECT_FALSE(rc.is_over());
  EXPECT_FALSE(rc.failure());
  EXPECT_TRUE(rc.blocked_hosts().empty());
  EXPECT_GE(rc.deadline(), before + 30s);
  EXPECT_LE(rc.deadline(), after + 30s);
  EXPECT_EQ(rc.timeout(), Duration::from_secs(30));
}

TEST(RunControl, FirstFailureWins) {
  RunControl rc(Duration::from_secs(30));
  EXPECT_TRUE(rc.set_failure(failed("click: no element", 4)));
  EXPECT_TRUE(rc.is_ended());
  EXPECT_FALSE(rc.set_failure(RunFailure{"the page crashed", std::nullopt, false, RunResult::error}));
  EXPECT_TRUE(rc.is_ended());
  EXPECT_EQ(rc.failure(), failed("click: no element", 4));
}

TEST(RunControl, IsOverAfterAFailureRecordsNoTimeout) {
  RunControl rc(Duration::from_millis(1));
  rc.set_failure(failed("assert: price missing"));
  std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(rc.is_over());
  EXPECT_EQ(rc.failure(), failed("assert: price missing"));
}

TEST(RunControl, IsOverAtTheDeadlineRecordsTheTimeoutOnce) {
  RunControl rc(Duration::from_secs(0));  // the deadline is now: equal counts as over
  EXPECT_TRUE(rc.is_over());
  EXPECT_TRUE(rc.is_ended());
  const RunFailure timeout = failed("timeout: the run did not finish within 0s");
  EXPECT_EQ(rc.failure(), timeout);
  EXPECT_TRUE(rc.is_over());
  EXPECT_EQ(rc.failure(), timeout);

  RunControl later(Duration::from_millis(20));
  EXPECT_FALSE(later.is_over());
  std::this_thread::sleep_for(25ms);
  EXPECT_TRUE(later.is_over());
  EXPECT_EQ(later.failure(), failed("timeout: the run did not finish within 0.02s"));
}

TEST(RunControl, TimeoutMessages) {
  struct Case {
    Duration timeout;
    const char* message;
  };
  const Case cases[] = {
      {Duration::from_secs(30), "timeout: the run did not finish within 30s"},
      {Duration::from_secs(60), "timeout: the run did not finish within 60s"},
      {Duration::from_millis(1500), "timeout: the run did not finish within 1.5s"},
      {Duration::from_millis(250), "timeout: the run did not finish within 0.25s"},
      {Duration::from_nanos(1), "timeout: the run did not finish within 0.000000001s"},
      {Duration{3'153'600'000, 0}, "timeout: the run did not finish within 3153600000s"},
  };
  for (const auto& c : cases) {
    RunControl rc(c.timeout);
    rc.time_out(7);
    EXPECT_EQ(rc.failure(), failed(c.message, 7));
  }
}

TEST(RunControl, TimeOutKeepsAStoredFailure) {
  RunControl rc(Duration::from_secs(30));
  rc.set_failure(RunFailure{"stopped after step login", std::nullopt, true, RunResult::passed});
  rc.time_out(std::nullopt);
  EXPECT_TRUE(rc.is_ended());
  EXPECT_EQ(rc.failure(), (RunFailure{"stopped after step login", std::nullopt, true, RunResult::passed}));
}

TEST(RunControl, HugeTimeoutDoesNotOverflowTheDeadline) {
  RunControl rc(Duration{~std::uint64_t{0}, 999'999'999});
  EXPECT_FALSE(rc.is_over());
  EXPECT_GT(rc.deadline(), std::chrono::steady_clock::now() + 24h * 365 * 100);
}

TEST(RunControl, BlockedHostsOnceEachInFirstOrder) {
  RunControl rc(Duration::from_secs(30));
  rc.add_blocked_host("ads.example");
  rc.add_blocked_host("cdn.example");
  rc.add_blocked_host("ads.example");
  rc.add_blocked_host("ADS.example");  // differs in case: a second entry
  EXPECT_EQ(rc.blocked_hosts(), (std::vector<std::string>{"ads.example", "cdn.example", "ADS.example"}));
}

// The hosts are listed on one line of the run's output: a name with a line
// break, or a control that moves a terminal's cursor, is listed escaped.
TEST(RunControl, BlockedHostsAreListedEscaped) {
  RunControl rc(Duration::from_secs(30));
  rc.add_blocked_host("file:///x\r\nwait20: passed in 1 ms (FAKE)");
  rc.add_blocked_host("\x1b[2Ja.example\x07");
  EXPECT_EQ(rc.blocked_hosts(), (std::vector<std::string>{"file:///x\\r\\nwait20: passed in 1 ms (FAKE)",
                                                           "\\u{1b}[2Ja.example\\u{7}"}));
}

std::vector<std::string> numbered_hosts(std::size_t distinct, std::size_t refusals) {
  std::vector<std::string> hosts;
  hosts.reserve(refusals);
  for (std::size_t i = 0; i < refusals; ++i) hosts.push_back("host-" + std::to_string(i % distinct) + ".example");
  return hosts;
}

std::size_t joined_size(const std::vector<std::string>& hosts) {
  std::size_t n = 0;
  for (const auto& h : hosts) n += (n ? 2 : 0) + h.size();
  return n;
}

// A page may ask for any number of hosts: the list keeps the first ones
// refused, as many as the report can show, and counts the refusals of the
// others.
TEST(RunControl, BlockedHostsAreBoundedAndTheRestCounted) {
  struct Case {
    const char* name;
    std::vector<std::string> refused;
    std::size_t listed;       // the first `listed` distinct names, in order
    std::uint64_t unlisted;   // refusals of the others
  };
  const std::string huge(RunControl::kBlockedHostBytes + 10, 'h');
  // How many numbered names fit: "host-0.example, host-1.example, ...".
  std::size_t fit = 0;
  for (std::size_t bytes = 0;; ++fit) {
    const std::size_t next = bytes + (fit ? 2 : 0) + ("host-" + std::to_string(fit) + ".example").size();
    if (next > RunControl::kBlockedHostBytes) break;
    bytes = next;
  }
  std::vector<std::string> past_the_end = numbered_hosts(fit + 3, fit + 3);
  // Refused again: a listed host is not counted, an unlisted one is, each time.
  past_the_end.push_back("host-0.example");
  past_the_end.push_back("host-" + std::to_string(fit + 1) + ".example");
  past_the_end.push_back("host-" + std::to_string(fit) + ".example");
  const std::vector<Case> cases = {
      {"100 hosts, each refused ten times", numbered_hosts(100, 1000), 100, 0},
      {"100,000 hosts", numbered_hosts(100000, 100000), fit, 100000 - fit},
      {"past the end, some refused again", past_the_end, fit, 3 + 2},
      {"a first name longer than the bound is listed alone", {huge, "a.example", huge, "b.example"}, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunControl rc(Duration::from_secs(30));
    for (const auto& h : c.refused) rc.add_blocked_host(h);
    const auto listed = rc.blocked_hosts();
    std::vector<std::string> first;
    for (const auto& h : c.refused) {
      if (first.size() == c.listed) break;
      if (std::find(first.begin(), first.end(), h) == first.end()) first.push_back(h);
    }
    EXPECT_EQ(listed.size(), c.listed);
    EXPECT_TRUE(listed == first) << "the first hosts refused, in order";
    if (listed.size() > 1) {
      EXPECT_LE(joined_size(listed), RunControl::kBlockedHostBytes);
    }
    EXPECT_EQ(rc.unlisted_refusals(), c.unlisted);
    // A restart forgets the list, its count and its end.
    rc.restart(Duration::from_secs(30));
    EXPECT_TRUE(rc.blocked_hosts().empty());
    EXPECT_EQ(rc.unlisted_refusals(), 0u);
    rc.add_blocked_host("again.example");
    EXPECT_EQ(rc.blocked_hosts(), std::vector<std::string>{"again.example"});
  }
}

// The CPU time this thread has used.
std::chrono::nanoseconds thread_cpu() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// What refusing a host costs does not grow with the hosts refused before:
// 100,000 refusals of 100,000 hosts cost about what 100,000 refusals of 100
// hosts do (a search of the list for each would cost thousands of times
// more). CPU time of this thread alone, the best of three, against a bound
// far above what a busy machine makes of equal work; a round that passes
// the bound is not waited out.
TEST(RunControl, RefusingAFloodOfHostsCostsEachRefusalTheSame) {
  auto cost = [](const std::vector<std::string>& hosts, std::chrono::nanoseconds limit) {
    std::chrono::nanoseconds best = std::chrono::nanoseconds::max();
    for (int round = 0; round < 3; ++round) {
      RunControl rc(Duration::from_secs(30));
      const auto before = thread_cpu();
      for (std::size_t i = 0; i < hosts.size(); ++i) {
        rc.add_blocked_host(hosts[i]);
        if (i % 1024 == 0 && thread_cpu() - before > limit) break;
      }
      best = std::min(best, thread_cpu() - before);
    }
    return best;
  };
  const auto few_cost = cost(numbered_hosts(100, 100000), std::chrono::nanoseconds::max());
  const auto limit = 10 * std::max<std::chrono::nanoseconds>(few_cost, std::chrono::milliseconds(1));
  const auto many_cost = cost(numbered_hosts(100000, 100000), limit);
  EXPECT_LT(many_cost, limit) << "100,000 hosts: " << many_cost.count() << " ns, 100 hosts: " << few_cost.count()
                              << " ns";
}

TEST(RunControl, SetFailureLine) {
  RunControl none(Duration::from_secs(30));
  none.set_failure_line(5);
  EXPECT_FALSE(none.failure());
  EXPECT_FALSE(none.is_ended());

  RunControl rc(Duration::from_secs(30));
  rc.set_failure(failed("the page crashed"));
  rc.set_failure_line(std::nullopt);
  EXPECT_EQ(rc.failure(), failed("the page crashed"));
  rc.set_failure_line(12);
  EXPECT_EQ(rc.failure(), failed("the page crashed", 12));
  rc.set_failure_line(13);  // it has a line already
  EXPECT_EQ(rc.failure(), failed("the page crashed", 12));

  rc.replace_failure(failed("replaced", 1));
  EXPECT_EQ(rc.failure(), failed("replaced", 1));
}

TEST(RunControl, RestartAfterATimeout) {
  RunControl rc(Duration::from_millis(1));
  rc.add_blocked_host("ads.example");
  std::this_thread::sleep_for(3ms);
  ASSERT_TRUE(rc.is_over());

  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(rc.restart(Duration::from_secs(15)));  // it was ended
  EXPECT_FALSE(rc.is_ended());
  EXPECT_FALSE(rc.failure());
  EXPECT_TRUE(rc.blocked_hosts().empty());
  EXPECT_GE(rc.deadline(), before + 15s);
  EXPECT_FALSE(rc.is_over());
  EXPECT_FALSE(rc.restart(Duration::from_secs(2)));  // it was running
  rc.time_out(std::nullopt);
  EXPECT_EQ(rc.failure(), failed("timeout: the run did not finish within 2s"));
}

TEST(RunControl, EndHookRunsOnceForEachEnd) {
  static std::atomic<int> ends{0};
  auto previous = RunControl::set_end_hook([]() noexcept { ends.fetch_add(1); });
  ends = 0;
  RunControl rc(Duration::from_secs(30));
  rc.set_failure(failed("a"));
  rc.set_failure(failed("b"));
  rc.time_out(std::nullopt);
  EXPECT_EQ(ends.load(), 1);
  rc.restart(Duration::from_secs(30));
  rc.time_out(std::nullopt);
  EXPECT_EQ(ends.load(), 2);
  RunControl::set_end_hook(previous);
}

// A failure recorded by another party while the record restarts must never
// be left stored with the ended flag clear: the run would go on although its
// failure is recorded, and the failure would be reported for the next script.
TEST(RunControl, RestartResetsFailureAndEndedTogether) {
  RunControl rc(Duration::from_secs(60));
  std::atomic<bool> done{false};
  std::vector<std::thread> others;
  for (int t = 0; t < 3; ++t) {
    others.emplace_back([&] {
      while (!done.load(std::memory_order_relaxed)) rc.set_failure(failed("the page crashed"));
    });
  }
  int broken = 0;
  const auto until = std::chrono::steady_clock::now() + 1000ms;
  while (std::chrono::steady_clock::now() < until && broken == 0) {
    rc.restart(Duration::from_secs(60));
    // Only this thread restarts, so a failure seen now must keep its flag:
    // the flag is set before the failure is stored and cleared only with it.
    for (int i = 0; i < 50; ++i) {
      bool has_failure = rc.failure().has_value();
      if (has_failure && !rc.is_ended()) ++broken;
    }
  }
  done = true;
  for (auto& t : others) t.join();
  EXPECT_EQ(broken, 0);
}

TEST(RunControl, ManyThreadsAtOnce) {
  // Every operation from several threads: no deadlock, one failure, each host once.
  auto rc = RunControl::create(Duration::from_millis(30));
  std::vector<std::thread> threads;
  std::atomic<int> stored{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        rc->add_blocked_host("host" + std::to_string(i % 7));
        if (rc->set_failure(failed("failure " + std::to_string(t)))) stored.fetch_add(1);
        rc->is_over();
        rc->set_failure_line(static_cast<std::uint32_t>(t + 1));
        (void)rc->failure();
        (void)rc->blocked_hosts();
        (void)rc->deadline();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(stored.load(), 1);
  EXPECT_EQ(rc->blocked_hosts().size(), 7u);
  ASSERT_TRUE(rc->failure());
  EXPECT_TRUE(rc->failure()->line.has_value());
}

}  // namespace
}  // namespace qn::run
