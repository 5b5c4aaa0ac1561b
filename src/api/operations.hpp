#pragma once
// The operations of the journey API: the members of the script's `app`
// object, each with its parameters as the prelude hands them to the host,
// what it gives back to the script and who serves the call. One table, read
// by the script check (which members exist), the engine's prelude (each
// member's source), the step loop (the calls it answers itself) and the
// runner's dispatch (the calls performed on the page or app).
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

namespace qn::api {

// One operation, in the order `app` defines its members.
enum class Op : std::uint8_t {
  step,
  find,
  wait_for,
  click,
  fill,
  clear,
  press,
  type_text,
  read_text,
  drag,
  click_at,
  assert_,
  snapshot,
  screenshot,
  wait,
  navigate,
  secret,
};

// How the prelude hands one parameter on to the host.
enum class Arg : std::uint8_t {
  value,           // as given (a selector, options or a target); undefined becomes null
  text,            // String(v)
  optional_text,   // String(v); undefined becomes null
  number,          // Number(v)
  text_or_secret,  // app.secret's reference as { secret: name }; otherwise String(v), "" for undefined and null
  condition,       // tested in the script and not handed on: the call is made only when it is falsy
};

// What the member gives back to the script.
enum class Answer : std::uint8_t {
  nothing,           // undefined
  value,             // the host's answer
  secret_reference,  // a frozen { secret: name } of its text parameter, made in the script
};

// Who serves the call: the step loop itself (steps, asserts, secrets), or
// the run's page or app through the runner's dispatch.
enum class Server : std::uint8_t { step_loop, surface };

struct Param {
  std::string_view name;  // the parameter's name in the member's source
  Arg arg = Arg::value;
};

struct Operation {
  static constexpr std::size_t kMaxParams = 2;

  Op op = Op::step;
  std::string_view name;  // the member of app, and the call's op
  Answer answer = Answer::nothing;
  Server served_by = Server::surface;
  std::array<Param, kMaxParams> slots{};
  std::size_t arity = 0;

  constexpr Operation(Op id, std::string_view member, Answer gives, Server by, std::initializer_list<Param> params)
      : op(id), name(member), answer(gives), served_by(by) {
    for (const Param& p : params) slots.at(arity++) = p;
  }

  // The parameters in the order the member takes them.
  constexpr std::span<const Param> params() const { return {slots.data(), arity}; }
};

// Every operation, in the order of Op (and of app's members).
inline constexpr std::array<Operation, 17> kOperations{{
    {Op::step, "step", Answer::nothing, Server::step_loop, {{"name", Arg::text}}},
    {Op::find, "find", Answer::value, Server::surface, {{"sel", Arg::value}}},
    {Op::wait_for, "waitFor", Answer::value, Server::surface, {{"sel", Arg::value}, {"opts", Arg::value}}},
    {Op::click, "click", Answer::nothing, Server::surface, {{"sel", Arg::value}, {"opts", Arg::value}}},
    {Op::fill, "fill", Answer::nothing, Server::surface, {{"sel", Arg::value}, {"value", Arg::text_or_secret}}},
    {Op::clear, "clear", Answer::nothing, Server::surface, {{"sel", Arg::value}}},
    {Op::press, "press", Answer::nothing, Server::surface, {{"key", Arg::text}}},
    {Op::type_text, "typeText", Answer::nothing, Server::surface, {{"text", Arg::text_or_secret}}},
    {Op::read_text, "readText", Answer::value, Server::surface, {{"sel", Arg::value}}},
    {Op::drag, "drag", Answer::nothing, Server::surface, {{"from", Arg::value}, {"to", Arg::value}}},
    {Op::click_at, "clickAt", Answer::nothing, Server::surface, {{"x", Arg::number}, {"y", Arg::number}}},
    {Op::assert_, "assert", Answer::nothing, Server::step_loop,
     {{"cond", Arg::condition}, {"message", Arg::optional_text}}},
    {Op::snapshot, "snapshot", Answer::value, Server::surface, {}},
    {Op::screenshot, "screenshot", Answer::nothing, Server::surface, {{"label", Arg::optional_text}}},
    {Op::wait, "wait", Answer::nothing, Server::surface, {{"ms", Arg::number}}},
    {Op::navigate, "navigate", Answer::nothing, Server::surface, {{"url", Arg::text}}},
    {Op::secret, "secret", Answer::secret_reference, Server::step_loop, {{"name", Arg::text}}},
}};

// The operation of `op`.
constexpr const Operation& operation(Op op) { return kOperations[static_cast<std::size_t>(op)]; }

// The operation named `name` (exactly, with case), or null when app has no
// such member.
const Operation* find_operation(std::string_view name) noexcept;

}  // namespace qn::api
