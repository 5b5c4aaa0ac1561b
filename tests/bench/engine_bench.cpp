// Figures of the script engine host:
//  - a fresh engine context running an empty script;
//  - one host call round trip (script -> channel -> step loop -> reply ->
//    script), the step loop answering at once;
//  - the peak memory of 8 scripts running at once, ordinary and at their limit;
//  - loop-heavy scripts (arithmetic and calls, strings and regular
//    expressions, objects and JSON) as the host runs them, interpreted only,
//    side by side with the same scripts in a bare engine of a child process
//    of this program, with its JIT on (the engine's default, the baseline)
//    and off: only a fresh process can have the JIT on, since the host turns
//    it off for the whole process before the engine starts. The bare
//    engine's figures are the time of the script's evaluation alone; the
//    host's include its fresh context (BM_FreshContextEmptyScript).
//
//   build/tests/bench/engine_bench --benchmark_filter=LoopHeavy
#include "core/async/channel.hpp"
#include "core/async/runtime.hpp"
#include "core/async/timeout.hpp"
#include "script/engine.hpp"
#include "run/control.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <fmt/format.h>

#include <jsapi.h>
#include <js/CompilationAndEvaluation.h>
#include <js/CompileOptions.h>
#include <js/Initialization.h>
#include <js/Realm.h>
#include <js/SourceText.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace qn;

boost::asio::any_io_executor runtime() {
  static const boost::asio::any_io_executor ex = [] {
    auto* rt = new async::Runtime(async::RuntimeOptions{2, std::chrono::milliseconds(1000)});
    std::thread([rt] {
      rt->run([]() -> boost::asio::awaitable<int> {
        for (;;) co_await async::sleep_for(std::chrono::hours(24));
      }());
    }).detach();
    return rt->executor();
  }();
  return ex;
}

// A step loop on the run time that answers every call with null.
script::HostCallSender serve_calls() {
  auto [tx, rx] = async::channel<script::HostCall>();
  boost::asio::co_spawn(
      boost::asio::make_strand(runtime()),
      [](script::HostCallReceiver rx) -> boost::asio::awaitable<void> {
        while (auto call = co_await rx.recv()) (void)call->reply.send(script::HostAnswer::value(nullptr));
      }(std::move(rx)),
      boost::asio::detached);
  return std::move(tx);
}

script::ScriptOutcome run(const std::string& script) {
  return script::engine::run_script(script, serve_calls(), run::RunControl::create(Duration::from_secs(120)));
}

const JSClass kBareGlobal = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps, nullptr, nullptr, nullptr};

long status_mib(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string_view(key).size())) / 1024;
  }
  return -1;
}

void BM_FreshContextEmptyScript(benchmark::State& state) {
  (void)run("");  // the first context of the process also encodes the engine's built-in code
  auto [tx, rx] = async::channel<script::HostCall>();
  for (auto _ : state) {
    auto out = script::engine::run_script("", tx, run::RunControl::create(Duration::from_secs(60)));
    if (!out) state.SkipWithError(out.error().message.c_str());
  }
}
BENCHMARK(BM_FreshContextEmptyScript)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HostCallRoundTrip(benchmark::State& state) {
  const int calls = static_cast<int>(state.range(0));
  const std::string script = fmt::format("for (let i = 0; i < {}; i++) app.step('s')", calls);
  (void)run("");
  for (auto _ : state) {
    auto out = run(script);
    if (!out) state.SkipWithError(out.error().message.c_str());
  }
  state.SetItemsProcessed(state.iterations() * calls);
  state.counters["us_per_call"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * calls, benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
      benchmark::Counter::kIs1000);
}
BENCHMARK(BM_HostCallRoundTrip)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same round trip without the engine: a thread sends a script::HostCall and
// blocks on its reply; shows what the channel and the thread hand-offs cost.
void BM_ChannelRoundTripOnly(benchmark::State& state) {
  script::HostCallSender tx = serve_calls();
  for (auto _ : state) {
    auto [reply, answer] = async::blocking_oneshot<script::HostAnswer>();
    (void)tx.send(script::HostCall{std::move(reply), "step", {}, std::nullopt});
    benchmark::DoNotOptimize(answer.wait());
  }
}
BENCHMARK(BM_ChannelRoundTripOnly)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Eight scripts at once; the figure is the process's peak resident memory
// above what it held before.
void eight_at_once(benchmark::State& state, const std::string& script, bool expect_success) {
  (void)run("");
  long peak = 0, baseline = 0;
  for (auto _ : state) {
    baseline = status_mib("VmRSS:");
    std::ofstream("/proc/self/clear_refs") << "5";  // restart the peak count
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        if (run(script).has_value() != expect_success) failed.fetch_add(1);
      });
    }
    for (auto& t : threads) t.join();
    peak = status_mib("VmHWM:");
    if (failed.load() != 0) state.SkipWithError("a script did not end as expected");
  }
  state.counters["baseline_MiB"] = static_cast<double>(baseline);
  state.counters["peak_above_MiB"] = static_cast<double>(peak - baseline);
  state.counters["per_script_MiB"] = static_cast<double>(peak - baseline) / 8;
}

void BM_EightScriptsOrdinary(benchmark::State& state) {
  // A journey-like script: steps, a few thousand calls, a little data.
  eight_at_once(state,
                "const seen = [];\n"
                "for (let i = 0; i < 2000; i++) { app.step('step ' + i); seen.push({ i, text: 'row ' + i }) }\n"
                "print(JSON.stringify(seen).length)",
                true);
}
BENCHMARK(BM_EightScriptsOrdinary)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_EightScriptsAtTheirLimit(benchmark::State& state) {
  eight_at_once(state, "const a = []; for (;;) a.push('x'.repeat(4096) + a.length)", false);
}
BENCHMARK(BM_EightScriptsAtTheirLimit)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Loop-heavy scripts: no host call until the end, so that the engine's own
// speed is all that is measured. Each is a body and the expression of its
// result.
struct LoopHeavy {
  const char* name;
  const char* body;
  const char* result;
};
const LoopHeavy kLoopHeavy[] = {
    {"arithmetic",
     "function mix(i) { return (i * 31 + 7) % 1009 }\n"
     "let sum = 0;\n"
     "for (let i = 0; i < 3000000; i++) sum = (sum + mix(i)) % 1000003;\n",
     "String(sum)"},
    {"strings_regexps",
     "const re = /([a-z]+)-(\\d+)/g;\n"
     "let n = 0;\n"
     "for (let i = 0; i < 40000; i++) {\n"
     "  const text = 'item-' + i + ' other-' + (i * 2) + ' none';\n"
     "  for (const m of text.matchAll(re)) n += m[2].length;\n"
     "  if (/^item-\\d+ other/.test(text)) n += text.toUpperCase().indexOf('NONE');\n"
     "}\n",
     "String(n)"},
    {"objects_json",
     "const rows = [];\n"
     "for (let i = 0; i < 60000; i++) rows.push({ id: i, name: 'row ' + ((i * 7919) % 60000), price: (i % 97) / 4 });\n"
     "rows.sort((a, b) => a.name < b.name ? -1 : a.name > b.name ? 1 : 0);\n"
     "const text = JSON.stringify(rows);\n",
     "String(JSON.parse(text).reduce((s, r) => s + r.price, 0))"},
};

// The child's part: evaluates script `which` once in a bare engine, with
// the JIT as the engine has it by default or off, and prints the time of
// the evaluation in nanoseconds. Exit code 1 when the engine failed.
int bare_engine(bool jit, int which) {
  if (!jit) JS::DisableJitBackend();
  if (!JS_Init()) return 1;
  JSContext* cx = JS_NewContext(64u << 20);
  if (!cx || !JS::InitSelfHostedCode(cx)) return 1;
  {
    JS::RealmOptions options;
    JS::RootedObject global(cx, JS_NewGlobalObject(cx, &kBareGlobal, nullptr, JS::FireOnNewGlobalHook, options));
    if (!global) return 1;
    JSAutoRealm realm(cx, global);
    if (!JS::InitRealmStandardClasses(cx)) return 1;
    const std::string script = fmt::format("{}{}", kLoopHeavy[which].body, kLoopHeavy[which].result);
    JS::CompileOptions compile(cx);
    compile.setFileAndLine("journey.js", 1);
    JS::SourceText<mozilla::Utf8Unit> source;
    if (!source.init(cx, script.data(), script.size(), JS::SourceOwnership::Borrowed)) return 1;
    JS::RootedValue result(cx);
    const auto start = std::chrono::steady_clock::now();
    const bool ok = JS::Evaluate(cx, compile, source, &result);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (!ok) return 1;
    std::printf("%lld\n", static_cast<long long>(std::chrono::nanoseconds(elapsed).count()));
  }
  JS_DestroyContext(cx);
  JS_ShutDown();
  return 0;
}

void BM_LoopHeavyScriptHost(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const std::string script = fmt::format("{}print({})", kLoopHeavy[which].body, kLoopHeavy[which].result);
  (void)run("");
  for (auto _ : state) {
    auto out = run(script);
    if (!out) state.SkipWithError(out.error().message.c_str());
  }
  state.SetLabel(kLoopHeavy[which].name);
}
BENCHMARK(BM_LoopHeavyScriptHost)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Each iteration a fresh child process, as each run is a fresh context; the
// time is the child's own figure.
void bare_engine_child(benchmark::State& state, bool jit) {
  const int which = static_cast<int>(state.range(0));
  const std::string command = fmt::format("/proc/{}/exe --bare-engine {} {}", ::getpid(), jit ? "jit" : "nojit", which);
  for (auto _ : state) {
    FILE* child = ::popen(command.c_str(), "r");
    long long ns = -1;
    if (child == nullptr || std::fscanf(child, "%lld", &ns) != 1) ns = -1;
    if (child != nullptr && ::pclose(child) != 0) ns = -1;
    if (ns < 0) {
      state.SkipWithError("the bare engine failed");
      break;
    }
    state.SetIterationTime(static_cast<double>(ns) / 1e9);
  }
  state.SetLabel(kLoopHeavy[which].name);
}

void BM_LoopHeavyScriptBareJitOn(benchmark::State& state) { bare_engine_child(state, true); }
BENCHMARK(BM_LoopHeavyScriptBareJitOn)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

void BM_LoopHeavyScriptBareJitOff(benchmark::State& state) { bare_engine_child(state, false); }
BENCHMARK(BM_LoopHeavyScriptBareJitOff)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--bare-engine") {
    const int which = std::atoi(argv[3]);
    if (which < 0 || which > 2) return 2;
    return bare_engine(std::string_view(argv[2]) == "jit", which);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
