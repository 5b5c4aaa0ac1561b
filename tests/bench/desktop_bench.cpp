// The desktop worker on a real graphical session: Xvfb, a private D-Bus
// session bus (which starts the accessibility bus) and GTK's widget factory,
// driven by the agent's own worker ("quarnel-agent desktop-worker") through
// the agent's desktop client:
//   - the worker's start and greeting;
//   - app start to ready window (the open request, the app closed between);
//   - find by role and name, a snapshot of the app's tree, a click;
//   - one recognition pass: a word found by text recognition, and the
//     window's text read.
// Each sample is timed on its own; min, median and max (milliseconds) are
// reported beside the mean. The session is started once for the whole
// program and ended, with every process in it, before the program exits.
// The agent is the one built beside this program, or QN_AGENT_EXE.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/async/runtime.hpp"
#include "desktop/client.hpp"
#include "platform/process.hpp"
#include "bench/run_body.hpp"
#include "support/x11_session.hpp"

namespace {

namespace asio = boost::asio;
using namespace qn;
using namespace qn::desktop;
using Clock = std::chrono::steady_clock;
using client::DesktopClientPtr;

constexpr const char* kApp = "widget-factory";

using qn::bench::agent_program;

// One thread by default, so the benchmark's own timers run on the thread
// that resumes the body.
template <class F>
void run(F body) {
  qn::bench::run_body(std::move(body), 1);
}

// Per-sample times: each one is the iteration's time, and min, median and
// max become counters.
class Samples {
 public:
  explicit Samples(benchmark::State& state) : state_(state) {}
  ~Samples() {
    if (ms_.empty()) return;
    std::sort(ms_.begin(), ms_.end());
    state_.counters["min_ms"] = ms_.front();
    state_.counters["median_ms"] = ms_[ms_.size() / 2];
    state_.counters["max_ms"] = ms_.back();
  }
  Samples(const Samples&) = delete;
  Samples& operator=(const Samples&) = delete;

  void add(Clock::time_point t0) {
    const std::chrono::duration<double> d = Clock::now() - t0;
    state_.SetIterationTime(d.count());
    ms_.push_back(d.count() * 1000.0);
  }

 private:
  benchmark::State& state_;
  std::vector<double> ms_;
};

asio::awaitable<std::optional<DesktopClientPtr>> start(benchmark::State& state) {
  auto started = co_await client::start_worker(agent_program(), false);
  if (!started) {
    state.SkipWithError(("starting the worker: " + client::fmt_worker_error(started.error())).c_str());
    co_return std::nullopt;
  }
  co_return *started;
}

// The value of a request that must succeed, or nothing (the benchmark is
// skipped with the reason). Plain functions: operations are built outside
// coroutine frames (g++ 12 mis-copies class temporaries passed straight into
// a coroutine).
std::optional<Json> must(benchmark::State& state, Result<Json, DesktopError> r, const char* what) {
  if (!r) {
    state.SkipWithError((std::string(what) + ": " + client::fmt_worker_error(r.error())).c_str());
    return std::nullopt;
  }
  return std::move(*r);
}

// The element a find answered (an object with an id), or nothing.
std::optional<Json> element(benchmark::State& state, Result<Json, DesktopError> r) {
  auto e = must(state, std::move(r), "find");
  if (!e) return std::nullopt;
  if (!e->is_object() || !e->contains("id")) {
    state.SkipWithError(("find answered " + e->dump()).c_str());
    return std::nullopt;
  }
  return e;
}

Op find_op(std::string role, std::string name) {
  Query q;
  q.role = std::move(role);
  q.name = std::move(name);
  return Op(op::Find(std::move(q)));
}

Op ocr_op(std::string text) {
  Query q;
  q.ocr = std::move(text);
  return Op(op::Find(std::move(q)));
}

// The worker with the widget factory open; `body` gets the client. The app
// is closed afterwards and the worker ended.
template <class F>
void with_app(benchmark::State& state, F body) {
  run([&]() -> asio::awaitable<void> {
    auto c = co_await start(state);
    if (!c) co_return;
    auto window = must(state, co_await client::request(*c, Op(op::Open(kApp))), "opening the app");
    if (!window) co_return;
    if (!window->is_object()) {
      state.SkipWithError(("opening the app answered " + window->dump()).c_str());
      co_return;
    }
    co_await body(*c);
    co_await client::request(*c, Op(op::Close{}));
  });
}

void BM_WorkerStart(benchmark::State& state) {
  platform::ignore_sigpipe();
  Samples samples(state);
  run([&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      const auto t0 = Clock::now();
      auto c = co_await start(state);
      if (!c) break;
      samples.add(t0);
    }
  });
}
BENCHMARK(BM_WorkerStart)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

// From the open request to its answer: the app started, its window shown
// and its accessible tree reachable.
void BM_AppStartToReadyWindow(benchmark::State& state) {
  platform::ignore_sigpipe();
  Samples samples(state);
  run([&]() -> asio::awaitable<void> {
    auto c = co_await start(state);
    if (!c) co_return;
    for (auto _ : state) {
      const auto t0 = Clock::now();
      auto window = must(state, co_await client::request(*c, Op(op::Open(kApp))), "opening the app");
      if (!window) break;
      samples.add(t0);
      if (!window->is_object() || !window->contains("process_id")) {
        state.SkipWithError(("opening the app answered " + window->dump()).c_str());
        break;
      }
      if (!must(state, co_await client::request(*c, Op(op::Close{})), "closing the app")) break;
    }
  });
}
BENCHMARK(BM_AppStartToReadyWindow)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

void BM_FindByRoleAndName(benchmark::State& state) {
  platform::ignore_sigpipe();
  Samples samples(state);
  with_app(state, [&](const DesktopClientPtr& c) -> asio::awaitable<void> {
    for (auto _ : state) {
      const auto t0 = Clock::now();
      auto e = element(state, co_await client::request(c, find_op("button", "togglebutton")));
      if (!e) break;
      samples.add(t0);
    }
  });
}
BENCHMARK(BM_FindByRoleAndName)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(50);

void BM_Snapshot(benchmark::State& state) {
  platform::ignore_sigpipe();
  Samples samples(state);
  with_app(state, [&](const DesktopClientPtr& c) -> asio::awaitable<void> {
    for (auto _ : state) {
      const auto t0 = Clock::now();
      auto tree = must(state, co_await client::request(c, Op(op::Snapshot{})), "snapshot");
      if (!tree) break;
      samples.add(t0);
      if (!tree->is_object() || tree->value("role", "") != "application") {
        state.SkipWithError("the snapshot is not the app's tree");
        break;
      }
    }
  });
}
BENCHMARK(BM_Snapshot)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

// A click on a toggle button (found once): it toggles on each click.
void BM_Click(benchmark::State& state) {
  platform::ignore_sigpipe();
  Samples samples(state);
  with_app(state, [&](const DesktopClientPtr& c) -> asio::awaitable<void> {
    auto toggle = element(state, co_await client::request(c, find_op("button", "togglebutton")));
    if (!toggle) co_return;
    const auto id = (*toggle)["id"].get<std::uint32_t>();
    for (auto _ : state) {
      const auto t0 = Clock::now();
      auto done = must(state, co_await client::request(c, Op(op::Click{id, 1})), "click");
      if (!done) break;
      samples.add(t0);
      if (!done->is_object() || !done->contains("method")) {
        state.SkipWithError(("click answered " + done->dump()).c_str());
        break;
      }
    }
  });
}
BENCHMARK(BM_Click)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(50);

// A word found by text recognition on the window's pixels.
void BM_RecognitionFind(benchmark::State& state) {
  platform::ignore_sigpipe();
  Samples samples(state);
  with_app(state, [&](const DesktopClientPtr& c) -> asio::awaitable<void> {
    for (auto _ : state) {
      const auto t0 = Clock::now();
      auto word = element(state, co_await client::request(c, ocr_op("togglebutton")));
      if (!word) break;
      samples.add(t0);
    }
  });
}
BENCHMARK(BM_RecognitionFind)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

// The whole window's text, recognised.
void BM_RecognitionReadWindow(benchmark::State& state) {
  platform::ignore_sigpipe();
  Samples samples(state);
  with_app(state, [&](const DesktopClientPtr& c) -> asio::awaitable<void> {
    for (auto _ : state) {
      const auto t0 = Clock::now();
      auto text = must(state, co_await client::request(c, Op(op::ReadText{})), "read_text");
      if (!text) break;
      samples.add(t0);
      if (!text->is_string() || text->get<std::string>().find("togglebutton") == std::string::npos) {
        state.SkipWithError(("the window's text lacks the toggle button's: " + text->dump()).c_str());
        break;
      }
    }
  });
}
BENCHMARK(BM_RecognitionReadWindow)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  int code = 0;
  try {
    // Sets this process's display and bus variables, which the worker and
    // the app inherit; ends everything it started when it goes.
    qn::testing::X11Session session;
    benchmark::RunSpecifiedBenchmarks();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "desktop_bench: %s\n", e.what());
    code = 1;
  }
  benchmark::Shutdown();
  return code;
}
