// Reading the arguments of journey operations: options, counts, states,
// milliseconds, window titles and text cuts.
#include <gtest/gtest.h>

#include <array>
#include <limits>

#include "runner/ops.hpp"

namespace qn {
namespace {

using nlohmann::json;
using runner::Args;

// Flattens a result into one string, so a table row can state value or failure alike: a JSON null
// gives "ok null", an error of kind Error gives "error: " plus its text, and any other kind gives
// "failed: " plus its text.
std::string op_text(const Result<json, run::OpError>& r) {
  if (r) return "ok " + r->dump();
  return (r.error().kind == run::OpError::Kind::Error ? "error: " : "failed: ") + r.error().text;
}

// One call of check_options and the op_text form of its result.
struct OptionsCase {
  const char* name;
  Args args;
  bool wait_for;  // waitFor's names, else click's
  std::string want;
};

// The options are the second argument. Missing and null both come back as JSON null, an object
// comes back unchanged, and anything else is refused with the value quoted as JSON.
TEST(RunnerArgs, CheckOptions) {
  static constexpr std::array<std::string_view, 1> kClick{"count"};
  // The order matters: the message lists the names as they stand here, and its sample object shows
  // the first one, so swapping them changes the expected texts.
  static constexpr std::array<std::string_view, 2> kWaitFor{"timeout", "state"};
  const std::vector<OptionsCase> cases{
      {"no second argument", {json("#a")}, false, "ok null"},
      {"null", {json("#a"), json(nullptr)}, false, "ok null"},
      {"empty object kept", {json("#a"), json::object()}, false, "ok {}"},
      {"allowed member", {json("#a"), json::parse(R"({"count":2})")}, false, R"(ok {"count":2})"},
      {"unknown member", {json("#a"), json::parse(R"({"cnt":2})")}, false,
       R"(error: unknown option "cnt" (known: count))"},
      // Members come in byte order of their names, whatever the script wrote.
      {"first unknown in byte order", {json("#a"), json::parse(R"({"state":"x","foo":1,"bar":2})")}, true,
       R"(error: unknown option "bar" (known: timeout, state))"},
      {"escaped name", {json("#a"), json::parse(R"({"a\"b\nc":1})")}, false,
       R"(error: unknown option "a\"b\nc" (known: count))"},
      {"number", {json("#a"), json(3)}, false, "error: options must be an object such as { count: … }, not 3"},
      {"number for waitFor", {json("#a"), json(5000)}, true,
       "error: options must be an object such as { timeout: … }, not 5000"},
      {"array", {json("#a"), json::parse("[1,2]")}, false,
       "error: options must be an object such as { count: … }, not [1,2]"},
      {"text", {json("#a"), json("x")}, false, R"(error: options must be an object such as { count: … }, not "x")"},
  };
  for (const auto& c : cases) {
    auto r = c.wait_for ? runner::check_options(c.args, kWaitFor) : runner::check_options(c.args, kClick);
    EXPECT_EQ(op_text(r), c.want) << c.name;
  }
}

// Only a JSON integer counts, held to the range 1 to 3: 0 and -1 give 1, 7 gives 3. Everything
// else falls back to 1. The parser reads 1e1 as floating point, so it gives 1, where an integer 10
// would have given 3.
TEST(RunnerArgs, ClickCount) {
  const std::vector<std::pair<std::string, std::uint32_t>> cases{
      {"null", 1},          {"{}", 1},           {R"({"count":0})", 1},   {R"({"count":1})", 1},
      {R"({"count":2})", 2}, {R"({"count":3})", 3}, {R"({"count":7})", 3},   {R"({"count":-1})", 1},
      {R"({"count":2.5})", 1}, {R"({"count":"2"})", 1}, {R"({"count":1e1})", 1}, {R"({"count":null})", 1},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(runner::click_count(json::parse(text)), want) << text;
}

// A missing state, or one that is not a string, falls back to visible; a string must match a known
// name exactly.
TEST(RunnerArgs, WaitState) {
  EXPECT_EQ(runner::wait_state(json(nullptr)).value(), page::WaitState::visible);
  EXPECT_EQ(runner::wait_state(json::parse(R"({"state":3})")).value(), page::WaitState::visible);
  EXPECT_EQ(runner::wait_state(json::parse(R"({"state":null})")).value(), page::WaitState::visible);
  EXPECT_EQ(runner::wait_state(json::parse(R"({"state":"attached"})")).value(), page::WaitState::attached);
  EXPECT_EQ(runner::wait_state(json::parse(R"({"state":"hidden"})")).value(), page::WaitState::hidden);
  // Being a string, this gets no fallback: the wrong capital is an error.
  EXPECT_EQ(runner::wait_state(json::parse(R"({"state":"Visible"})")).error(),
            run::OpError::error("unknown state \"Visible\""));
}

// Fractions are cut off, not rounded, so 2500.9 gives 2500. Finite values too large saturate,
// while negative, infinite and NaN values give no count.
TEST(RunnerArgs, ScriptMillisSaturate) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(runner::script_millis(2500.9), 2500u);
  EXPECT_EQ(runner::script_millis(0.0), 0u);
  EXPECT_EQ(runner::script_millis(-0.0), 0u);
  EXPECT_EQ(runner::script_millis(1e300), kMax);
  // This is 2^64, one more than kMax and the smallest double out of range. Converting such a
  // double to the integer type is undefined, so the bound has to be tested before the cast.
  EXPECT_EQ(runner::script_millis(18446744073709551616.0), kMax);
  EXPECT_EQ(runner::script_millis(-1.0), std::nullopt);
  EXPECT_EQ(runner::script_millis(std::numeric_limits<double>::infinity()), std::nullopt);
  // NaN compares false with every number, so a test for negative values alone would not catch it.
  EXPECT_EQ(runner::script_millis(std::numeric_limits<double>::quiet_NaN()), std::nullopt);

  // Adding a huge count to the clock saturates instead of wrapping into the past.
  const auto now = std::chrono::steady_clock::now();
  // Cast to a signed 64-bit count, kMax would become -1 and put the deadline before now.
  EXPECT_EQ(runner::saturating_add(now, kMax), std::chrono::steady_clock::time_point::max());
  EXPECT_EQ(runner::saturating_add(now, 1500), now + std::chrono::milliseconds(1500));
}

// The readers take a pointer, null for an absent argument, and answer nullopt on a wrong type. The
// url, window and navigate helpers turn that nullopt into their own error text.
TEST(RunnerArgs, TextArguments) {
  const json s("https://x/");
  const json n(5);
  EXPECT_EQ(runner::json_text(&s), "https://x/");
  EXPECT_EQ(runner::json_text(&n), std::nullopt);
  EXPECT_EQ(runner::json_text(nullptr), std::nullopt);
  // Answers the number itself as a double, not a yes or no.
  EXPECT_EQ(runner::is_number(&n), 5.0);
  EXPECT_EQ(runner::is_number(&s), std::nullopt);
  EXPECT_EQ(runner::url_arg(std::nullopt).error(), run::OpError::error("url must be a string"));
  EXPECT_EQ(runner::window_arg(std::nullopt).error(), run::OpError::error("window must be a string"));
  EXPECT_EQ(runner::navigate_arg(std::nullopt).error(), run::OpError::error("navigate needs a URL"));
  EXPECT_EQ(runner::navigate_arg(std::string("/b")).value(), "/b");
  // A selector the parser refuses keeps the parser's text.
  EXPECT_EQ(runner::selector_arg(Args{json::parse(R"({"bogus":"x"})")}, 0).error().kind, run::OpError::Kind::Error);
  EXPECT_EQ(runner::selector_arg(Args{json("#ok")}, 0).value(), api::Selector{api::Selector::Css{"#ok"}});
  // An index past the end reads as JSON null instead of failing.
  EXPECT_EQ(runner::arg(Args{}, 3), json(nullptr));
}

TEST(RunnerArgs, OperationNames) {
  for (const char* op : {"find", "fill", "drag", "wait", "click", "clear", "press", "waitFor", "clickAt", "typeText",
                         "readText", "snapshot", "navigate", "screenshot"})
    EXPECT_TRUE(runner::is_journey_op(op)) << op;
  // Names are compared case by case: "waitfor" fails where "waitFor" passes.
  for (const char* op : {"Click", "FIND", "hover", "", "step", "print", "waitfor"})
    EXPECT_FALSE(runner::is_journey_op(op)) << op;
}

}  // namespace
}  // namespace qn
