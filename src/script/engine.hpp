#pragma once
// The script engine host: runs one journey script in a fresh JavaScript
// engine context (SpiderMonkey) on the calling thread, with the frozen `app`
// object, `print` and `console.log` defined by a fixed prelude. Every call of
// the script becomes a HostCall on an unbounded channel, answered by the
// runner's step loop through the call's own one-slot blocking reply. Also the
// compile-only entry used by the script check.
//
// The engine's headers stay inside engine*.cpp; this header only needs the
// run-time kit's channel and reply types.
//
//   auto [calls, inbox] = qn::async::channel<qn::script::HostCall>();
//   auto done = qn::async::blocking(
//       [&, tx = std::move(calls)]() mutable {
//         return qn::script::engine::run_script(script, std::move(tx), control);
//       },
//       {.stack_size = qn::script::engine::kScriptThreadStack});
//   while (auto call = co_await inbox.recv()) { ... call->reply.send(...); }
//   auto outcome = co_await std::move(done);   // the channel closed: the script ended
#include "core/async/channel.hpp"
#include "core/async/oneshot.hpp"
#include "run/control.hpp"

#include <boost/system/result.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qn::script {

// How a script ended with an error, or why it did not compile.
struct ScriptError {
  std::string message;
  std::optional<std::uint32_t> line;  // 1-based line of journey.js, when known

  friend bool operator==(const ScriptError&, const ScriptError&) = default;
};

[[noreturn]] void throw_exception_from_error(const ScriptError& e, const boost::source_location& loc);

// The step loop's answer to one HostCall: a JSON value, or an error text that
// the prelude throws into the script as an Error.
struct HostAnswer {
  static HostAnswer value(nlohmann::json v) { return HostAnswer{false, std::move(v), {}}; }
  static HostAnswer error(std::string message) { return HostAnswer{true, nullptr, std::move(message)}; }
  // A success without a value: the script receives undefined.
  static HostAnswer nothing() { return HostAnswer{false, nlohmann::json(nlohmann::json::value_t::discarded), {}}; }

  bool is_error = false;
  nlohmann::json json;  // the value (success); a discarded value means none
  std::string message;  // the error text (failure)
};

// One call of the script: an `app` member, or "print" (print and console.log).
struct HostCall {
  // Where the step loop puts the answer; dropping it without an answer tells
  // the script "the run has ended".
  async::BlockingSender<HostAnswer> reply;
  std::string op;
  // The arguments as the prelude serialized them (objects keep their members
  // in byte order of the names); empty when the text was not a JSON list.
  std::vector<nlohmann::json> args;
  std::optional<std::uint32_t> line;  // the line of journey.js that made the call
};

using HostCallSender = async::Sender<HostCall>;
using HostCallReceiver = async::Receiver<HostCall>;

// The outcome of running or compiling a script.
using ScriptOutcome = boost::system::result<void, ScriptError>;

namespace engine {

// The file name the script is known by; every line number refers to it.
inline constexpr std::string_view kScriptName = "journey.js";
// Memory limit of one script's engine (67,108,864 bytes).
inline constexpr std::size_t kMemoryLimit = std::size_t{64} << 20;
// Native stack a script may use (1,048,576 bytes).
inline constexpr std::size_t kStackLimit = std::size_t{1} << 20;
// Stack to ask of the blocking pool for a thread that runs a script.
inline constexpr std::size_t kScriptThreadStack = std::size_t{8} << 20;

// The engine's own texts for the ways it stops a script.
inline constexpr std::string_view kOutOfMemoryText = "out of memory: the script went past its 64 MiB memory limit";
inline constexpr std::string_view kTooMuchRecursionText =
    "too much recursion: the script went past its 1 MiB stack limit";
inline constexpr std::string_view kStoppedText = "the script was stopped: the run has ended";
inline constexpr std::string_view kRunEndedText = "the run has ended";

// Runs `script` to its end on the calling thread, in a fresh engine context
// that is torn down before it returns; the sender of the call channel is
// released then, which closes the channel when it was the last one. Blocks for
// the whole run: call it only on a blocking-pool thread with a stack of at
// least kScriptThreadStack. The script is stopped from inside the engine once
// `control` has ended or its deadline has passed. Never throws.
ScriptOutcome run_script(std::string_view script, HostCallSender calls, std::shared_ptr<run::RunControl> control);

// The body of the prelude's host function: sends one HostCall for `op` with
// the arguments of `args_json` (an empty list when that is not a JSON list)
// and the line of `stack`, waits without a time limit for the answer and
// returns it as compact JSON text: {"ok": value} or {"err": message}. A
// closed channel or a reply dropped without an answer gives
// {"err": "the run has ended"}.
std::string host_call(const HostCallSender& calls, std::string_view op, std::string_view args_json,
                      std::string_view stack);

// The line number that follows the first "journey.js:" in a stack text, or
// nothing (no occurrence, no digits, or a number above 4,294,967,295).
std::optional<std::uint32_t> stack_line(std::string_view stack);

// An engine context of the calling thread, for compile-only checks. It must be
// created, used and destroyed on one thread, and that thread must not be
// running a script at the same time (one engine context per thread).
class Context {
 public:
  // Creates the context (memory limit kMemoryLimit, a full global). On
  // failure the ScriptError carries the engine's error text and no line.
  static boost::system::result<Context, ScriptError> create();

  Context(Context&&) noexcept;
  Context& operator=(Context&&) noexcept;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  struct Impl;
  Impl* impl() const noexcept { return impl_.get(); }

 private:
  explicit Context(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Compiles `script` as global, non-strict code named journey.js without
// running it. On failure: the ScriptError made of the thrown exception (for a
// syntax error "SyntaxError: <message>" with the line of the error). The text
// is taken whole, also past a NUL byte (the script check refuses NUL bytes
// before it compiles); invalid UTF-8 is read as U+FFFD.
ScriptOutcome compile_script(Context& context, std::string_view script);

// Context::create and compile_script in one: a failure to set up the engine
// gives its error text with no line.
ScriptOutcome compile_only(std::string_view script);

}  // namespace engine
}  // namespace qn::script
