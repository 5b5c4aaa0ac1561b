/*
 * Checks the logging layer from the inside out: the text of one line, the filter that decides
 * which events get through, the output that receives them, and the console set up from environment
 * variables. The layout tests call the formatter directly with a fixed time, so they can compare
 * whole strings. The later tests send events through the process-wide output, which captures,
 * exchanged sinks and the console setup replace in turn. Because that state is shared, tests that
 * need an empty start call shutdown first, and tests that install an output by hand remove it
 * before they end.
 */
#include "core/log.hpp"
#include "core/mask.hpp"
#include "core/quoted.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using qn::log::Field;
using qn::log::Level;
using namespace std::chrono;

// 2026-12-14T08:58:30.123456Z
const system_clock::time_point kTime =
    system_clock::time_point(sys_days(year{2026} / December / 14).time_since_epoch() + hours(8) + minutes(58) +
                             seconds(30) + microseconds(123456) + nanoseconds(789));

// Formats one event at the fixed kTime, so a test can state the complete line, newline included.
// Fields are optional and colour is off unless a test asks for it.
std::string line(Level level, std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}, bool colour = false) {
  // The span only points into the braced list, whose array lives until the caller's full
  // expression ends. That is long enough here because the result is a string of its own.
  return qn::log::format_line(kTime, level, target, message, std::span<const Field>(fields.begin(), fields.size()),
                              colour);
}

// ---- line layout ------------------------------------------------------------

TEST(LogLine, LevelsAreRightAligned) {
  // kTime has 789 ns beyond its 123456 µs, so the expected .123456 also shows that the rest is cut
  // off and not rounded up to .123457. Levels are padded on the left to five characters, which
  // gives INFO and WARN a second blank before them.
  EXPECT_EQ(line(Level::info, "runner", "run finished"), "2026-12-14T08:58:30.123456Z  INFO runner: run finished\n");
  EXPECT_EQ(line(Level::warn, "cdp", "x"), "2026-12-14T08:58:30.123456Z  WARN cdp: x\n");
  EXPECT_EQ(line(Level::error, "quarnel_agent", "x"), "2026-12-14T08:58:30.123456Z ERROR quarnel_agent: x\n");
  EXPECT_EQ(line(Level::debug, "a", "x"), "2026-12-14T08:58:30.123456Z DEBUG a: x\n");
  EXPECT_EQ(line(Level::trace, "chromium", ""), "2026-12-14T08:58:30.123456Z TRACE chromium: \n");
}

// Fields keep the order they are given in, and each type has its own way of being written: the
// double 2.0 loses its fraction and becomes 2, while 1.5 keeps it.
TEST(LogLine, FieldsFollowTheMessage) {
  const std::string journey = "checkout";
  EXPECT_EQ(line(Level::info, "runner", "run finished",
                 {{"journey", journey}, {"duration_ms", 12}, {"items", std::size_t{3}}, {"revision", -4},
                  {"ratio", 1.5}, {"whole", 2.0}, {"ok", true}}),
            "2026-12-14T08:58:30.123456Z  INFO runner: run finished journey=checkout duration_ms=12 items=3 "
            "revision=-4 ratio=1.5 whole=2 ok=true\n");
}

// A plain word is written bare; a blank, an equals sign, a quote, a backslash, a control character
// or an empty value brings quotes. Valid UTF-8 such as é needs none, but the stray byte FF becomes
// U+FFFD and is quoted. The value with a zero byte is built with an explicit length of 5, since a
// plain literal would end at that byte.
TEST(LogLine, TextValuesAreQuotedWhenNeeded) {
  struct Case {
    std::string value;
    std::string written;
  } const cases[] = {
      {"plain", "plain"},
      {"C:\\path", R"("C:\\path")"},
      {"two words", R"("two words")"},
      {"", R"("")"},
      {"a=b", R"("a=b")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"line\nbreak", R"("line\nbreak")"},
      {"cr\rlf\n", R"("cr\rlf\n")"},
      {"tab\there", R"("tab\there")"},
      {"\x1b[31mred", R"("\u{1b}[31mred")"},
      {std::string("nul\0x", 5), R"("nul\0x")"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"bad\xFF", "\"bad\xEF\xBF\xBD\""},
      {"sep\xE2\x80\xA8", R"("sep\u{2028}")"},
  };
  for (const auto& c : cases) {
    const std::string got = line(Level::info, "t", "m", {{"v", c.value}});
    EXPECT_EQ(got, "2026-12-14T08:58:30.123456Z  INFO t: m v=" + c.written + "\n") << c.value;
  }
}

// Whatever an event carries, it is exactly one line.
TEST(LogLine, OddTextNeverBreaksTheLine) {
  // Beside LF and CR the list holds U+2028, U+2029 and U+0085, which some readers also take for
  // line ends, and bytes that are not UTF-8.
  const std::string odd[] = {"a\nb", "a\r\nb", "\n", "x\xE2\x80\xA8y", "x\xE2\x80\xA9y", "\xC2\x85", "\x0b\x0c",
                             "\xFF\xFE", std::string("\0\n", 2)};
  for (const auto& s : odd) {
    // The same text goes in as target, message and field value, so one call covers the three
    // places where text enters a line.
    const std::string got = line(Level::warn, s, s, {{"k", s}});
    // The first newline found must also be the last byte, which proves in one comparison that the
    // line ends in a newline and has no other.
    EXPECT_EQ(got.find('\n'), got.size() - 1) << got;
    EXPECT_EQ(got.find('\r'), std::string::npos) << got;
    EXPECT_EQ(got.find("\xE2\x80\xA8"), std::string::npos) << got;
    EXPECT_EQ(got.find("\xC2\x85"), std::string::npos) << got;
  }
}

// Messages follow looser rules than field values: quotes and tabs stay as they are, and only the
// newline and the escape character are rewritten. A field would turn the same tab into \t and put
// quotes around the value.
TEST(LogLine, MessageControlsAreEscapedButTextStays) {
  EXPECT_EQ(line(Level::error, "quarnel_agent", "config: bad \"x\"\nsecond\tline\x1b"),
            "2026-12-14T08:58:30.123456Z ERROR quarnel_agent: config: bad \"x\"\\nsecond\tline\\u{1b}\n");
}

// The padding blank of INFO lies inside the colour codes, so the columns stay the same with and
// without colour. Without colour not a single escape character may appear.
TEST(LogLine, ColourMarksTimeAndLevel) {
  const std::string got = line(Level::info, "runner", "hello", {}, true);
  EXPECT_EQ(got, "\x1b[2m2026-12-14T08:58:30.123456Z\x1b[0m \x1b[32m INFO\x1b[0m runner: hello\n");
  EXPECT_THAT(line(Level::error, "r", "m", {}, true), testing::HasSubstr("\x1b[31mERROR\x1b[0m"));
  EXPECT_EQ(line(Level::error, "r", "m", {}, false).find('\x1b'), std::string::npos);
}

// ---- filter -------------------------------------------------------------------

struct FilterCase {
  const char* directives;
  Level level;
  const char* target;
  bool enabled;
};

TEST(LogFilter, Directives) {
  // A bare level sets the default and name=level overrides it for one target, in either order.
  // With info,chromium=trace a trace event passes for chromium but not for runner. An empty name,
  // as in =debug, acts like a bare level; of two directives for one target the later wins, so
  // cdp=trace,cdp=error drops a warning. The level critical lies above error and therefore
  // silences even errors.
  const FilterCase cases[] = {
      {"debug", Level::debug, "runner", true},
      {"debug", Level::trace, "runner", false},
      {"info,chromium=trace", Level::trace, "chromium", true},
      {"info,chromium=trace", Level::trace, "runner", false},
      {"info,chromium=trace", Level::info, "runner", true},
      {"info,chromium=trace", Level::debug, "runner", false},
      {"chromium=trace,info", Level::trace, "chromium", true},
      {"off", Level::error, "runner", false},
      {"off,cdp=debug", Level::debug, "cdp", true},
      {"off,cdp=debug", Level::error, "runner", false},
      {"error", Level::error, "x", true},
      {"error", Level::warn, "x", false},
      {"WARN", Level::warn, "x", true},
      {"WARN", Level::info, "x", false},
      {"warning", Level::warn, "x", true},
      {"err", Level::warn, "x", false},
      {"err", Level::error, "x", true},
      {"critical", Level::error, "x", false},
      {" info , cdp = debug ", Level::debug, "cdp", true},
      {"info,,cdp=debug,", Level::debug, "cdp", true},
      {"=debug", Level::debug, "x", true},
      {"trace,cdp=off", Level::error, "cdp", false},
      {"cdp=trace,cdp=error", Level::warn, "cdp", false},
      // A target covers the modules below it, by whole names only.
      {"quarnel_agent=debug", Level::debug, "quarnel_agent::service", true},
      {"quarnel_agent=debug", Level::debug, "quarnel_agentx", false},
      {"quarnel_agent=debug", Level::debug, "quarnel", false},
      // The longest matching name decides.
      {"a=trace,a::b=error", Level::info, "a::b::c", false},
      {"a::b=error,a=trace", Level::info, "a::b::c", false},
      {"a=trace,a::b=error", Level::trace, "a::x", true},
  };
  for (const auto& c : cases) {
    const auto f = qn::log::Filter::parse(c.directives);
    // A failed parse must end the test here, because the next statement dereferences the optional.
    ASSERT_TRUE(f) << c.directives;
    EXPECT_EQ(f->enabled(c.level, c.target), c.enabled)
        << c.directives << " " << qn::log::level_text(c.level) << " " << c.target;
  }
}

TEST(LogFilter, RefusesUnparsable) {
  // Empty pieces between commas are accepted beside a real directive, as in info,,cdp=debug,
  // above, but a text made only of blanks or commas is refused. One bad piece refuses the whole
  // text: the valid info does not rescue chromium=loud.
  for (const char* bad : {"", " ", ",", "verbose", "chromium=", "info,chromium=loud", "=", "info=debug=trace",
                          "3"}) {
    EXPECT_FALSE(qn::log::Filter::parse(bad)) << bad;
  }
}

TEST(LogFilter, ChooseBetweenEnvironmentAndDefault) {
  using qn::log::Filter;
  // Unset: the default.
  EXPECT_FALSE(Filter::choose(std::nullopt, "warn").enabled(Level::info, "x"));
  EXPECT_TRUE(Filter::choose(std::nullopt, "info").enabled(Level::info, "x"));
  // Set and valid: the environment.
  EXPECT_TRUE(Filter::choose("debug", "warn").enabled(Level::debug, "x"));
  EXPECT_FALSE(Filter::choose("off", "info").enabled(Level::error, "x"));
  // Set but unparsable, or empty: the default.
  EXPECT_FALSE(Filter::choose("nonsense", "warn").enabled(Level::info, "x"));
  EXPECT_TRUE(Filter::choose("nonsense", "warn").enabled(Level::warn, "x"));
  // An empty variable must not count as a filter that lets nothing through; it falls back to warn
  // just as an unparsable one does.
  EXPECT_FALSE(Filter::choose("", "warn").enabled(Level::info, "x"));
  // Target directives alone keep the default for every other target.
  const Filter f = Filter::choose("chromium=trace", "warn");
  // The text names no bare level, so warn is filled in from the default: chromium passes at trace,
  // while runner passes at warn and stops at info.
  EXPECT_TRUE(f.enabled(Level::trace, "chromium"));
  EXPECT_TRUE(f.enabled(Level::warn, "runner"));
  EXPECT_FALSE(f.enabled(Level::info, "runner"));
  EXPECT_EQ(f.max_level(), 5);
}

// ---- subscribers -----------------------------------------------------------------

TEST(LogEvents, NothingInstalledMeansNothingEnabled) {
  // Removes whatever output may still be installed, so the result does not depend on which tests
  // ran before.
  qn::log::shutdown();
  EXPECT_FALSE(qn::log::enabled(Level::error, "runner"));
  qn::log::error("runner", "goes nowhere");  // must not crash
}

TEST(LogEvents, CaptureSeesFilteredEvents) {
  // The capture's filter is also what enabled() answers from, so the three checks below need no
  // event to be sent.
  qn::testing::LogCapture capture("info,cdp=trace");
  EXPECT_TRUE(qn::log::enabled(Level::info, "runner"));
  EXPECT_FALSE(qn::log::enabled(Level::debug, "runner"));
  EXPECT_TRUE(qn::log::enabled(Level::trace, "cdp"));
  qn::log::info("runner", "run finished", {{"journey", "checkout"}, {"duration_ms", 12}});
  qn::log::debug("runner", "hidden");
  qn::log::trace("cdp", "shown");
  qn::log::warn("runner", "careful");
  qn::log::error("runner", "broken");
  const auto lines = capture.lines();
  // Five events are sent and the debug one is filtered out, leaving four. The assertion stops the
  // test before the indexed reads below could run past the end.
  ASSERT_EQ(lines.size(), 4u) << capture.text();
  // Each level alternative is five characters wide with its padding, so a level that lost its
  // alignment fails the match.
  const std::regex form(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (ERROR| WARN| INFO|DEBUG|TRACE) .*$)");
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, form)) << l;
  EXPECT_THAT(lines[0], testing::EndsWith("  INFO runner: run finished journey=checkout duration_ms=12"));
  EXPECT_THAT(lines[1], testing::EndsWith(" TRACE cdp: shown"));
  EXPECT_THAT(lines[2], testing::EndsWith("  WARN runner: careful"));
  EXPECT_THAT(lines[3], testing::EndsWith(" ERROR runner: broken"));
}

TEST(LogEvents, CaptureRestoresThePreviousSubscriber) {
  qn::testing::LogCapture outer("warn");
  {
    // While this inner capture lives, events go to it alone. Its end must bring back the outer one
    // together with its warn filter, which the refused info event below shows.
    qn::testing::LogCapture inner("trace");
    qn::log::trace("x", "inner");
    EXPECT_EQ(inner.lines().size(), 1u);
  }
  EXPECT_FALSE(qn::log::enabled(Level::info, "x"));
  qn::log::warn("x", "outer");
  ASSERT_EQ(outer.lines().size(), 1u);
  EXPECT_THAT(outer.lines()[0], testing::EndsWith("x: outer"));
}

// An output is any sink of spdlog's: each event reaches it as one message
// with the whole line as its payload, the event's target as the logger name
// and the event's level; installing one gives back the output it replaced.
TEST(LogEvents, AnOutputIsASinkOfSpdlogs) {
  struct Message {
    std::string target;
    spdlog::level::level_enum level;
    std::string payload;
  };
  // Keeps what a sink is handed. The base class holds its mutex around sink_it_, so no locking is
  // needed there; the test reads the kept messages without it, which works because it logs and
  // reads on one thread.
  class Keep final : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::vector<Message> kept;

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      // The logger name and payload are views that are valid only during this call, so they are
      // copied into strings before they are stored.
      kept.push_back(Message{std::string(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                             std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}
  };
  // With no output installed, the exchange that follows has nothing to hand back and must return
  // an empty optional.
  qn::log::shutdown();
  auto first = std::make_shared<Keep>();
  EXPECT_FALSE(qn::log::exchange_output(qn::log::Output{first, *qn::log::Filter::parse("info,cdp=trace"), false}));
  struct Case {
    Level level;
    std::string target;
    std::optional<spdlog::level::level_enum> reaches;  // none: filtered out
  };
  // The filter is info,cdp=trace: runner stops at debug, while cdp::pipe inherits trace from cdp
  // and lets debug through.
  const std::vector<Case> cases = {
      {Level::error, "runner", spdlog::level::err},   {Level::warn, "runner", spdlog::level::warn},
      {Level::info, "runner", spdlog::level::info},   {Level::debug, "runner", std::nullopt},
      {Level::trace, "cdp", spdlog::level::trace},    {Level::debug, "cdp::pipe", spdlog::level::debug},
  };
  // Counts the messages that should have arrived so far. A filtered event must leave the sink at
  // this count, and one that passes must raise it by exactly one.
  std::size_t expected = 0;
  for (const Case& c : cases) {
    qn::log::event(c.level, c.target, "m", {{"k", 1}});
    if (!c.reaches) {
      EXPECT_EQ(first->kept.size(), expected) << c.target;
      continue;
    }
    ASSERT_EQ(first->kept.size(), ++expected) << c.target;
    const Message& got = first->kept.back();
    EXPECT_EQ(got.target, c.target);
    EXPECT_EQ(got.level, *c.reaches) << c.target;
    EXPECT_THAT(got.payload, testing::EndsWith(" " + c.target + ": m k=1\n"));
  }
  // A second output replaces the first and hands it back; putting it back
  // restores its sink and its filter.
  auto second = std::make_shared<Keep>();
  auto replaced = qn::log::exchange_output(qn::log::Output{second, *qn::log::Filter::parse("error"), false});
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->sink, first);
  // The second output takes errors only, so this warning must be dropped although the first
  // output's filter would have let it through.
  qn::log::warn("runner", "not for the second");
  EXPECT_TRUE(second->kept.empty());
  // Moves the whole former output back in, and the call returns the second one in exchange. The
  // info event below then reaches the first sink, raising its count to expected + 1.
  auto back = qn::log::exchange_output(std::move(replaced));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->sink, second);
  qn::log::info("runner", "for the first");
  EXPECT_EQ(first->kept.size(), expected + 1);
  // Exchanging for nothing removes the output and still returns the one that was installed. It
  // also leaves nothing behind that would refer to this test's sinks.
  EXPECT_TRUE(qn::log::exchange_output(std::nullopt));
  EXPECT_FALSE(qn::log::enabled(Level::error, "runner"));
}

TEST(LogEvents, ConcurrentEventsStayWholeLines) {
  qn::testing::LogCapture capture("trace");
  // Eight threads with 500 events each must give exactly 4000 lines, so a lost or split line
  // changes the count.
  constexpr int kThreads = 8, kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Every thread has its own letter and length, for example thread 3 writes 103 times d, so
      // text from two threads mixed into one line shows up.
      const std::string payload(100 + t, static_cast<char>('a' + t));
      for (int i = 0; i < kEach; ++i) qn::log::info("worker", "event", {{"thread", t}, {"i", i}, {"p", payload}});
    });
  }
  // All writers must have finished before the lines are read, or the count would be taken too
  // early.
  for (auto& th : threads) th.join();
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEach));
  // The back reference allows only repeats of the first payload letter up to the end of the line,
  // so a foreign letter or a second event run into the line fails. One digit is enough for the
  // thread number, which goes from 0 to 7.
  const std::regex form(R"(^\S+Z  INFO worker: event thread=(\d) i=\d+ p=([a-h])\2*$)");
  for (const auto& l : lines) ASSERT_TRUE(std::regex_match(l, form)) << l;
}

// ---- console ----------------------------------------------------------------------

using qn::testing::ScopedEnv;

// Runs one console setup from start to end and returns what it printed. The variables are set
// before init_console, which takes its filter and colour from them, and shutdown comes last so
// that the console output does not stay installed for the next call.
std::string console_output(const char* spdlog_level, const char* no_color, std::string_view default_directive) {
  ScopedEnv level("SPDLOG_LEVEL", spdlog_level);
  ScopedEnv colour("NO_COLOR", no_color);
  qn::log::init_console(default_directive);
  // Capturing starts after the setup, so the result holds only what is printed from here on.
  testing::internal::CaptureStdout();
  // One event per level, so the number of lines tells how far the filter reaches. The trace event
  // alone uses the target chromium, which lets a directive for that target add a line of its own.
  qn::log::error("app", "e");
  qn::log::warn("app", "w");
  qn::log::info("app", "i");
  qn::log::debug("app", "d");
  qn::log::trace("chromium", "t");
  std::string out = testing::internal::GetCapturedStdout();
  qn::log::shutdown();
  return out;
}

int count_lines(const std::string& s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

TEST(LogConsole, FilterFromEnvironmentOverDefault) {
  // The default info lets error, warn and info through, which makes 3 lines; warn makes 2 and
  // debug from the environment makes 4. The unparsable text falls back to warn and gives 2 again.
  EXPECT_EQ(count_lines(console_output(nullptr, "1", "info")), 3);
  EXPECT_EQ(count_lines(console_output(nullptr, "1", "warn")), 2);
  EXPECT_EQ(count_lines(console_output("debug", "1", "warn")), 4);
  EXPECT_EQ(count_lines(console_output("nonsense", "1", "warn")), 2);
  EXPECT_EQ(count_lines(console_output("off", "1", "info")), 0);
  // Two lines come from error and warn, and the third is chromium's trace event, admitted by its
  // own directive. The default info plays no part, since the environment names a bare level.
  const std::string chromium = console_output("warn,chromium=trace", "1", "info");
  EXPECT_EQ(count_lines(chromium), 3);
  EXPECT_THAT(chromium, testing::HasSubstr(" TRACE chromium: t\n"));
}

TEST(LogConsole, NoColorDecidesColour) {
  EXPECT_EQ(console_output("info", "1", "info").find('\x1b'), std::string::npos);
  EXPECT_NE(console_output("info", "", "info").find("\x1b[32m INFO"), std::string::npos);
  EXPECT_NE(console_output("info", nullptr, "info").find('\x1b'), std::string::npos);
  EXPECT_TRUE(qn::log::colour_for_no_color(nullptr));
  EXPECT_TRUE(qn::log::colour_for_no_color(""));
  EXPECT_FALSE(qn::log::colour_for_no_color("1"));
  EXPECT_FALSE(qn::log::colour_for_no_color("false"));
  // A value that is not valid UTF-8 is treated like an unset one and leaves colour on, while any
  // readable text that is not empty, even false, turns it off.
  EXPECT_TRUE(qn::log::colour_for_no_color("\xFF"));
}

// The secrets of a run in flight never reach a line, at any level, in a
// message, a target, a text or number field, or a line of spdlog's own
// logger, whatever form Chromium or a page gave them; each text is masked
// before the line escapes it (the secret holds a combining accent and a
// no-break space, which a field writes as \u{301} and \u{a0}). After the
// run the values are plain text again.
TEST(LogEvents, RunSecretsNeverReachALineAtAnyLevel) {
  // With no linger a value stops being masked as soon as its registration ends, which the check
  // after the run depends on. The former setting is kept to be put back at the end.
  const auto linger = qn::set_log_linger(std::chrono::milliseconds(0));
  // The literal is split after \x81 because a hex escape takes in every hex digit that follows,
  // and the c of the next part is one.
  const std::string secret = "se\xCC\x81" "cret\xC2\xA0#1 \"x\"";
  const std::string pin = "48151623";
  // The JSON dump puts quotes around the text; the opening one goes here and the closing one in
  // the next statement.
  const std::string escaped = nlohmann::json(secret).dump().substr(1);  // inner text and the closing quote
  const std::string json_form = escaped.substr(0, escaped.size() - 1);
  std::string percent;
  // The unsigned type matters: isalnum is undefined for negative values, and the bytes of the
  // accent would be negative as signed chars. Letters and digits stay, and the rest becomes
  // escapes, such as %20 for a blank and %CC for the accent's first byte.
  for (unsigned char c : secret) {
    if (std::isalnum(c)) {
      percent.push_back(static_cast<char>(c));
    } else {
      percent += fmt::format("%{:02X}", c);
    }
  }
  // Cutting one character from each end relies on the value having been quoted, which the blanks
  // and quotes in the secret bring about.
  const std::string field_form = qn::quoted(secret).substr(1, qn::quoted(secret).size() - 2);
  struct Case {
    const char* what;
    std::function<void()> log;
  };
  // Each entry sends one event by a different way in. The closures only refer to the strings above
  // and run later, once the secrets are registered. The number field holds the digits of the pin
  // as an integer, so masking has to work on the written text.
  const std::vector<Case> cases = {
      {"error message", [&] { qn::log::error("runner", "typed " + secret); }},
      {"warn message across lines", [&] { qn::log::warn("runner", "a\n" + secret + "\nb"); }},
      {"info text field", [&] { qn::log::info("runner", "read", {{"text", secret}}); }},
      {"debug JSON body", [&] { qn::log::debug("cdp", "event", {{"body", "{\"pw\":\"" + json_form + "\"}"}}); }},
      {"trace console line, percent-encoded",
       [&] { qn::log::trace("chromium", "[1216/123748:INFO:CONSOLE:1] \"" + percent + "\", source: x (1)"); }},
      {"number field", [&] { qn::log::info("desktop_worker", "typed", {{"code", std::uint64_t{48151623}}}); }},
      {"target", [&] { qn::log::warn(secret, "odd target"); }},
      {"spdlog's default logger", [&] { spdlog::warn("handler failed: {}", secret); }},
  };
  // The filter lets every level through, so a secret cannot go unnoticed merely because its event
  // was filtered out.
  qn::testing::LogCapture capture("trace");
  {
    const qn::LogSecrets run = qn::mask_in_logs({{"pw", secret}, {"pin", pin}});
    for (const auto& c : cases) {
      // Starts each case with an empty capture, so the single line expected below belongs to this
      // case alone.
      capture.clear();
      c.log();
      const auto lines = capture.lines();
      ASSERT_EQ(lines.size(), 1u) << c.what << ": " << capture.text();
      // Every line is searched for all the forms, not just the one its case wrote. The short piece
      // with the raw no-break space also catches a secret of which only a part was masked.
      for (const std::string& form : {secret, json_form, percent, field_form, std::string("\xC2\xA0#1"), pin}) {
        EXPECT_THAT(lines[0], testing::Not(testing::HasSubstr(form))) << c.what;
      }
      // The placeholder has to be there as well; without this check a line that had simply lost
      // its text would pass.
      EXPECT_THAT(lines[0], testing::HasSubstr("<secret:")) << c.what;
    }
  }
  capture.clear();
  // The registration ended with the block above, so the same secret and number must now be written
  // unchanged. This shows that the masking came from the registration and not from the formatter.
  qn::log::info("runner", "after the run " + secret, {{"code", 48151623}});
  EXPECT_THAT(capture.text(), testing::HasSubstr("after the run " + secret + " code=48151623"));
  qn::set_log_linger(linger);
}

}  // namespace
