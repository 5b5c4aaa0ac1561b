// Lines from outside logged under a budget, on a manual clock: the lines of a
// window, the count of those left out, and the cut of a long line.
#include "core/log_budget.hpp"
#include "core/mask.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

using qn::log::Level;
using qn::log::LineBounds;
using qn::log::LineBudget;
using namespace std::chrono_literals;

// The captured lines without their time: "INFO src: l1".
std::vector<std::string> events(const qn::testing::LogCapture& capture) {
  std::vector<std::string> out;
  for (const auto& line : capture.lines()) {
    auto at = line.find(' ');
    at = line.find_first_not_of(' ', at);
    out.push_back(at == std::string::npos ? line : line.substr(at));
  }
  return out;
}

// What a test does to the budget: let time pass, give it lines (numbered
// l1, l2, ... over the whole case), or end the stream.
struct Step {
  std::chrono::milliseconds advance{0};
  int lines = 0;
  bool flush = false;
};

LineBounds small_bounds() {
  LineBounds b;
  b.window = 60s;
  b.loud = 2;
  b.lines = 4;
  return b;
}

TEST(LineBudget, TheLinesOfAWindowThenTheCountOfTheRest) {
  struct Case {
    std::string name;
    Level level;
    std::string directives;  // of the log the lines go to
    std::vector<Step> steps;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"within the loud count", Level::info, "debug", {{0ms, 2}}, {"INFO src: l1", "INFO src: l2"}},
      {"past the loud count at debug, past the bound left out, counted as the next window starts",
       Level::info,
       "debug",
       {{0ms, 7}, {60s, 1}},
       {"INFO src: l1", "INFO src: l2", "DEBUG src: l3", "DEBUG src: l4",
        "INFO src: 3 lines left out (more than 4 in 60 s) left_out=3", "INFO src: l8"}},
      {"a window ends a full window after its first line, not after its last",
       Level::info,
       "debug",
       {{0ms, 1}, {59999ms, 4}, {1ms, 1}},
       {"INFO src: l1", "INFO src: l2", "DEBUG src: l3", "DEBUG src: l4",
        "INFO src: 1 line left out (more than 4 in 60 s) left_out=1", "INFO src: l6"}},
      {"a window that has passed without lines starts anew with the next line",
       Level::info,
       "debug",
       {{0ms, 3}, {10min, 3}},
       {"INFO src: l1", "INFO src: l2", "DEBUG src: l3", "INFO src: l4", "INFO src: l5", "DEBUG src: l6"}},
      {"the end of a stream counts what was left out, once, and the window goes on",
       Level::info,
       "debug",
       {{0ms, 6}, {0ms, 0, true}, {0ms, 0, true}, {0ms, 1}, {60s, 0, true}, {0ms, 1}},
       {"INFO src: l1", "INFO src: l2", "DEBUG src: l3", "DEBUG src: l4",
        "INFO src: 2 lines left out (more than 4 in 60 s) left_out=2",
        "INFO src: 1 line left out (more than 4 in 60 s) left_out=1", "INFO src: l8"}},
      {"nothing left out, nothing counted", Level::info, "debug", {{0ms, 4}, {0ms, 0, true}, {60s, 1}},
       {"INFO src: l1", "INFO src: l2", "DEBUG src: l3", "DEBUG src: l4", "INFO src: l5"}},
      {"a log at info does not show the quiet lines, which count all the same",
       Level::info,
       "info",
       {{0ms, 7}, {60s, 1}},
       {"INFO src: l1", "INFO src: l2", "INFO src: 3 lines left out (more than 4 in 60 s) left_out=3",
        "INFO src: l8"}},
      {"a source at trace stays at trace", Level::trace, "trace", {{0ms, 5}, {0ms, 0, true}},
       {"TRACE src: l1", "TRACE src: l2", "TRACE src: l3", "TRACE src: l4",
        "TRACE src: 1 line left out (more than 4 in 60 s) left_out=1"}},
      {"a source at warn is quiet at debug", Level::warn, "debug", {{0ms, 3}},
       {"WARN src: l1", "WARN src: l2", "DEBUG src: l3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<qn::testing::ManualClock>();
    LineBudget budget("src", c.level, clock, small_bounds());
    qn::testing::LogCapture capture(c.directives);
    int n = 0;
    for (const auto& step : c.steps) {
      clock->advance(step.advance);
      for (int i = 0; i < step.lines; ++i) budget.line(fmt::format("l{}", ++n));
      if (step.flush) budget.flush();
    }
    EXPECT_EQ(events(capture), c.expected);
  }
}

// The figures the agent ships with: five lines at the source's level, fifty
// in all, a minute.
TEST(LineBudget, TheShippedFigures) {
  auto clock = std::make_shared<qn::testing::ManualClock>();
  LineBudget budget("desktop_worker", Level::info, clock);
  qn::testing::LogCapture capture("debug");
  for (int i = 1; i <= 1000; ++i) budget.line(fmt::format("l{}", i));
  clock->advance(59s);
  budget.line("late");
  clock->advance(1s);
  budget.line("next");
  std::vector<std::string> expected;
  for (int i = 1; i <= 5; ++i) expected.push_back(fmt::format("INFO desktop_worker: l{}", i));
  for (int i = 6; i <= 50; ++i) expected.push_back(fmt::format("DEBUG desktop_worker: l{}", i));
  expected.push_back("INFO desktop_worker: 951 lines left out (more than 50 in 60 s) left_out=951");
  expected.push_back("INFO desktop_worker: next");
  EXPECT_EQ(events(capture), expected);
  EXPECT_EQ(budget.bounds().line_bytes, 512u);
}

TEST(LineBudget, ALongLineIsCutOnACharacterAfterMasking) {
  const std::string secret = "Sesam-\xC3\xB6" "ffne-dich";
  struct Case {
    std::string name;
    std::string line;
    std::string expected;  // the event as the log shows it
  };
  const std::string a511(511, 'a');
  const std::vector<Case> cases = {
      {"at the bound", std::string(512, 'a'), "INFO src: " + std::string(512, 'a')},
      {"a byte over", std::string(513, 'a'), "INFO src: " + std::string(512, 'a') + "\u2026 line_bytes=513"},
      {"far over", std::string(64 * 1024, 'a'), "INFO src: " + std::string(512, 'a') + "\u2026 line_bytes=65536"},
      {"a character across the bound is left out whole", a511 + "\xC3\xA9" + "b",
       "INFO src: " + a511 + "\u2026 line_bytes=514"},
      // Cut first, the line would show the value's start, which the log's
      // masking no longer knows.
      {"a protected value across the bound", std::string(500, 'a') + secret + std::string(100, 'b'),
       "INFO src: " + std::string(500, 'a') + "<secret:pw>" + "b" + "\u2026 line_bytes=617"},
      {"a protected value in a short line", "x " + secret, "INFO src: x <secret:pw>"},
  };
  const qn::LogSecrets registered = qn::mask_in_logs({{"pw", secret}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<qn::testing::ManualClock>();
    LineBudget budget("src", Level::info, clock);
    qn::testing::LogCapture capture("info");
    budget.line(c.line);
    EXPECT_EQ(events(capture), std::vector<std::string>{c.expected});
    EXPECT_EQ(capture.text().find("Sesam"), std::string::npos);
  }
}

TEST(LineBudget, BoundedText) {
  EXPECT_EQ(qn::log::bounded_text("short", 5), "short");
  EXPECT_EQ(qn::log::bounded_text("longer", 5), "longe\u2026");
  EXPECT_EQ(qn::log::bounded_text("ab\xE2\x82\xAC", 4), "ab\u2026");  // the euro sign is not split
  EXPECT_EQ(qn::log::bounded_text("", 0), "");
}

// Every stream of a source draws on one budget: a source ended and started
// again gets no new one.
TEST(LineBudget, TheProcessSharesOneBudgetPerSource) {
  const auto first = qn::log::shared_budget("test_source_a", Level::info);
  const auto again = qn::log::shared_budget("test_source_a", Level::info);
  const auto other = qn::log::shared_budget("test_source_b", Level::info);
  EXPECT_EQ(first.get(), again.get());
  EXPECT_NE(first.get(), other.get());
}

}  // namespace
