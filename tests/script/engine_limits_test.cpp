// The engine's limits: stopping a script at the deadline or when the run
// ends, releasing a script that waits in a host call, the stack and memory
// limits, and scripts that try to exhaust them. Whatever a script does, the
// process survives and the deadline holds.
#include "script/engine_host.hpp"
#include "script/engine_memory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "support/sanitizers.hpp"

namespace qn {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Ran;
using testing::run_with_host;
using testing::kSlowdown;
using testing::SeenCall;

std::chrono::milliseconds ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d); }

// Peak resident memory of the process since the last reset, in MiB.
long peak_rss_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6)) / 1024;
  }
  return -1;
}
long rss_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6)) / 1024;
  }
  return -1;
}
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// How far past its limit a script's engine may get, as the engine accounts
// it, before it is stopped.
constexpr std::size_t kEngineSlack = std::size_t{16} << 20;

// Runs `script` under a RunControl with `timeout`; returns the run and the
// time from the deadline to the script's end.
struct Timed {
  Ran ran;
  std::shared_ptr<run::RunControl> control;
  Clock::duration after_deadline{};
};
Timed run_timed(const std::string& script, Duration timeout, testing::Serve serve = testing::answer_null) {
  auto control = run::RunControl::create(timeout);
  Timed t{{}, control, {}};
  t.ran = run_with_host(script, std::move(serve), control);
  t.after_deadline = Clock::now() - control->deadline();
  return t;
}

TEST(EngineLimits, EndlessLoopStopsAtTheDeadline) {
  // Best of three, so that a loaded machine's scheduling does not decide. The
  // 250 ms count from the script's first call (the control restarts then), so
  // that a slow start cannot eat them.
  Clock::duration best = Clock::duration::max();
  for (int i = 0; i < 3; ++i) {
    auto control = run::RunControl::create(Duration::from_secs(60));
    const Duration timeout = Duration::from_millis(250 * kSlowdown);
    Ran r = run_with_host(
        "app.step('go');\nwhile (true) {}",
        [&](const SeenCall&, script::HostCallReceiver&) -> std::optional<script::HostAnswer> {
          control->restart(timeout);
          return script::HostAnswer::value(nullptr);
        },
        control);
    const auto after_deadline = Clock::now() - control->deadline();
    ASSERT_FALSE(r.outcome.has_value());
    EXPECT_EQ(r.outcome.error(), (script::ScriptError{std::string(script::engine::kStoppedText), 2}));
    EXPECT_EQ(control->failure(), (run::RunFailure{run::RunControl::timeout_message(timeout), std::nullopt, false,
                                                   run::RunResult::failed}));
    EXPECT_LT(after_deadline, 1s * kSlowdown);
    best = std::min(best, after_deadline);
  }
  // The watchdog asks every 10 ms; a few of its periods leave room for a
  // loaded machine while still catching a stop that waits for anything else.
  if (kSlowdown == 1) {
    EXPECT_LT(best, 200ms) << ms(best).count() << " ms after the deadline";
  }
}

TEST(EngineLimits, AnEndedRunStopsTheScriptAtOnce) {
  auto control = run::RunControl::create(Duration::from_secs(60));
  std::atomic<bool> looping{false};
  Clock::time_point ended_at;
  auto ender = std::async(std::launch::async, [&] {
    while (!looping.load()) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(100ms);
    ended_at = Clock::now();
    control->set_failure(run::RunFailure{"the page crashed", std::nullopt, false, run::RunResult::error});
  });
  Ran r = run_with_host(
      "app.step('loop');\nfor (;;) { try { for (;;) {} } catch (e) {} }",
      [&](const SeenCall&, script::HostCallReceiver&) -> std::optional<script::HostAnswer> {
        looping = true;
        return script::HostAnswer::value(nullptr);
      },
      control);
  const auto stopped_at = Clock::now();
  ender.get();
  ASSERT_FALSE(r.outcome.has_value());
  EXPECT_EQ(r.outcome.error(), (script::ScriptError{std::string(script::engine::kStoppedText), 2}));
  EXPECT_EQ(control->failure()->message, "the page crashed");  // the recorded failure stays
  EXPECT_LT(stopped_at - ended_at, 200ms * kSlowdown) << ms(stopped_at - ended_at).count() << " ms";
}

TEST(EngineLimits, ScriptWaitingInAHostCallIsReleasedByDroppingTheCall) {
  // The step loop holds the call until the run is over, then drops it; the
  // script catches the error, goes on, and is stopped by the interrupt. The
  // run times out once the call is held (not at a deadline that a busy
  // machine may reach before the script has even started).
  std::shared_ptr<run::RunControl> control = run::RunControl::create(Duration::from_secs(60));
  // CPU seconds of the whole process while the call was held past the
  // deadline; measured only once the call was held that long.
  std::optional<double> busy;
  Ran r = run_with_host(
      "let message = '';\ntry { app.wait(60000) } catch (e) { message = e.message }\nwhile (true) {}",
      [&](const SeenCall& c, script::HostCallReceiver&) -> std::optional<script::HostAnswer> {
        if (c.op != "wait") return script::HostAnswer::value(nullptr);
        control->time_out();
        while (!control->is_over()) std::this_thread::sleep_for(5ms);
        // Past the deadline the script still waits here; nothing may spin
        // meanwhile (the watchdog keeps its regular period).
        const std::clock_t cpu = std::clock();
        std::this_thread::sleep_for(300ms);
        busy = static_cast<double>(std::clock() - cpu) / CLOCKS_PER_SEC;
        return std::nullopt;
      },
      control);
  ASSERT_FALSE(r.outcome.has_value());
  // Stopped in the loop after the call: the call returned and was caught.
  EXPECT_EQ(r.outcome.error().message, script::engine::kStoppedText);
  ASSERT_EQ(r.calls.size(), 1u);
  // Released when the call is dropped, not when the wait or the run's 60 s end.
  EXPECT_LT(r.elapsed, 30s);
  ASSERT_TRUE(busy.has_value()) << "the call was never held past the deadline";
  EXPECT_LT(*busy, 0.15 * kSlowdown) << "CPU seconds spent while the script waited";
}

TEST(EngineLimits, TooMuchRecursion) {
  Ran r = run_with_host("function f(n) { return f(n + 1) + 1 }\nf(0)");
  ASSERT_FALSE(r.outcome.has_value());
  EXPECT_EQ(r.outcome.error(), (script::ScriptError{std::string(script::engine::kTooMuchRecursionText), 1}));

  // The script may catch it and go on.
  r = run_with_host(
      "function f(n) { return f(n + 1) + 1 }\n"
      "try { f(0) } catch (e) { print('caught ' + (e instanceof InternalError)) }\n"
      "function depth(n) { return n === 0 ? 0 : 1 + depth(n - 1) }\n"
      "print(depth(1000))");
  ASSERT_TRUE(r.outcome.has_value()) << r.outcome.error().message;
  ASSERT_EQ(r.calls.size(), 2u);
  EXPECT_EQ(r.calls[0].args[0], "caught true");
  EXPECT_EQ(r.calls[1].args[0], "1000");
}

TEST(EngineLimits, NormalMemoryUseIsNotRefused) {
  // 30 MiB held at once, and 256 MiB allocated and dropped in turn: the
  // memory freed (also by the engine's helper threads) is credited.
  script::memory::reset_ended_peak();
  Ran r = run_with_host(
      "const keep = [];\n"
      "for (let i = 0; i < 30; i++) keep.push('k'.repeat(1 << 20) + i);\n"
      "for (let i = 0; i < 256; i++) { const s = 'x'.repeat(1 << 20) + i; if (s.indexOf('y') >= 0) throw 1 }\n"
      "const objects = []; for (let i = 0; i < 100000; i++) objects.push({ i, text: 'item ' + i });\n"
      "print(keep.length, objects.length)");
  ASSERT_TRUE(r.outcome.has_value()) << r.outcome.error().message;
  ASSERT_EQ(r.calls.size(), 1u);
  EXPECT_EQ(r.calls[0].args[0], "30 100000");
  EXPECT_TRUE(script::memory::hooks_installed());

  // The engine's accounting sees what a script holds: 30 buffers of 1 MiB.
  script::memory::reset_ended_peak();
  r = run_with_host(
      "const keep = [];\n"
      "for (let i = 0; i < 30; i++) keep.push(new Uint8Array(1 << 20).fill(i));\n"
      "print(keep.length)");
  ASSERT_TRUE(r.outcome.has_value()) << r.outcome.error().message;
  EXPECT_GE(script::memory::ended_peak(), std::size_t{30} << 20);
  EXPECT_LT(script::memory::ended_peak(), script::engine::kMemoryLimit);
}

TEST(EngineLimits, HostileScriptsEndWithinTheirMemoryOrDeadline) {
  // Scripts that go past the memory limit end with the engine's out-of-memory
  // text long before their (generous) deadline; scripts that catch every
  // engine error and go on end at their deadline.
  const char* const out_of_memory[] = {
      "const s = 'x'.repeat(2 ** 29); s.indexOf('y')",
      "let s = 'x'; for (;;) { s += s; s.indexOf('y') }",
      "const a = []; for (;;) a.push('x'.repeat(1000) + a.length)",
      "const a = []; for (;;) a.push({ a: 1, b: 2 })",
      "const m = new Map(); for (let i = 0; ; i++) m.set(i, [i])",
      "new ArrayBuffer(2 ** 30)",
      "const keep = []; for (;;) keep.push(new Uint8Array(1 << 24).fill(7))",
      "const a = []; a[2 ** 31] = 1; a.sort()",
      "'x'.repeat(2 ** 25).split('')",
      "JSON.stringify(Array.from({ length: 2 ** 22 }, (_, i) => 'v' + i).map(v => v.repeat(20)))",
      "const a = []; try { for (;;) a.push('x'.repeat(1000) + a.length) } catch (e) {} for (;;) a.push([1])",
  };
  const char* const until_deadline[] = {
      "for (;;) { try { new ArrayBuffer(2 ** 30) } catch (e) {} }",
      "function f() { f() }\nfor (;;) { try { f() } catch (e) {} }",
      // Catastrophic backtracking: the engine's backtrack limit, then the deadline.
      "try { /(x+x+)+y/.test('x'.repeat(40)) } catch (e) {} for (;;) {}",
      "for (;;) { try { /^(a|a)*$/.test('a'.repeat(30) + 'b') } catch (e) {} }",
      "Promise.resolve(1).then(() => { for (;;) {} }); for (;;) {}",
  };
  // 64 MiB for the script, what the engine needs besides, and slack for
  // memory not yet given back to the system.
  long resident_bound_mib = 320;
#ifdef QN_TEST_ASAN
  // AddressSanitizer adds its shadow memory (an eighth of what is touched)
  // and keeps freed blocks in its quarantine (up to 256 MiB) before reusing
  // them: the script's own bound above is the same, the process holds more
  // for it (about 380 MiB at most was seen).
  resident_bound_mib = resident_bound_mib * 9 / 8 + 256;
#endif
  // (ThreadSanitizer's shadow memory stays within the plain bound here: about
  // 130 MiB at most was seen.)
  const auto baseline = rss_mib();
  auto reset_peaks = [] {
    reset_peak_rss();
    script::memory::reset_ended_peak();
  };
  auto check_memory = [&](const char* script) {
    // The engine's own accounting of the script (its large allocations and
    // its GC heap): the limit, and what small allocations that always succeed
    // add before the interrupt stops the script.
    const std::size_t engine_peak = script::memory::ended_peak();
    EXPECT_LT(engine_peak, script::engine::kMemoryLimit + kEngineSlack) << script << ": " << (engine_peak >> 20) << " MiB";
    const long resident = peak_rss_mib() - baseline;
    EXPECT_LT(resident, resident_bound_mib) << script << ": " << resident << " MiB";
  };
  for (const char* script : out_of_memory) {
    reset_peaks();
    // The memory limit ends these (the text says which limit did): the
    // deadline is only there so that a script the limit misses ends here
    // with the run's text instead of running on. They take about a second
    // alone and many times that on a busy machine, so the deadline is far
    // from them.
    Timed t = run_timed(script, Duration::from_secs(100 * kSlowdown));
    ASSERT_FALSE(t.ran.outcome.has_value()) << script;
    EXPECT_EQ(t.ran.outcome.error().message, script::engine::kOutOfMemoryText) << script;
    check_memory(script);
  }
  for (const char* script : until_deadline) {
    // Best of three, so that a loaded machine's scheduling does not decide;
    // a script the deadline cannot stop misses it every time.
    Clock::duration best = Clock::duration::max();
    for (int attempt = 0; attempt < 3 && best >= 300ms * kSlowdown; ++attempt) {
      reset_peaks();
      Timed t = run_timed(script, Duration::from_millis(800 * kSlowdown));
      ASSERT_FALSE(t.ran.outcome.has_value()) << script;
      EXPECT_EQ(t.ran.outcome.error().message, script::engine::kStoppedText) << script;
      best = std::min(best, t.after_deadline);
      check_memory(script);
    }
    EXPECT_LT(best, 300ms * kSlowdown) << script << ": " << ms(best).count() << " ms after the deadline";
  }
}

TEST(EngineLimits, BudgetsAreKeptPerScript) {
  // Four scripts hold 40 MiB each at the same time (more than one limit
  // together) and succeed, while a fifth one that goes past its own limit fails.
  const std::string holder =
      "const keep = []; for (let i = 0; i < 40; i++) keep.push('h'.repeat(1 << 20) + i);\n"
      "app.wait(0); print(keep.length)";
  std::vector<std::future<Ran>> runs;
  for (int i = 0; i < 4; ++i) runs.push_back(std::async(std::launch::async, [&] { return run_with_host(holder); }));
  Ran hostile = run_with_host("const a = []; for (;;) a.push('x'.repeat(4096) + a.length)");
  for (auto& f : runs) {
    Ran r = f.get();
    ASSERT_TRUE(r.outcome.has_value()) << r.outcome.error().message;
    EXPECT_EQ(r.calls.back().args[0], "40");
  }
  ASSERT_FALSE(hostile.outcome.has_value());
  EXPECT_EQ(hostile.outcome.error().message, script::engine::kOutOfMemoryText);
}

TEST(EngineLimits, SmallThreadStackStillCatchesRecursion) {
  // A thread with a small stack gets a proportionally smaller quota; deep
  // recursion is still caught by the engine.
  std::packaged_task<script::ScriptOutcome()> task([] {
    auto [tx, rx] = async::channel<script::HostCall>();
    rx.close();
    return script::engine::run_script("function f() { return f() + 1 }\nf()", tx,
                              run::RunControl::create(Duration::from_secs(5)));
  });
  auto result = task.get_future();
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 1 << 20);  // 1 MiB in all
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* p) -> void* {
                  (*static_cast<std::packaged_task<script::ScriptOutcome()>*>(p))();
                  return nullptr;
                },
                &task),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  script::ScriptOutcome out = result.get();
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message, script::engine::kTooMuchRecursionText);
}

}  // namespace
}  // namespace qn
