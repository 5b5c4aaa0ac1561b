// Figures of the shared browser engine in real Chromium, run by hand:
//   fifty_journeys   fifty journeys borrowing one shared Chromium, eight at a
//                    time, against a page served on 127.0.0.1. Counters:
//                    runs_per_min, passed (of 50), start_ms (the first start of
//                    Chromium, outside the runs), agent_rss_mib (this process,
//                    without Chromium, peak of the samples), chromium_rss_mib
//                    (the sum over Chromium's processes, peak) and
//                    chromium_pss_mib (the same, proportional set size, which
//                    counts shared pages once), processes (Chromium's, peak).
//   warm_open        a journey's first moves on a warm engine: borrow the
//                    running Chromium, open a page in a fresh browser context
//                    and load the local page (40 rounds). Counters: median_ms,
//                    max_ms, and borrow_us (the borrow alone, median).
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/async/runtime.hpp"
#include "core/async/sync.hpp"
#include "core/async/task.hpp"
#include "core/async/timeout.hpp"
#include "engines/engines.hpp"
#include "page/page.hpp"
#include "run/control.hpp"
#include "runner/runner.hpp"
#include "support/http_server.hpp"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using qn::engines::DesktopMode;
using qn::engines::Engines;

constexpr std::string_view kPage = R"(<!doctype html><title>Sign in</title>
<label for=user>User</label> <input id=user>
<label for=pw>Password</label> <input id=pw type=password>
<button id=go onclick="document.getElementById('out').textContent = 'hello ' + document.getElementById('user').value">Sign in</button>
<p id=out></p>)";

constexpr std::string_view kJourney = R"(app.step("Open");
app.waitFor("#user");
app.step("Sign in");
app.fill("#user", "alice");
app.fill("#pw", "secret");
app.click("#go");
app.step("Check");
app.assert(app.readText("#out") === "hello alice", "greeting");
)";

qn::browser::LaunchOptions options() {
  qn::browser::LaunchOptions o;
  o.no_sandbox = ::geteuid() == 0;
  return o;
}

qn::run::JourneyPlan plan(const qn::testing::HttpServer& server) {
  qn::run::JourneyPlan p;
  p.name = "sign in";
  p.script = std::string(kJourney);
  p.script_hash = std::string(64, 'a');
  qn::spec::Browser target;
  target.start_url = server.url("/");
  p.target.target = target;
  p.timeout = qn::Duration::from_secs(60);
  p.evidence = true;
  return p;
}

// Kilobytes of a "Name:   123 kB" line of a /proc file.
double kb_field(const std::string& path, std::string_view name) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name, 0) == 0) return std::stod(line.substr(name.size()));
  }
  return 0;
}

struct GroupMemory {
  double rss_kb = 0;
  double pss_kb = 0;
  int processes = 0;
};

// The memory of every process in the process group `pgid` (Chromium runs in
// a group of its own, led by the browser process).
GroupMemory group_memory(long pgid) {
  GroupMemory m;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return m;
  while (dirent* e = ::readdir(proc)) {
    const std::string name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (::getpgid(std::stol(name)) != pgid) continue;
    m.rss_kb += kb_field("/proc/" + name + "/status", "VmRSS:");
    m.pss_kb += kb_field("/proc/" + name + "/smaps_rollup", "Pss:");
    ++m.processes;
  }
  ::closedir(proc);
  return m;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void fifty_journeys(benchmark::State& state) {
  qn::testing::HttpServer server;
  server.page("/", std::string(kPage));
  const qn::run::JourneyPlan journey = plan(server);
  for (auto _ : state) {
    qn::async::Runtime runtime;
    auto main = [&]() -> asio::awaitable<int> {
      auto engines = Engines::create(options(), 8, DesktopMode::off("none"), {});
      const auto t0 = Clock::now();
      auto first = co_await engines->browser();
      if (!first) {
        state.SkipWithError(first.error().message.c_str());
        co_return 1;
      }
      const double start_ms = ms(Clock::now() - t0);
      const long pgid = static_cast<long>((*first)->process().pid());
      first->reset();

      auto slots = std::make_shared<qn::async::Semaphore>(8);
      auto passed = std::make_shared<std::atomic<int>>(0);
      GroupMemory peak;
      double agent_peak_kb = 0;
      auto sample = [&] {
        const auto m = group_memory(pgid);
        peak.rss_kb = std::max(peak.rss_kb, m.rss_kb);
        peak.pss_kb = std::max(peak.pss_kb, m.pss_kb);
        peak.processes = std::max(peak.processes, m.processes);
        agent_peak_kb = std::max(agent_peak_kb, kb_field("/proc/self/status", "VmRSS:"));
      };
      auto first_failure = std::make_shared<std::string>();
      auto failure_mutex = std::make_shared<std::mutex>();
      auto one = [](std::shared_ptr<Engines> e, const qn::run::JourneyPlan* p, std::shared_ptr<qn::async::Semaphore> s,
                    std::shared_ptr<std::atomic<int>> ok, std::shared_ptr<std::string> failure,
                    std::shared_ptr<std::mutex> m) -> asio::awaitable<void> {
        auto slot = co_await s->acquire();
        auto browser = co_await e->browser();
        std::string why;
        if (!browser) {
          why = "browser: " + browser.error().message;
        } else {
          qn::run::RunOptions run_options;
          qn::run::RunReport report = co_await qn::runner::run(qn::runner::RunEngine::browser(**browser), *p, run_options);
          if (report.result == qn::run::RunResult::passed) {
            ok->fetch_add(1);
            co_return;
          }
          why = report.message.value_or("failed");
        }
        std::lock_guard lock(*m);
        if (failure->empty()) *failure = why;
      };
      auto ex = co_await asio::this_coro::executor;
      const auto t1 = Clock::now();
      std::vector<qn::async::Task<void>> runs;
      for (int i = 0; i < 50; ++i) runs.push_back(qn::async::spawn(ex, one(engines, &journey, slots, passed, first_failure, failure_mutex)));
      for (auto& run : runs) {
        while (!run.done()) {
          sample();
          co_await qn::async::sleep_for(std::chrono::milliseconds(100));
        }
        co_await run.wait();
      }
      const double wall_ms = ms(Clock::now() - t1);
      state.counters["runs_per_min"] = 50.0 * 60000.0 / wall_ms;
      state.counters["passed"] = passed->load();
      state.counters["start_ms"] = start_ms;
      state.counters["agent_rss_mib"] = agent_peak_kb / 1024.0;
      state.counters["chromium_rss_mib"] = peak.rss_kb / 1024.0;
      state.counters["chromium_pss_mib"] = peak.pss_kb / 1024.0;
      state.counters["processes"] = peak.processes;
      if (!first_failure->empty()) state.SetLabel("first failure: " + *first_failure);
      co_await engines->shutdown();
      co_return 0;
    };
    runtime.run(main());
  }
}

void warm_open(benchmark::State& state) {
  qn::testing::HttpServer server;
  server.page("/", std::string(kPage));
  for (auto _ : state) {
    qn::async::Runtime runtime;
    auto main = [&]() -> asio::awaitable<int> {
      auto engines = Engines::create(options(), 1, DesktopMode::off("none"), {});
      // The first journey warms the engine.
      auto started = co_await engines->browser();
      if (!started) {
        state.SkipWithError(started.error().message.c_str());
        co_return 1;
      }
      started->reset();
      const std::string url = server.url("/");
      std::vector<Clock::duration> opens, borrows;
      for (int i = 0; i < 41; ++i) {
        const auto t0 = Clock::now();
        auto browser = co_await engines->browser();
        const auto t1 = Clock::now();
        if (!browser) break;
        auto page = co_await qn::page::open(**browser, qn::spec::kDefaultViewport, qn::page::allowed_hosts(url, {}),
                                            qn::run::RunControl::create(qn::Duration::from_secs(60)));
        if (!page) {
          state.SkipWithError(page.error().message().c_str());
          break;
        }
        auto loaded = co_await qn::page::navigate(*page, url);
        const auto t2 = Clock::now();
        co_await qn::page::close(*page);
        if (!loaded) {
          state.SkipWithError(loaded.error().message().c_str());
          break;
        }
        if (i == 0) continue;  // the first page of the browser warms its renderer
        borrows.push_back(t1 - t0);
        opens.push_back(t2 - t0);
      }
      if (!opens.empty()) {
        std::sort(opens.begin(), opens.end());
        std::sort(borrows.begin(), borrows.end());
        state.counters["median_ms"] = ms(opens[opens.size() / 2]);
        state.counters["max_ms"] = ms(opens.back());
        state.counters["borrow_us"] = ms(borrows[borrows.size() / 2]) * 1000.0;
      }
      co_await engines->shutdown();
      co_return 0;
    };
    runtime.run(main());
  }
}

}  // namespace

BENCHMARK(fifty_journeys)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(warm_open)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
