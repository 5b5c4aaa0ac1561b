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
//   run_cpu          CPU seconds of one scheduled run on a warm shared
//                    Chromium, per process kind (agent = this process, which
//                    also serves the page; browser, renderer, gpu, network,
//                    utility, zygote) and in all, min/median/max per round:
//                    runs one after another as the service makes them (the
//                    spare page included), with evidence and without.
//                    Renderers that ended are counted through the zygote
//                    that reaped them. With BENCH_CHROMIUM_FLAGS="a b|c"
//                    each "|"-separated set of switches is one more variant
//                    (its own Chromium), the variants taking turns round
//                    after round so that load falls on all alike. A set
//                    whose first word is a path ("/usr/lib/chromium/chromium
//                    --x") starts that program instead of the one the agent
//                    finds, with the rest of the set added. The row
//                    "floor" takes turns with them on the switches as
//                    built: the least a run in a browser context of its
//                    own costs Chromium (the context, a page that loads
//                    the local page, one evaluation in it, the page's
//                    close and the context's disposal), without the page
//                    driver's preparation, the host guard or a journey.
//   phase_cpu        the same CPU split by the page's phases on a warm
//                    Chromium: open (context, target, renderer, the
//                    preparation with request interception), load (a page
//                    through the host guard), unload, close (the context's
//                    disposal), and settle (200 ms after it, where a
//                    renderer's end and idle time land).
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/async/runtime.hpp"
#include "core/async/sync.hpp"
#include "core/async/task.hpp"
#include "browser/cdp.hpp"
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

// CPU seconds of a process from /proc/<pid>/stat: its own, and those of its
// children that ended and were reaped.
struct ProcCpu {
  double self = 0;
  double reaped = 0;
};

std::optional<ProcCpu> proc_cpu(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string text;
  if (!std::getline(in, text)) return std::nullopt;
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string> fields;
  std::string field;
  for (std::size_t i = close + 2; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += text[i];
    }
  }
  // After the name: state(0) ... utime(11) stime(12) cutime(13) cstime(14).
  if (fields.size() < 15) return std::nullopt;
  static const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return ProcCpu{(std::stod(fields[11]) + std::stod(fields[12])) / tick,
                 (std::stod(fields[13]) + std::stod(fields[14])) / tick};
}

const std::vector<std::string> kKinds = {"agent", "browser", "renderer", "gpu", "network", "utility", "zygote"};

std::string kind_from_args(const std::string& args) {
  const auto at = args.find("--type=");
  if (at == std::string::npos) return "browser";
  // Chromium rewrites its command line as one text: a switch ends at a
  // space or a zero byte.
  const auto end = args.find_first_of(std::string_view(" \0", 2), at);
  const std::string type = args.substr(at + 7, end == std::string::npos ? std::string::npos : end - at - 7);
  if (type == "renderer") return "renderer";
  if (type == "gpu-process") return "gpu";
  if (type == "zygote") return "zygote";
  if (args.find("--utility-sub-type=network.mojom.NetworkService") != std::string::npos) return "network";
  return "utility";
}

// The kind of a Chromium process by its --type switch. A process that has
// ended and is not reaped yet has no command line left: it keeps the kind it
// was seen with.
std::string kind_of(const std::string& pid) {
  static std::map<std::string, std::string> seen;
  std::ifstream in("/proc/" + pid + "/cmdline", std::ios::binary);
  std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (args.empty()) {
    const auto known = seen.find(pid);
    return known == seen.end() ? "browser" : known->second;
  }
  const std::string kind = kind_from_args(args);
  seen[pid] = kind;
  return kind;
}

// CPU seconds so far by kind: this process as the agent, and every process
// of Chromium's group; what zygotes reaped (ended renderers) is a renderer's.
std::map<std::string, double> cpu_by_kind(long pgid) {
  std::map<std::string, double> out;
  for (const auto& k : kKinds) out[k] = 0;
  if (auto self = proc_cpu(std::to_string(::getpid()))) out["agent"] = self->self;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* e = ::readdir(proc)) {
    const std::string name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (::getpgid(std::stol(name)) != pgid) continue;
    const auto cpu = proc_cpu(name);
    if (!cpu) continue;
    const std::string kind = kind_of(name);
    out[kind] += cpu->self;
    // What a process reaped is its children's: a zygote's are renderers.
    out[kind == "zygote" ? "renderer" : kind] += cpu->reaped;
  }
  ::closedir(proc);
  return out;
}

std::map<std::string, double> minus(std::map<std::string, double> a, const std::map<std::string, double>& b) {
  for (auto& [k, v] : a) v -= b.at(k);
  return a;
}

// The variants of BENCH_CHROMIUM_FLAGS: the switches as built, then each
// "|"-separated set added to them.
std::vector<std::vector<std::string>> flag_variants() {
  std::vector<std::vector<std::string>> out(1);
  const char* env = std::getenv("BENCH_CHROMIUM_FLAGS");
  if (env == nullptr || *env == '\0') return out;
  std::string text = env;
  std::size_t start = 0;
  for (;;) {
    const auto bar = text.find('|', start);
    const std::string set = text.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
    std::vector<std::string> flags;
    std::size_t i = 0;
    while (i < set.size()) {
      const auto space = set.find(' ', i);
      const std::string flag = set.substr(i, space == std::string::npos ? std::string::npos : space - i);
      if (!flag.empty()) flags.push_back(flag);
      if (space == std::string::npos) break;
      i = space + 1;
    }
    out.push_back(std::move(flags));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return out;
}

std::string variant_name(const std::vector<std::string>& flags) {
  if (flags.empty()) return "built";
  std::string out;
  for (const auto& f : flags) out += (out.empty() ? "" : " ") + f;
  return out;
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

// Min/median/max of `values`.
std::string spread(std::vector<double> values, double scale) {
  if (values.empty()) return "-";
  std::sort(values.begin(), values.end());
  return fmt::format("{:.3f}/{:.3f}/{:.3f}", values.front() * scale, values[values.size() / 2] * scale,
                     values.back() * scale);
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string first;
  in >> first;
  return first;
}

// Rounds of this many runs each; the figure of a round is its CPU over its
// runs.
constexpr int kRounds = 7;
constexpr int kRunsPerRound = 6;

void run_cpu(benchmark::State& state) {
  qn::testing::HttpServer server;
  server.page("/", std::string(kPage));
  qn::run::JourneyPlan journey = plan(server);
  journey.evidence = state.range(0) != 0;
  const auto variants = flag_variants();
  for (auto _ : state) {
    qn::async::Runtime runtime;
    auto main = [&]() -> asio::awaitable<int> {
      struct Variant {
        std::shared_ptr<Engines> engines;
        long pgid = 0;
        std::map<std::string, std::vector<double>> per_run;  // by kind, one figure a round
      };
      std::vector<Variant> all;
      for (const auto& flags : variants) {
        auto launch = options();
        launch.chromium_args = flags;
        if (!flags.empty() && flags.front().rfind('/', 0) == 0) {
          launch.chromium = flags.front();
          launch.chromium_args.erase(launch.chromium_args.begin());
        }
        Variant v;
        v.engines = Engines::create(launch, 1, DesktopMode::off("none"), {});
        auto started = co_await v.engines->browser();
        if (!started) {
          state.SkipWithError(started.error().message.c_str());
          co_return 1;
        }
        v.pgid = static_cast<long>((*started)->process().pid());
        started->reset();
        all.push_back(std::move(v));
      }
      std::string failure;
      auto one_run = [&](Variant& v) -> asio::awaitable<void> {
        auto browser = co_await v.engines->browser();
        if (!browser) {
          failure = browser.error().message;
          co_return;
        }
        qn::run::RunOptions run_options;
        qn::run::RunReport report =
            co_await qn::runner::run(qn::runner::RunEngine::browser(**browser), journey, run_options);
        if (report.result != qn::run::RunResult::passed && failure.empty())
          failure = report.message.value_or("failed");
      };
      // The floor's run: raw DevTools commands on the built variant's
      // browser, nothing of the page driver.
      auto bare_run = [&](Variant& v) -> asio::awaitable<void> {
        auto browser = co_await v.engines->browser();
        if (!browser) {
          failure = browser.error().message;
          co_return;
        }
        auto& connection = *(*browser)->connection();
        // Every parameter is made before its command's co_await (g++ 12
        // cannot keep a braced list of string literals across one).
        const auto send = [&](std::string method, nlohmann::json params,
                              std::optional<std::string> session = std::nullopt) -> asio::awaitable<nlohmann::json> {
          auto answer = co_await qn::browser::cdp::send_command(connection, method, std::move(params), std::move(session));
          if (answer) co_return std::move(*answer);
          if (failure.empty()) failure = "floor: " + method + ": " + answer.error().message;
          co_return nlohmann::json();
        };
        const nlohmann::json context = co_await send("Target.createBrowserContext", nlohmann::json::object());
        if (!context.contains("browserContextId")) co_return;
        const std::string context_id = context["browserContextId"].get<std::string>();
        nlohmann::json params = nlohmann::json::object();
        params["url"] = server.url("/");
        params["browserContextId"] = context_id;
        const nlohmann::json target = co_await send("Target.createTarget", std::move(params));
        if (target.contains("targetId")) {
          const std::string target_id = target["targetId"].get<std::string>();
          params = nlohmann::json::object();
          params["targetId"] = target_id;
          params["flatten"] = true;
          const nlohmann::json session = co_await send("Target.attachToTarget", std::move(params));
          if (session.contains("sessionId")) {
            params = nlohmann::json::object();
            params["expression"] =
                "document.readyState === 'complete' ? document.title : new Promise(done => "
                "addEventListener('load', () => done(document.title)))";
            params["awaitPromise"] = true;
            params["returnByValue"] = true;
            (void)co_await send("Runtime.evaluate", std::move(params), session["sessionId"].get<std::string>());
          }
          params = nlohmann::json::object();
          params["targetId"] = target_id;
          (void)co_await send("Target.closeTarget", std::move(params));
        }
        params = nlohmann::json::object();
        params["browserContextId"] = context_id;
        (void)co_await send("Target.disposeBrowserContext", std::move(params));
      };
      std::map<std::string, std::vector<double>> floor_per_run;
      // Two runs each to warm up (the first page's renderer, the spare).
      for (auto& v : all) {
        co_await one_run(v);
        co_await one_run(v);
      }
      co_await bare_run(all.front());
      // One round on a variant's Chromium, real runs or bare ones: its CPU
      // per run, by kind and in all. The spare for the next run is made in
      // the background: the round lets it finish.
      auto round_of = [&](Variant& v, bool bare,
                          std::map<std::string, std::vector<double>>& per_run) -> asio::awaitable<void> {
        const auto before = cpu_by_kind(v.pgid);
        for (int i = 0; i < kRunsPerRound; ++i) {
          if (bare)
            co_await bare_run(v);
          else
            co_await one_run(v);
        }
        co_await qn::async::sleep_for(std::chrono::milliseconds(300));
        const auto used = minus(cpu_by_kind(v.pgid), before);
        double total = 0;
        for (const auto& [kind, seconds] : used) {
          per_run[kind].push_back(seconds / kRunsPerRound);
          total += seconds;
        }
        per_run["total"].push_back(total / kRunsPerRound);
      };
      const std::string load_before = load_average();
      for (int round = 0; round < kRounds; ++round) {
        for (auto& v : all) co_await round_of(v, false, v.per_run);
        co_await round_of(all.front(), true, floor_per_run);
      }
      std::string label = fmt::format("load {} -> {}; cpu s per run, min/median/max of {} rounds of {}:", load_before,
                                      load_average(), kRounds, kRunsPerRound);
      const double base_total = [&] {
        auto t = all.front().per_run["total"];
        std::sort(t.begin(), t.end());
        return t[t.size() / 2];
      }();
      for (std::size_t i = 0; i < all.size(); ++i) {
        auto& v = all[i];
        fmt::print("[{}]\n", variant_name(variants[i]));
        for (const auto& kind : kKinds) fmt::print("  {:9} {}\n", kind, spread(v.per_run[kind], 1.0));
        fmt::print("  {:9} {}\n", "total", spread(v.per_run["total"], 1.0));
        auto t = v.per_run["total"];
        std::sort(t.begin(), t.end());
        const std::string prefix = i == 0 ? std::string("built") : fmt::format("variant{}", i);
        state.counters[prefix + "_cpu_s"] = t[t.size() / 2];
        if (i > 0) state.counters[prefix + "_ratio"] = t[t.size() / 2] / base_total;
      }
      fmt::print("[floor: a bare page per run, switches as built]\n");
      for (const auto& kind : kKinds) fmt::print("  {:9} {}\n", kind, spread(floor_per_run[kind], 1.0));
      fmt::print("  {:9} {}\n", "total", spread(floor_per_run["total"], 1.0));
      {
        auto t = floor_per_run["total"];
        std::sort(t.begin(), t.end());
        state.counters["floor_cpu_s"] = t[t.size() / 2];
      }
      if (!failure.empty()) label += " first failure: " + failure;
      state.SetLabel(label);
      for (auto& v : all) co_await v.engines->shutdown();
      co_return 0;
    };
    runtime.run(main());
  }
}

void phase_cpu(benchmark::State& state) {
  qn::testing::HttpServer server;
  server.page("/", std::string(kPage));
  const std::vector<std::string> phases = {"open", "load", "unload", "close", "settle"};
  for (auto _ : state) {
    qn::async::Runtime runtime;
    auto main = [&]() -> asio::awaitable<int> {
      auto engines = Engines::create(options(), 1, DesktopMode::off("none"), {});
      auto started = co_await engines->browser();
      if (!started) {
        state.SkipWithError(started.error().message.c_str());
        co_return 1;
      }
      const long pgid = static_cast<long>((*started)->process().pid());
      started->reset();
      const std::string url = server.url("/");
      // phase -> kind -> one figure a round
      std::map<std::string, std::map<std::string, std::vector<double>>> used;
      constexpr int kPhaseRounds = 25;
      for (int i = 0; i < kPhaseRounds + 1; ++i) {
        auto browser = co_await engines->browser();
        if (!browser) break;
        std::vector<std::map<std::string, double>> marks;
        marks.push_back(cpu_by_kind(pgid));
        auto page = co_await qn::page::open(**browser, qn::spec::kDefaultViewport, qn::page::allowed_hosts(url, {}),
                                            qn::run::RunControl::create(qn::Duration::from_secs(60)));
        if (!page) {
          state.SkipWithError(page.error().message().c_str());
          break;
        }
        marks.push_back(cpu_by_kind(pgid));
        auto loaded = co_await qn::page::navigate(*page, url);
        marks.push_back(cpu_by_kind(pgid));
        co_await qn::page::unload(*page);
        marks.push_back(cpu_by_kind(pgid));
        co_await qn::page::close(*page);
        marks.push_back(cpu_by_kind(pgid));
        co_await qn::async::sleep_for(std::chrono::milliseconds(200));
        marks.push_back(cpu_by_kind(pgid));
        if (!loaded) {
          state.SkipWithError(loaded.error().message().c_str());
          break;
        }
        if (i == 0) continue;  // the first page of the browser warms its renderer
        for (std::size_t p = 0; p < phases.size(); ++p) {
          const auto d = minus(marks[p + 1], marks[p]);
          double total = 0;
          for (const auto& [kind, seconds] : d) {
            used[phases[p]][kind].push_back(seconds);
            total += seconds;
          }
          used[phases[p]]["total"].push_back(total);
        }
      }
      // Ticks are 10 ms: the mean over the rounds says more than a median.
      fmt::print("cpu ms per page, mean of {} rounds; load {}\n{:8}", kPhaseRounds, load_average(), "");
      for (const auto& kind : kKinds) fmt::print(" {:>9}", kind);
      fmt::print(" {:>9}\n", "total");
      for (const auto& phase : phases) {
        fmt::print("{:8}", phase);
        for (const auto& kind : kKinds) {
          const auto& v = used[phase][kind];
          double sum = 0;
          for (double x : v) sum += x;
          fmt::print(" {:9.1f}", v.empty() ? 0.0 : 1000.0 * sum / static_cast<double>(v.size()));
        }
        const auto& t = used[phase]["total"];
        double sum = 0;
        for (double x : t) sum += x;
        fmt::print(" {:9.1f}\n", t.empty() ? 0.0 : 1000.0 * sum / static_cast<double>(t.size()));
        state.counters[phase + "_ms"] = t.empty() ? 0.0 : 1000.0 * sum / static_cast<double>(t.size());
      }
      co_await engines->shutdown();
      co_return 0;
    };
    runtime.run(main());
  }
}

}  // namespace

BENCHMARK(run_cpu)->Arg(1)->Arg(0)->ArgName("evidence")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(phase_cpu)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(fifty_journeys)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(warm_open)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
