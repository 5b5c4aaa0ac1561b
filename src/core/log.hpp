#pragma once
// Structured logging: events with a level, a target (the module that logs,
// e.g. "runner", "cdp", "chromium"), a message and named fields, written as
// one line each:
//
//   2026-12-14T08:58:30.123456Z  INFO runner: run finished journey=checkout duration_ms=12
//
// time (UTC, six fraction digits), level right-aligned in five characters,
// target, ": ", message, then each field as key=value. A text value that is
// empty or holds a blank, "=", a quote, a backslash, a control or another
// character the quoted form escapes is written in the quoted form
// (core/quoted.hpp); line ends and other controls in messages are written as
// \n, \r and \u{X}; so every event stays on one line whatever it carries.
//
// One subscriber is installed per process: the console (standard output,
// with colour unless NO_COLOR is set and not empty), a LineWriter (no
// colour; the service log of host/log_file.hpp is one), or any sink of
// spdlog's with a filter of its own (Output).
// Without one, events go nowhere.
// Every event is masked before any subscriber sees it, at every level:
// its target, message and field values (numbers as written) are each
// masked as they are, before the line escapes them, with the values the
// process protects (the agent's tokens) and the secrets of the runs in
// flight (core/mask.hpp, mask_log_text). Lines logged through spdlog's
// default logger come here too (target "quarnel_agent"). Everything here is
// thread-safe; a line is written whole under the sink's mutex by the thread
// that logs it. Logging never throws.
#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace spdlog::sinks {
class sink;
}  // namespace spdlog::sinks

namespace qn::log {

enum class Level : std::uint8_t { error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_text(Level level);

// The value of a field: a text (viewed, not copied), a number or a bool.
class Value {
 public:
  enum class Kind : std::uint8_t { text, signed_number, unsigned_number, floating, boolean };

  Value(std::string_view text) : kind_(Kind::text), text_(text) {}
  Value(const char* text) : kind_(Kind::text), text_(text ? text : "") {}
  Value(const std::string& text) : kind_(Kind::text), text_(text) {}
  Value(bool b) : kind_(Kind::boolean), b_(b) {}
  Value(double d) : kind_(Kind::floating), d_(d) {}
  Value(float f) : kind_(Kind::floating), d_(f) {}
  template <std::signed_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Value(T v) : kind_(Kind::signed_number), i_(v) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Value(T v) : kind_(Kind::unsigned_number), u_(v) {}

  Kind kind() const { return kind_; }
  // The text of a text value (empty for the other kinds).
  std::string_view text() const { return text_; }
  // Appends the value as a log line shows it (quoted when needed).
  void append_to(std::string& out) const;

 private:
  Kind kind_;
  std::string_view text_{};
  std::int64_t i_ = 0;
  std::uint64_t u_ = 0;
  double d_ = 0;
  bool b_ = false;
};

// A named field. Fields view their texts: build them in the logging call,
// do not keep them.
struct Field {
  std::string_view key;
  Value value;
};

// A level filter in the directive syntax of SPDLOG_LEVEL: comma-separated
// directives, each a level ("info") or target=level ("chromium=trace").
// Levels: trace, debug, info, warn or warning, error or err, critical, off
// (any case, blanks around names and levels ignored; critical lets nothing
// of ours through since no event is above error). A target directive applies
// to that target and to those below it ("quarnel_agent" also covers
// "quarnel_agent::service"); the longest matching name wins, a later
// directive for the same name replaces an earlier one. Targets no directive
// names take the bare level.
class Filter {
 public:
  // Parses directives. An empty text, a directive with an unknown or missing
  // level, or a text without any directive is refused (nullopt).
  static std::optional<Filter> parse(std::string_view directives);

  // The filter of `env_value` when it is given and parses, else that of
  // `default_directive` (and "info" if even that does not parse). When the
  // environment's directives have no bare level, the default's level is
  // used for the targets they do not name.
  static Filter choose(std::optional<std::string_view> env_value, std::string_view default_directive);

  // choose() with the environment variable SPDLOG_LEVEL.
  static Filter from_env(std::string_view default_directive);

  bool enabled(Level level, std::string_view target) const;
  // The most verbose level any directive lets through (0 when all are off).
  std::uint8_t max_level() const;

 private:
  std::optional<std::uint8_t> bare_;  // 0 = off, else a Level value
  std::vector<std::pair<std::string, std::uint8_t>> targets_;
};

// True when an event of this level and target would be written now. Use it
// to skip expensive formatting.
bool enabled(Level level, std::string_view target);

// Writes an event when the installed subscriber lets it through.
void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});
void event_fields(Level level, std::string_view target, std::string_view message,
                  std::span<const Field> fields);

inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::debug, target, message, fields);
}
inline void trace(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::trace, target, message, fields);
}

// The line of an event, with its line feed. With `colour` the time is dimmed
// and the level coloured with ANSI escapes.
std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                        std::string_view message, std::span<const Field> fields, bool colour);

// Colour for the console: off when NO_COLOR is set to a non-empty value that
// is valid UTF-8; on when it is unset, empty or not valid UTF-8.
bool colour_for_no_color(const char* no_color_value);
bool colour_from_env();

// Installs the console subscriber: standard output, filter from SPDLOG_LEVEL
// over `default_directive`, colour per NO_COLOR. Replaces any subscriber.
void init_console(std::string_view default_directive);

// A destination of whole lines (each with its line feed). write_line is
// called by the logging thread while the subscriber's mutex is held, so one
// writer never sees two calls at once.
class LineWriter {
 public:
  virtual ~LineWriter() = default;
  virtual void write_line(std::string_view line) = 0;
};

// Installs a subscriber that hands each line to `writer`: no colour, filter
// from SPDLOG_LEVEL over `default_directive`. Replaces any subscriber.
void init_writer(std::shared_ptr<LineWriter> writer, std::string_view default_directive = "info");

// A destination of lines through spdlog's own sink interface: each event
// reaches `sink` as one message whose payload is the whole line (line feed
// included, already masked), whose logger name is the event's target and
// whose level is the event's. `filter` decides which events are written;
// `colour` colours the time and level with ANSI escapes.
struct Output {
  std::shared_ptr<spdlog::sinks::sink> sink;
  Filter filter;
  bool colour = false;
};

// Installs `output` as the subscriber (none, or one without a sink: events
// go nowhere, as after shutdown()) and returns the one it replaced (none when nothing was
// installed), so that whoever installs an output for a while can put the
// earlier one back. The sink's formatter is replaced by one that passes the
// line through unchanged.
std::optional<Output> exchange_output(std::optional<Output> output);

// Removes the subscriber: events go nowhere afterwards.
void shutdown();

}  // namespace qn::log
