#include "script/engine.hpp"

#include "api/operations.hpp"
#include "core/json_mend.hpp"
#include "core/utf8.hpp"
#include "script/engine_memory.hpp"
#include "run/control.hpp"

#include <jsapi.h>
#include <jsfriendapi.h>

#include <js/Array.h>
#include <js/BuildId.h>
#include <js/CallAndConstruct.h>
#include <js/CharacterEncoding.h>
#include <js/CompilationAndEvaluation.h>
#include <js/CompileOptions.h>
#include <js/Context.h>
#include <js/ContextOptions.h>
#include <js/Conversions.h>
#include <js/ErrorReport.h>
#include <js/Exception.h>
#include <js/GCAPI.h>
#include <js/Initialization.h>
#include <js/Interrupt.h>
#include <js/Object.h>
#include <js/Promise.h>
#include <js/PropertyAndElement.h>
#include <js/Proxy.h>
#include <js/Realm.h>
#include <js/SourceText.h>
#include <js/Stack.h>
#include <js/String.h>
#include <js/friend/ErrorMessages.h>

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

namespace qn::script {

void throw_exception_from_error(const ScriptError& e, const boost::source_location&) {
  if (e.line) throw std::runtime_error(fmt::format("line {}: {}", *e.line, e.message));
  throw std::runtime_error(e.message);
}

namespace engine {
namespace {

using namespace std::chrono_literals;

// The prelude's own file name; never journey.js, so that the first
// "journey.js:" of a stack text is the script's innermost frame.
constexpr const char* kPreludeName = "qn-prelude.js";
constexpr const char* kScriptFile = "journey.js";
static_assert(std::string_view(kScriptFile) == kScriptName);

// How often the watchdog asks every running script's engine to consult its
// interrupt callback (the engine does so only when asked).
constexpr auto kInterruptPeriod = 10ms;

// Stack left unused below the engine's limit, for the engine's own C++ code.
constexpr std::size_t kStackMargin = std::size_t{256} << 10;

// The prelude: an immediately invoked strict function that receives the host
// function, defines app, print and console, and keeps the host function out of
// the script's reach. The intrinsics it relies on are taken before the script
// runs, so a script that replaces JSON or Object members cannot change what
// reaches the step loop. The members of app come from the table of the
// journey API's operations (app_member), between these two parts.
constexpr std::string_view kPreludeHead = R"JS((function (host) {
  "use strict";
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const freeze = Object.freeze;
  const define = Object.defineProperty;
  const ownDescriptor = Reflect.getOwnPropertyDescriptor;
  const ErrorCtor = Error;
  const StringCtor = String;
  const NumberCtor = Number;
  const global = globalThis;

  function call(op, args) {
    let stack = "";
    try {
      const s = new ErrorCtor().stack;
      if (typeof s === "string") stack = s;
    } catch (e) {}
    const r = parse(host(op, stringify(args), stack));
    const err = ownDescriptor(r, "err");
    if (err !== undefined && err.value !== undefined) throw new ErrorCtor(err.value);
    const ok = ownDescriptor(r, "ok");
    return ok === undefined ? undefined : ok.value;
  }
  function fmt(v) {
    if (typeof v === "string") return v;
    if (v === undefined) return "undefined";
    let s;
    try {
      s = stringify(v);
    } catch (e) {
      s = undefined;
    }
    return s === undefined ? StringCtor(v) : s;
  }
  function opt(v) {
    return v === undefined ? null : v;
  }
  function val(v) {
    if (v !== null && typeof v === "object") {
      const s = v.secret;
      if (typeof s === "string") return { secret: s };
    }
    if (v === undefined || v === null) return "";
    return StringCtor(v);
  }
  function print(...parts) {
    let text = "";
    for (let i = 0; i < parts.length; i++) text += (i === 0 ? "" : " ") + fmt(parts[i]);
    call("print", [text]);
  }

  const app = freeze({
)JS";

constexpr std::string_view kPreludeTail = R"JS(  });
  const console = freeze({ log: print });
  define(global, "app", { value: app, writable: false, enumerable: true, configurable: false });
  define(global, "print", { value: print, writable: false, enumerable: true, configurable: false });
  define(global, "console", { value: console, writable: false, enumerable: true, configurable: false });
})(__qn);
)JS";

// The argument a member hands on for parameter `p`.
std::string prelude_argument(const api::Param& p) {
  switch (p.arg) {
    case api::Arg::value: return fmt::format("opt({})", p.name);
    case api::Arg::text: return fmt::format("StringCtor({})", p.name);
    case api::Arg::optional_text: return fmt::format("{0} === undefined ? null : StringCtor({0})", p.name);
    case api::Arg::number: return fmt::format("NumberCtor({})", p.name);
    case api::Arg::text_or_secret: return fmt::format("val({})", p.name);
    case api::Arg::condition: break;
  }
  return {};
}

// The source of one member of app, e.g.
//     click(sel, opts) { call("click", [opt(sel), opt(opts)]); },
// without its line break.
std::string app_member(const api::Operation& o) {
  std::string params;
  std::string args;
  const api::Param* condition = nullptr;
  for (const api::Param& p : o.params()) {
    if (!params.empty()) params += ", ";
    params += p.name;
    if (p.arg == api::Arg::condition) {
      condition = &p;
      continue;
    }
    if (!args.empty()) args += ", ";
    args += prelude_argument(p);
  }
  if (condition) {
    // The call is made only when the condition does not hold.
    return fmt::format(R"JS(    {0}({1}) {{
      if (!{2}) call("{0}", [{3}]);
    }},)JS",
                       o.name, params, condition->name, args);
  }
  switch (o.answer) {
    case api::Answer::nothing:
      return fmt::format(R"JS(    {0}({1}) {{ call("{0}", [{2}]); }},)JS", o.name, params, args);
    case api::Answer::value:
      return fmt::format(R"JS(    {0}({1}) {{ return call("{0}", [{2}]); }},)JS", o.name, params, args);
    case api::Answer::secret_reference:
      // The text is taken once: the call and the reference name the same secret.
      return fmt::format(R"JS(    {0}({1}) {{
      const n = {2};
      call("{0}", [n]);
      return freeze({{ secret: n }});
    }},)JS",
                         o.name, params, args);
  }
  return {};
}

// The whole prelude, made once.
const std::string& prelude() {
  static const std::string text = [] {
    std::string out(kPreludeHead);
    for (const api::Operation& o : api::kOperations) {
      out += app_member(o);
      out += '\n';
    }
    out += kPreludeTail;
    return out;
  }();
  return text;
}

// --- process-wide engine state --------------------------------------------

std::atomic<int> g_live_contexts{0};

bool build_id(JS::BuildIdCharVector* id) {
  static constexpr char kId[] = "quarnel-agent-mozjs-102";
  return id->append(kId, sizeof kId - 1);
}

// The self-hosted code of the engine, encoded once by the first context and
// decoded by the later ones (parsing it costs tens of milliseconds).
struct SelfHostedCache {
  std::mutex mu;
  std::vector<std::uint8_t> data;  // never changes once ready
  bool ready = false;
};
SelfHostedCache& self_hosted_cache() {
  static auto* cache = new SelfHostedCache;  // outlives the engine's shutdown
  return *cache;
}
bool write_self_hosted(JSContext*, JS::SelfHostedCache span) {
  auto& c = self_hosted_cache();
  std::lock_guard<std::mutex> lock(c.mu);
  if (!c.ready) {
    c.data.assign(span.begin(), span.end());
    c.ready = true;
  }
  return true;
}

void shutdown_engine() {
  // A context still alive (a script thread that outlived main) makes a
  // shutdown unsafe; the process is ending anyway.
  if (g_live_contexts.load() == 0) JS_ShutDown();
}

class Watchdog;
Watchdog& watchdog();
void wake_watchdog() noexcept;

struct EngineInit {
  bool ok = false;
  std::string error;
};

const EngineInit& engine_init() {
  static const EngineInit init = [] {
    EngineInit r;
    JS::SetProcessBuildIdOp(&build_id);
    // Interpreted only: the engine generates no machine code, so none of its
    // compilers (baseline interpreter, baseline and optimising JIT, the
    // regular expression compiler, WebAssembly) ever runs on a page's
    // texts, and the process maps no executable memory for them. A journey's
    // script is short and synchronous and waits on the page most of its time.
    JS::DisableJitBackend();
    if (const char* why = JS_InitWithFailureDiagnostic()) {
      r.error = fmt::format("cannot initialise the engine: {}", why);
      return r;
    }
    memory::install_hooks();
    run::RunControl::set_end_hook(&wake_watchdog);
    std::atexit(&shutdown_engine);
    r.ok = true;
    return r;
  }();
  return init;
}

// --- per-context state ------------------------------------------------------

enum class Stop { none, run_ended, out_of_memory };

struct ScriptState {
  const HostCallSender* calls = nullptr;
  run::RunControl* control = nullptr;
  Stop stop = Stop::none;
  std::optional<std::uint32_t> stop_line;
  int over_limit_seen = 0;  // interrupts that found the memory budget exceeded
};

const JSClass kGlobalClass = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps, nullptr, nullptr, nullptr};

// The watchdog: one thread for the process that, while scripts run, asks
// each of their engines to consult its interrupt callback every
// kInterruptPeriod, at once when a RunControl ends or a budget is exceeded,
// and at the earliest deadline.
class Watchdog {
 public:
  struct Entry {
    JSContext* cx;
    run::RunControl* control;
  };

  void add(Entry* e) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      live_.push_back(e);
      if (!started_) {
        started_ = true;
        std::thread([this] { loop(); }).detach();
      }
    }
    cv_.notify_one();
  }

  void remove(Entry* e) {
    std::lock_guard<std::mutex> lock(mu_);
    live_.erase(std::remove(live_.begin(), live_.end(), e), live_.end());
  }

  void wake() noexcept {
    woken_.store(true, std::memory_order_release);
    cv_.notify_one();
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return !live_.empty(); });
      // The period is SpiderMonkey's cadence of interrupt checks, real time
      // whatever clock a run has; the thread waits on its condition, which
      // a run's end wakes at once.
      std::chrono::nanoseconds wait = kInterruptPeriod;
      for (Entry* e : live_) {
        // The deadline lock of the RunControl (and the lock of a test's
        // clock) are the only other locks taken here, never while it waits.
        // The deadline is on the run's clock: what is left of it is waited
        // for. A deadline already past is served by the regular period (its
        // script may be waiting in a host call).
        if (!e->control) continue;
        const auto left = e->control->deadline() - e->control->clock().now();
        if (left > left.zero() && left < wait) wait = left;
      }
      cv_.wait_for(lock, wait, [&] { return woken_.exchange(false, std::memory_order_acq_rel); });
      for (Entry* e : live_) JS_RequestInterruptCallback(e->cx);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Entry*> live_;
  std::atomic<bool> woken_{false};
  bool started_ = false;
};

Watchdog& watchdog() {
  static auto* w = new Watchdog;  // its thread runs until the process ends
  return *w;
}

void wake_watchdog() noexcept { watchdog().wake(); }

void budget_waker(void*) noexcept { wake_watchdog(); }

// Keeps a context registered with the watchdog for its lifetime.
class Watched {
 public:
  Watched(JSContext* cx, run::RunControl* control) : entry_{cx, control} { watchdog().add(&entry_); }
  ~Watched() { watchdog().remove(&entry_); }
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;

 private:
  Watchdog::Entry entry_;
};

// The native stack the engine may use on this thread: kStackLimit, less when
// the thread's stack is too small to leave a margin below it.
std::size_t stack_quota() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return kStackLimit;
  void* addr = nullptr;
  std::size_t size = 0;
  pthread_attr_getstack(&attr, &addr, &size);
  pthread_attr_destroy(&attr);
  if (size == 0 || size >= kStackLimit + kStackMargin) return kStackLimit;
  return size > 2 * kStackMargin ? size - kStackMargin : size / 2;
}

// Text of a JS string as UTF-8 (lone surrogates become U+FFFD). Written
// straight into our own buffer: no engine allocation is handed to us.
std::string to_utf8(JSContext* cx, JSString* s) {
  if (!s) return {};
  JS::RootedString str(cx, s);
  JSLinearString* linear = JS_EnsureLinearString(cx, str);
  if (!linear) {
    JS_ClearPendingException(cx);
    return {};
  }
  std::size_t length = JS::GetDeflatedUTF8StringLength(linear);
  std::string out(length, '\0');
  auto done = JS_EncodeStringToUTF8BufferPartial(cx, str, mozilla::Span<char>(out.data(), out.size()));
  if (!done) return {};
  out.resize(mozilla::Get<1>(*done));
  return out;
}

// Any value as text (String(v)); the empty text when that throws.
std::string value_text(JSContext* cx, JS::HandleValue v) {
  if (v.isString()) return to_utf8(cx, v.toString());
  JSString* s = JS::ToString(cx, v);
  if (!s) {
    JS_ClearPendingException(cx);
    return {};
  }
  return to_utf8(cx, s);
}

bool get_property(JSContext* cx, JS::HandleObject obj, const char* name, JS::MutableHandleValue out) {
  if (JS_GetProperty(cx, obj, name, out)) return true;
  JS_ClearPendingException(cx);
  out.setUndefined();
  return false;
}

std::string_view type_name(JSContext* cx, JS::HandleValue v) {
  // The names follow the type tags of the engine the journey API was first
  // written for; "uninitialized", "exception" and "module" have no
  // SpiderMonkey value a script can throw.
  if (v.isUndefined()) return "undefined";
  if (v.isNull()) return "null";
  if (v.isBoolean()) return "bool";
  if (v.isInt32()) return "int";
  if (v.isDouble()) {
    double d = v.toDouble();
    bool whole = std::isfinite(d) && std::trunc(d) == d && d >= -2147483648.0 && d <= 2147483647.0 &&
                 !(d == 0 && std::signbit(d));
    return whole ? "int" : "float";
  }
  if (v.isString()) return "string";
  if (v.isSymbol()) return "symbol";
  if (v.isBigInt()) return "big_int";
  if (v.isObject()) {
    JS::RootedObject obj(cx, &v.toObject());
    bool is_array = false;
    if (!JS::IsArrayObject(cx, obj, &is_array)) JS_ClearPendingException(cx);
    if (is_array) return "array";
    if (JS::IsCallable(obj)) return JS::IsConstructor(obj) ? "constructor" : "function";
    if (JS::IsPromiseObject(obj)) return "promise";
    if (js::IsProxy(obj)) return "proxy";
    return "object";
  }
  return "Unknown type";
}

ScriptError error_object(JSContext* cx, JS::HandleObject obj) {
  bool over_recursed = false;
  if (JSErrorReport* report = JS_ErrorFromException(cx, obj)) {
    over_recursed = report->errorNumber == JSMSG_OVER_RECURSED;
  }
  JS::RootedValue v(cx);
  std::string message;
  get_property(cx, obj, "message", &v);
  if (!v.isUndefined()) message = value_text(cx, v);

  std::optional<std::string> name;
  get_property(cx, obj, "name", &v);
  if (v.isString()) name = to_utf8(cx, v.toString());

  std::optional<std::uint32_t> line;
  get_property(cx, obj, "stack", &v);
  if (v.isString()) line = stack_line(to_utf8(cx, v.toString()));
  if (!line) {
    get_property(cx, obj, "lineNumber", &v);
    if (v.isNumber()) {
      double d = v.toNumber();
      if (d >= 0 && d <= 4294967295.0) line = static_cast<std::uint32_t>(d);
    }
  }
  if (over_recursed) return ScriptError{std::string(kTooMuchRecursionText), line};
  if (name && !name->empty() && *name != "Error") return ScriptError{fmt::format("{}: {}", *name, message), line};
  return ScriptError{std::move(message), line};
}

}  // namespace

// The ScriptError of a thrown value (engine::script_error).
ScriptError script_error(JSContext* cx, JS::HandleValue v) {
  if (v.isObject()) {
    JS::RootedObject obj(cx, &v.toObject());
    js::ESClass cls = js::ESClass::Other;
    if (!JS::GetBuiltinClass(cx, obj, &cls)) JS_ClearPendingException(cx);
    if (cls == js::ESClass::Error) return error_object(cx, obj);
  }
  if (v.isString()) return ScriptError{to_utf8(cx, v.toString()), std::nullopt};
  return ScriptError{fmt::format("uncaught {}", type_name(cx, v)), std::nullopt};
}

// --- contexts ----------------------------------------------------------------

// The engine allows one context per thread at a time.
static thread_local bool t_context_alive = false;

struct Context::Impl {
  memory::Budget budget{kMemoryLimit};
  bool owns_thread_slot = false;
  std::optional<memory::Scope> scope;
  JSContext* cx = nullptr;
  JS::PersistentRootedObject* global = nullptr;
  JS::Realm* previous_realm = nullptr;
  bool in_realm = false;
  ScriptState* script = nullptr;  // set while a script runs

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  ~Impl() {
    if (cx) {
      if (in_realm) JS::LeaveRealm(cx, previous_realm);
      delete global;
      global = nullptr;
      JS_SetContextPrivate(cx, nullptr);
      JS_DestroyContext(cx);
      g_live_contexts.fetch_sub(1);
    }
    scope.reset();
    if (owns_thread_slot) t_context_alive = false;
  }

  void sample_gc() noexcept {
    std::size_t bytes = JS_GetGCParameter(cx, JSGC_BYTES);
    bytes += JS_GetGCParameter(cx, JSGC_NURSERY_BYTES);
    budget.set_gc_bytes(bytes);
  }
};

namespace {

Context::Impl* impl_of(JSContext* cx) { return static_cast<Context::Impl*>(JS_GetContextPrivate(cx)); }

// The pending exception's text for the "script engine: {}" failures.
std::string pending_error_text(JSContext* cx, std::string_view fallback) {
  if (!JS_IsExceptionPending(cx)) return std::string(fallback);
  if (JS_IsThrowingOutOfMemory(cx)) {
    JS_ClearPendingException(cx);
    return "out of memory";
  }
  JS::RootedValue v(cx);
  if (!JS_GetPendingException(cx, &v)) {
    JS_ClearPendingException(cx);
    return std::string(fallback);
  }
  JS_ClearPendingException(cx);
  ScriptError e = script_error(cx, v);
  return e.message.empty() ? std::string(fallback) : e.message;
}

// The line of journey.js that is running now, from a fresh stack capture.
std::optional<std::uint32_t> current_line(JSContext* cx) {
  JS::RootedObject stack(cx);
  if (!JS::CaptureCurrentStack(cx, &stack, JS::StackCapture(JS::MaxFrames(64))) || !stack) {
    JS_ClearPendingException(cx);
    return std::nullopt;
  }
  JS::RootedString text(cx);
  if (!JS::BuildStackString(cx, nullptr, stack, &text) || !text) {
    JS_ClearPendingException(cx);
    return std::nullopt;
  }
  return stack_line(to_utf8(cx, text));
}

// The interrupt callback (engine::interrupt_check plus the memory budget):
// false stops the script with an error it cannot catch.
bool interrupt_check(JSContext* cx) {
  Context::Impl* impl = impl_of(cx);
  if (!impl || !impl->script) return true;
  ScriptState& st = *impl->script;
  if (st.stop != Stop::none) return false;
  impl->sample_gc();
  if (impl->budget.over_limit()) {
    // Collect garbage first; a use still past the limit at the next
    // consultation as well stops the script.
    JS_GC(cx);
    impl->sample_gc();
    if (impl->budget.over_limit() && ++st.over_limit_seen >= 2) {
      st.stop = Stop::out_of_memory;
      return false;
    }
    if (!impl->budget.over_limit()) st.over_limit_seen = 0;
    if (st.over_limit_seen > 0) wake_watchdog();  // look again soon
  }
  if (st.control && st.control->is_over()) {
    st.stop = Stop::run_ended;
    try {
      st.stop_line = current_line(cx);
    } catch (...) {
      st.stop_line.reset();  // the line is a courtesy; the stop is not
    }
    return false;
  }
  return true;
}

void on_gc(JSContext* cx, JSGCStatus status, JS::GCReason, void*) {
  if (status != JSGC_END) return;
  if (Context::Impl* impl = impl_of(cx)) impl->sample_gc();
}

boost::system::result<std::unique_ptr<Context::Impl>, std::string> create_impl() {
  const EngineInit& init = engine_init();
  if (!init.ok) return init.error;
  if (t_context_alive) return std::string("this thread already has an engine context");
  auto impl = std::make_unique<Context::Impl>();
  impl->owns_thread_slot = true;
  t_context_alive = true;
  impl->scope.emplace(impl->budget);
  impl->cx = JS_NewContext(static_cast<std::uint32_t>(kMemoryLimit));
  if (!impl->cx) return std::string("cannot create an engine context");
  g_live_contexts.fetch_add(1);
  JSContext* cx = impl->cx;
  JS_SetContextPrivate(cx, impl.get());
  JS_SetNativeStackQuota(cx, stack_quota());
  // WebAssembly memories are mapped outside the memory budget, and journey
  // scripts have no use for them.
  JS::ContextOptionsRef(cx).setWasm(false).setWasmForTrustedPrinciples(false);

  // Promise reactions go to a queue that is never run: a script runs
  // synchronously from its first line to its last (without a queue at all
  // the engine cannot take a promise reaction). It must exist before the
  // built-in code is set up.
  if (!js::UseInternalJobQueues(cx)) return pending_error_text(cx, "cannot create the job queue");
  JS::SelfHostedCache cached;
  bool have_cache = false;
  {
    auto& c = self_hosted_cache();
    std::lock_guard<std::mutex> lock(c.mu);
    if (c.ready) {
      cached = JS::SelfHostedCache(c.data.data(), c.data.size());
      have_cache = true;
    }
  }
  if (!JS::InitSelfHostedCode(cx, cached, have_cache ? nullptr : &write_self_hosted))
    return pending_error_text(cx, "cannot initialise the engine's built-in code");

  if (!JS_AddInterruptCallback(cx, &interrupt_check)) return std::string("cannot install the interrupt callback");
  JS_SetGCCallback(cx, &on_gc, nullptr);

  JS::RealmOptions options;
  JS::RootedObject global(cx, JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, options));
  if (!global) return pending_error_text(cx, "cannot create the global object");
  impl->global = new JS::PersistentRootedObject(cx, global);
  impl->previous_realm = JS::EnterRealm(cx, global);
  impl->in_realm = true;
  if (!JS::InitRealmStandardClasses(cx)) return pending_error_text(cx, "cannot create the standard objects");
  impl->sample_gc();
  return impl;
}

std::string valid_utf8(std::string_view text) {
  return utf8::is_valid(text) ? std::string(text) : utf8::lossy(text);
}

// Takes the pending exception (or the reason the engine stopped without
// one) as a ScriptError.
ScriptError take_error(Context::Impl& impl) {
  JSContext* cx = impl.cx;
  ScriptState* st = impl.script;
  if (JS_IsExceptionPending(cx)) {
    bool oom = JS_IsThrowingOutOfMemory(cx);
    JS::RootedValue v(cx);
    bool got = JS_GetPendingException(cx, &v);
    JS_ClearPendingException(cx);
    if (oom || !got) return ScriptError{std::string(kOutOfMemoryText), std::nullopt};
    return script_error(cx, v);
  }
  if (st && st->stop == Stop::run_ended) return ScriptError{std::string(kStoppedText), st->stop_line};
  if ((st && st->stop == Stop::out_of_memory) || impl.budget.over_limit())
    return ScriptError{std::string(kOutOfMemoryText), std::nullopt};
  return ScriptError{"the engine stopped the script without an error", std::nullopt};
}

bool host_native(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  Context::Impl* impl = impl_of(cx);
  if (!impl || !impl->script || !impl->script->calls) {
    JS_ReportErrorASCII(cx, "the host function is not available");
    return false;
  }
  std::string answer;
  try {  // no C++ exception may cross the engine's frames
    std::string texts[3];
    for (unsigned i = 0; i < 3; ++i) {
      JS::RootedString s(cx, JS::ToString(cx, args.get(i)));
      if (!s) return false;
      texts[i] = to_utf8(cx, s);
    }
    answer = host_call(*impl->script->calls, texts[0], texts[1], texts[2]);
  } catch (const std::bad_alloc&) {
    JS_ReportOutOfMemory(cx);
    return false;
  } catch (const std::exception& e) {
    JS_ReportErrorUTF8(cx, "host call: %s", e.what());
    return false;
  }
  JSString* out = JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(answer.data(), answer.size()));
  if (!out) return false;
  args.rval().setString(out);
  return true;
}

bool evaluate(JSContext* cx, const char* file, std::string_view text) {
  JS::CompileOptions opts(cx);
  opts.setFileAndLine(file, 1).setNoScriptRval(true);
  JS::SourceText<mozilla::Utf8Unit> source;
  if (!source.init(cx, text.data(), text.size(), JS::SourceOwnership::Borrowed)) return false;
  JS::RootedValue ignored(cx);
  return JS::Evaluate(cx, opts, source, &ignored);
}

ScriptOutcome run_script_impl(std::string_view script, HostCallSender& calls, run::RunControl* control) {
  ScriptState state;
  state.calls = &calls;
  state.control = control;

  auto created = create_impl();
  if (!created) return ScriptError{fmt::format("script engine: {}", created.error()), std::nullopt};
  std::unique_ptr<Context::Impl> impl = std::move(*created);
  JSContext* cx = impl->cx;
  impl->script = &state;
  impl->budget.set_waker(&budget_waker, nullptr);
  Watched watched(cx, control);

  JS::RootedObject global(cx, *impl->global);
  if (!JS_DefineFunction(cx, global, "__qn", &host_native, 3, 0))
    return ScriptError{fmt::format("script engine: {}", pending_error_text(cx, "cannot install the host function")),
                       std::nullopt};

  impl->budget.set_enforcing(true);
  if (!evaluate(cx, kPreludeName, prelude())) {
    ScriptError e = take_error(*impl);
    impl->budget.set_enforcing(false);
    // The run may end (or its deadline pass) before the script starts.
    if (state.stop == Stop::run_ended) return ScriptError{std::string(kStoppedText), std::nullopt};
    return ScriptError{fmt::format("script engine: {}", e.message), std::nullopt};
  }
  bool deleted = false;
  if (!JS_DeleteProperty(cx, global, "__qn") || !JS_HasProperty(cx, global, "__qn", &deleted) || deleted) {
    impl->budget.set_enforcing(false);
    return ScriptError{fmt::format("script engine: {}", pending_error_text(cx, "cannot remove the host function")),
                       std::nullopt};
  }

  const std::string text = valid_utf8(script);
  bool ok = evaluate(cx, kScriptFile, text);
  impl->budget.set_enforcing(false);
  if (ok) return {};
  return take_error(*impl);
}

}  // namespace

// --- public interface ---------------------------------------------------------

std::optional<std::uint32_t> stack_line(std::string_view stack) {
  constexpr std::string_view key = "journey.js:";
  auto pos = stack.find(key);
  if (pos == std::string_view::npos) return std::nullopt;
  pos += key.size();
  std::uint64_t value = 0;
  std::size_t digits = 0;
  while (pos < stack.size() && stack[pos] >= '0' && stack[pos] <= '9') {
    value = value * 10 + static_cast<std::uint64_t>(stack[pos] - '0');
    if (value > 0xFFFFFFFFull) return std::nullopt;
    ++pos;
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::string host_call(const HostCallSender& calls, std::string_view op, std::string_view args_json,
                      std::string_view stack) {
  std::vector<nlohmann::json> args;
  {
    nlohmann::json parsed = nlohmann::json::parse(args_json, nullptr, false);
    if (parsed.is_discarded()) {
      // JSON.stringify writes a lone surrogate of a script string as an
      // escape ("\udc00") that no UTF-8 text can hold: it becomes U+FFFD,
      // the same as in every other string that leaves the engine.
      if (auto mended = json_mend::mend(args_json)) parsed = nlohmann::json::parse(*mended, nullptr, false);
    }
    if (parsed.is_array()) {
      args.reserve(parsed.size());
      for (auto& v : parsed) args.push_back(std::move(v));
    }
  }
  auto [reply, answer] = async::blocking_oneshot<HostAnswer>();
  HostCall call{std::move(reply), std::string(op), std::move(args), stack_line(stack)};
  std::optional<HostAnswer> got;
  if (calls.send(std::move(call))) got = answer.wait();

  nlohmann::json out = nlohmann::json::object();
  if (!got) {
    out["err"] = std::string(kRunEndedText);
  } else if (got->is_error) {
    out["err"] = std::move(got->message);
  } else if (!got->json.is_discarded()) {
    out["ok"] = std::move(got->json);
  }
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

ScriptOutcome run_script(std::string_view script, HostCallSender calls, std::shared_ptr<run::RunControl> control) {
  try {
    // `calls` outlives the engine context inside: the channel closes after teardown.
    return run_script_impl(script, calls, control.get());
  } catch (const std::exception& e) {
    return ScriptError{fmt::format("script engine: {}", e.what()), std::nullopt};
  } catch (...) {
    return ScriptError{"script engine: unexpected failure", std::nullopt};
  }
}

Context::Context(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Context::Context(Context&&) noexcept = default;
Context& Context::operator=(Context&&) noexcept = default;
Context::~Context() = default;

boost::system::result<Context, ScriptError> Context::create() {
  try {
    auto created = create_impl();
    if (!created) return ScriptError{created.error(), std::nullopt};
    return Context(std::move(*created));
  } catch (const std::exception& e) {
    return ScriptError{e.what(), std::nullopt};
  }
}

ScriptOutcome compile_script(Context& context, std::string_view script) {
  Context::Impl* impl = context.impl();
  if (!impl || !impl->cx) return ScriptError{"no engine context", std::nullopt};
  JSContext* cx = impl->cx;
  const std::string text = valid_utf8(script);
  JS::CompileOptions opts(cx);
  opts.setFileAndLine(kScriptFile, 1);
  JS::SourceText<mozilla::Utf8Unit> source;
  impl->budget.set_enforcing(true);
  bool ok = source.init(cx, text.data(), text.size(), JS::SourceOwnership::Borrowed);
  if (ok) {
    JS::RootedScript compiled(cx, JS::Compile(cx, opts, source));
    ok = compiled != nullptr;
  }
  impl->budget.set_enforcing(false);
  if (ok) return {};
  return take_error(*impl);
}

ScriptOutcome compile_only(std::string_view script) {
  auto context = Context::create();
  if (!context) return context.error();
  return compile_script(*context, script);
}

}  // namespace engine
}  // namespace qn::script
