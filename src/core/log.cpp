/*
 * Turns each event into one finished line and hands it to the sink of the installed subscriber. An
 * event passes a lock-free level check and then the subscriber's filter, is masked when masking is
 * in force, is formatted, and goes out as an spdlog message whose payload is the whole line. A
 * subscriber is not changed once installed and is held by shared pointer, so a logging thread
 * keeps its snapshot while another thread swaps in a new one. After the first install, lines of
 * spdlog's default logger enter by the same path.
 */
#include "core/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/logger.h>
#include <spdlog/spdlog.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "core/float_text.hpp"
#include "core/lossy_utf8.hpp"
#include "core/mask.hpp"
#include "core/quoted.hpp"
#include "core/time_text.hpp"
#include "core/trim.hpp"

namespace qn::log {
namespace {

// ---- texts -----------------------------------------------------------------

std::string ascii_lower(std::string_view s) {
  // Changes A to Z only, so the result does not depend on the locale.
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The directive syntax's blanks: spaces, tabs and line ends.
std::string_view trim(std::string_view s) { return ascii::trim(s, " \t\r\n"); }

// A level name of the directive syntax: 0 = off, else a Level value.
std::optional<std::uint8_t> level_from_name(std::string_view name) {
  // Filter::parse passes the text after "=" untrimmed, so "cdp= Debug " still gives 4.
  const std::string n = ascii_lower(trim(name));
  if (n == "trace") return 5;
  if (n == "debug") return 4;
  if (n == "info") return 3;
  if (n == "warn" || n == "warning") return 2;
  if (n == "error" || n == "err") return 1;
  if (n == "critical" || n == "off") return 0;
  return std::nullopt;
}

// Appends a message or target so that it stays on one line: line ends and
// other controls (C0, DEL, C1), and the line and paragraph separators,
// become escapes; invalid UTF-8 becomes U+FFFD.
void append_one_line(std::string& out, std::string_view text) {
  detail::for_each_char_lossy(text, [&](char32_t cp, std::string_view bytes) {
    if (cp == U'\n') {
      out += "\\n";
    } else if (cp == U'\r') {
      // A tab is let through because it does not end a line.
      out += "\\r";
    } else if (cp != U'\t' && (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029)) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
    } else {
      out += bytes;
    }
  });
}

// A text written bare when that is unambiguous, else in its quoted form.
void append_word(std::string& out, std::string_view text) {
  if (!text.empty() && text.find_first_of(" =") == std::string_view::npos) {
    const std::string q = quoted(text);
    // Quoting doubles as the test: when it adds nothing but the two quote marks, no character
    // needed an escape and the bare text is used.
    if (q.size() == text.size() + 2 && q.compare(1, text.size(), text) == 0) {
      out += text;
      return;
    }
    out += q;
    return;
  }
  // An empty text, or one with a blank or "=", would blur where a key=value pair ends, so it is
  // quoted without the test.
  append_quoted(out, text);
}

// ---- sinks -----------------------------------------------------------------

// Our lines come fully formatted, line feed included.
class PassThrough final : public spdlog::formatter {
 public:
  // Appends the payload alone; spdlog's usual formatter would add a second time, level and line
  // end.
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<PassThrough>(); }
};

// Hands each line to a LineWriter, under the sink's mutex.
class WriterSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit WriterSink(std::shared_ptr<LineWriter> writer) : writer_(std::move(writer)) {}

 protected:
  // The base class holds its mutex around this call. The formatter is not used, and the writer
  // gets a view that lasts only for the call.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    writer_->write_line(std::string_view(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}

 private:
  std::shared_ptr<LineWriter> writer_;
};

// Lines of spdlog's own loggers (spdlog::warn(...) and the like): each
// becomes an event of ours, masked and filtered like any other.
class ForwardSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    Level level = Level::info;
    switch (msg.level) {
      case spdlog::level::trace: level = Level::trace; break;
      case spdlog::level::debug: level = Level::debug; break;
      case spdlog::level::info: level = Level::info; break;
      case spdlog::level::warn: level = Level::warn; break;
      case spdlog::level::err:
      // Level has nothing above error, so critical lines are written as errors.
      case spdlog::level::critical: level = Level::error; break;
      default: return;
    }
    const std::string_view name(msg.logger_name.data(), msg.logger_name.size());
    // The logger made in forward_spdlog has an empty name, so its lines take the fixed target. The
    // payload is the bare message, which event() masks and formats.
    event(level, name.empty() ? std::string_view("quarnel_agent") : name,
          std::string_view(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}
};

// Makes spdlog's default logger hand its lines to ours, once.
void forward_spdlog() {
  static std::once_flag once;
  // Exceptions are caught inside the callable because one that escaped would leave the flag unset,
  // and the next install would try again.
  std::call_once(once, [] {
    try {
      auto logger = std::make_shared<spdlog::logger>("", std::make_shared<ForwardSink>());
      // A new spdlog logger starts at info and would drop debug and trace lines before our filter
      // saw them.
      logger->set_level(spdlog::level::trace);
      spdlog::set_default_logger(std::move(logger));
    } catch (...) {
      // spdlog's own default stays.
    }
  });
}

// ---- the process-wide subscriber ------------------------------------------

struct Subscriber {
  Filter filter;
  bool colour = false;
  std::shared_ptr<spdlog::sinks::sink> sink;
};

std::shared_mutex g_mutex;
std::shared_ptr<const Subscriber> g_subscriber;  // guarded by g_mutex
std::atomic<std::uint8_t> g_max_level{0};        // quick refusal without the lock

// The copied pointer keeps the subscriber alive after the lock is released, so no thread formats
// or writes a line while holding g_mutex.
std::shared_ptr<const Subscriber> current() {
  std::shared_lock lock(g_mutex);
  return g_subscriber;
}

std::shared_ptr<const Subscriber> install(std::shared_ptr<const Subscriber> sub) {
  forward_spdlog();
  std::unique_lock lock(g_mutex);
  // Zero refuses every event, since the lowest Level value is 1. Readers do not take the lock, so
  // an event racing with an install may still be judged by the earlier level.
  g_max_level.store(sub ? sub->filter.max_level() : 0, std::memory_order_relaxed);
  // `sub` now holds the replaced subscriber. Returning it lets the caller drop the last reference,
  // so a sink is not destroyed under g_mutex.
  std::swap(g_subscriber, sub);
  return sub;
}

std::shared_ptr<const Subscriber> make_subscriber(Filter filter, bool colour,
                                                  std::shared_ptr<spdlog::sinks::sink> sink) {
  // The sink must not be null here: exchange_output tests it first and init_writer has just made
  // one.
  sink->set_formatter(std::make_unique<PassThrough>());
  auto sub = std::make_shared<Subscriber>();
  sub->filter = std::move(filter);
  sub->colour = colour;
  sub->sink = std::move(sink);
  return sub;
}

spdlog::level::level_enum spdlog_level(Level level) {
  switch (level) {
    case Level::error: return spdlog::level::err;
    case Level::warn: return spdlog::level::warn;
    case Level::info: return spdlog::level::info;
    case Level::debug: return spdlog::level::debug;
    case Level::trace: return spdlog::level::trace;
  }
  return spdlog::level::info;
}

// Red, yellow, green, blue and magenta, from error to trace. Each only switches the colour on;
// format_line writes the reset.
std::string_view level_colour(Level level) {
  switch (level) {
    case Level::error: return "\x1b[31m";
    case Level::warn: return "\x1b[33m";
    case Level::info: return "\x1b[32m";
    case Level::debug: return "\x1b[34m";
    case Level::trace: return "\x1b[35m";
  }
  return "";
}

}  // namespace

// ---- values and lines -----------------------------------------------------

std::string_view level_text(Level level) {
  switch (level) {
    case Level::error: return "ERROR";
    case Level::warn: return "WARN";
    case Level::info: return "INFO";
    case Level::debug: return "DEBUG";
    case Level::trace: return "TRACE";
  }
  return "INFO";
}

// Only texts go through append_word; the other kinds are written bare.
void Value::append_to(std::string& out) const {
  switch (kind_) {
    case Kind::text: append_word(out, text_); break;
    case Kind::signed_number: fmt::format_to(std::back_inserter(out), "{}", i_); break;
    case Kind::unsigned_number: fmt::format_to(std::back_inserter(out), "{}", u_); break;
    case Kind::floating: out += float_text(d_); break;
    case Kind::boolean: out += b_ ? "true" : "false"; break;
  }
}

std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                        std::string_view message, std::span<const Field> fields, bool colour) {
  std::string out;
  // An estimate that saves regrowth, not a limit: target "runner", message "run finished" and two
  // fields reserve 64 + 6 + 12 + 48 = 130 bytes.
  out.reserve(64 + target.size() + message.size() + fields.size() * 24);
  if (colour) out += "\x1b[2m";
  out += rfc3339_utc_micros(time);
  if (colour) out += "\x1b[0m";
  out.push_back(' ');
  if (colour) out += level_colour(level);
  // The colour codes are appended separately because they would count towards the width of five;
  // "INFO" becomes " INFO".
  fmt::format_to(std::back_inserter(out), "{:>5}", level_text(level));
  if (colour) out += "\x1b[0m";
  out.push_back(' ');
  append_one_line(out, target);
  out += ": ";
  append_one_line(out, message);
  for (const Field& f : fields) {
    out.push_back(' ');
    // Keys follow the same quoting rule as text values, so a key holding "=" cannot be mistaken
    // for a pair.
    append_word(out, f.key);
    out.push_back('=');
    f.value.append_to(out);
  }
  out.push_back('\n');
  return out;
}

// ---- filter -----------------------------------------------------------------

std::optional<Filter> Filter::parse(std::string_view directives) {
  Filter f;
  bool any = false;
  std::size_t start = 0;
  // After the last item `start` is one past the size, which ends the loop: "info" has size 4 and
  // leaves 5. A trailing comma gives one more, empty item, which is skipped.
  while (start <= directives.size()) {
    auto comma = directives.find(',', start);
    if (comma == std::string_view::npos) comma = directives.size();
    const std::string_view item = trim(directives.substr(start, comma - start));
    start = comma + 1;
    if (item.empty()) continue;
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      const auto lvl = level_from_name(item);
      // One bad directive refuses the whole text, not just itself. A lone target name such as
      // "cdp" is read as a level and fails here.
      if (!lvl) return std::nullopt;
      f.bare_ = *lvl;
    } else {
      const std::string_view name = trim(item.substr(0, eq));
      const auto lvl = level_from_name(item.substr(eq + 1));
      if (!lvl) return std::nullopt;
      // "=debug" sets the bare level, just as "debug" does.
      if (name.empty()) {
        f.bare_ = *lvl;
      } else {
        bool replaced = false;
        // Replacing in place keeps each name in targets_ once: "cdp=debug,cdp=warn" leaves a
        // single entry with level 2.
        for (auto& [n, l] : f.targets_) {
          if (n == name) {
            l = *lvl;
            replaced = true;
          }
        }
        if (!replaced) f.targets_.emplace_back(std::string(name), *lvl);
      }
    }
    any = true;
  }
  // Reached with nothing set when the text is empty or holds only blanks and commas.
  if (!any) return std::nullopt;
  return f;
}

Filter Filter::choose(std::optional<std::string_view> env_value, std::string_view default_directive) {
  auto fallback = parse(default_directive);
  // "info" does parse, so `fallback` holds a filter from here on.
  if (!fallback) fallback = parse("info");
  if (env_value) {
    if (auto env = parse(*env_value)) {
      // With "cdp=trace" in the environment and "warn" as default, cdp gets 5 and other targets 2.
      // Only the default's bare level is borrowed; its target directives are dropped. If it has no
      // bare level either, 3 (info) is used.
      if (!env->bare_) env->bare_ = fallback->bare_ ? fallback->bare_ : std::optional<std::uint8_t>(3);
      return *env;
    }
  }
  return *fallback;
}

Filter Filter::from_env(std::string_view default_directive) {
  const char* v = std::getenv("SPDLOG_LEVEL");
  // Unset and empty end alike: parse refuses an empty text, so choose falls back to the default.
  return choose(v ? std::optional<std::string_view>(v) : std::nullopt, default_directive);
}

bool Filter::enabled(Level level, std::string_view target) const {
  std::size_t best_len = 0;
  std::optional<std::uint8_t> best;
  for (const auto& [name, lvl] : targets_) {
    // For the name "cdp", the target "cdp::net" matches but "cdpx" does not, and neither does
    // "cdp::", because something must follow the separator.
    const bool match =
        target == name ||
        (target.size() > name.size() + 2 && target.compare(0, name.size(), name) == 0 &&
         target.compare(name.size(), 2, "::") == 0);
    // With "a=off,a::b=debug", the target "a::b::c" matches both names and takes 4 from the
    // longer, whatever their order.
    if (match && (!best || name.size() >= best_len)) {
      best = lvl;
      best_len = name.size();
    }
  }
  const std::uint8_t allowed = best ? *best : bare_.value_or(3);
  // Smaller numbers are more severe, so an allowed level of 0 refuses even errors.
  return static_cast<std::uint8_t>(level) <= allowed;
}

std::uint8_t Filter::max_level() const {
  std::uint8_t m = bare_.value_or(3);
  // This is an upper bound over all targets: "warn,cdp=trace" gives 5, so a debug event of another
  // target passes the quick check and is refused later by enabled().
  for (const auto& t : targets_) m = std::max(m, t.second);
  return m;
}

// ---- events -----------------------------------------------------------------

namespace {

// The line of an event whose texts are masked first: target, message and
// every field value (a number or a bool as the line writes it).
std::string masked_line(const LogMasking& mask_log_text, Level level, std::string_view target,
                        std::string_view message, std::span<const Field> fields, bool colour) {
  const std::string masked_target = mask_log_text(target);
  const std::string masked_message = mask_log_text(message);
  // Sized once and not grown afterwards: the fields in `masked` view these strings, and moving the
  // strings could leave the views dangling.
  std::vector<std::string> texts(fields.size());
  std::vector<Field> masked;
  masked.reserve(fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const Field& f = fields[i];
    if (f.value.kind() == Value::Kind::text) {
      texts[i] = mask_log_text(f.value.text());
      masked.push_back(Field{f.key, Value(std::string_view(texts[i]))});
      continue;
    }
    std::string written;
    // A protected value may consist of digits, so numbers are masked in the form the line would
    // show.
    f.value.append_to(written);
    texts[i] = mask_log_text(written);
    // An untouched number or bool keeps its kind; one that masking changed becomes a text and
    // follows the quoting rule.
    masked.push_back(texts[i] == written ? f : Field{f.key, Value(std::string_view(texts[i]))});
  }
  return format_line(std::chrono::system_clock::now(), level, masked_target, masked_message, masked, colour);
}

}  // namespace

bool enabled(Level level, std::string_view target) {
  if (static_cast<std::uint8_t>(level) > g_max_level.load(std::memory_order_relaxed)) return false;
  const auto sub = current();
  // The atomic level only rules events out, so the snapshot decides. It is null when no subscriber
  // is installed.
  return sub && sub->filter.enabled(level, target);
}

void event_fields(Level level, std::string_view target, std::string_view message,
                  std::span<const Field> fields) {
  if (static_cast<std::uint8_t>(level) > g_max_level.load(std::memory_order_relaxed)) return;
  const auto sub = current();
  if (!sub || !sub->filter.enabled(level, target)) return;
  try {
    std::string line;
    if (const LogMasking mask = log_masking()) {
      // The agent's own credentials and the secrets of the runs in flight
      // never reach a log, whatever a server, a file, Chromium or a page
      // put into the event. Each text is masked as it is, before the line
      // escapes what it holds.
      line = masked_line(mask, level, target, message, fields, sub->colour);
    } else {
      line = format_line(std::chrono::system_clock::now(), level, target, message, fields, sub->colour);
    }
    // The message only views `target` and `line`, so both have to stay alive until the sink
    // returns.
    const spdlog::details::log_msg msg(spdlog::source_loc{}, spdlog::string_view_t(target.data(), target.size()),
                                       spdlog_level(level), spdlog::string_view_t(line.data(), line.size()));
    // Calling the sink directly bypasses spdlog's logger, which is what compares a sink's own
    // level, so our filter alone decides.
    sub->sink->log(msg);
  } catch (...) {
    // A log line that cannot be written is dropped; the caller goes on.
  }
}

void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  // The span views the list's array, which lives until the caller's full expression ends.
  event_fields(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

// ---- set-up -------------------------------------------------------------------

bool colour_for_no_color(const char* value) {
  if (value == nullptr || *value == '\0') return true;
  bool valid = true;
  detail::for_each_char_lossy(value, [&](char32_t, std::string_view bytes) {
    // Compares addresses, not contents, so a real U+FFFD in the value, viewed where it stands,
    // does not count as ill-formed.
    if (bytes.data() == detail::kReplacementUtf8.data()) valid = false;
  });
  return !valid;
}

bool colour_from_env() { return colour_for_no_color(std::getenv("NO_COLOR")); }

void init_console(std::string_view default_directive) {
  exchange_output(Output{std::make_shared<spdlog::sinks::stdout_sink_mt>(), Filter::from_env(default_directive),
                         colour_from_env()});
}

void init_writer(std::shared_ptr<LineWriter> writer, std::string_view default_directive) {
  auto sink = std::make_shared<WriterSink>(std::move(writer));
  install(make_subscriber(Filter::from_env(default_directive), false, std::move(sink)));
}

std::optional<Output> exchange_output(std::optional<Output> output) {
  std::shared_ptr<const Subscriber> next;
  // Without a sink `next` stays null, and installing null removes the current subscriber.
  if (output && output->sink) {
    next = make_subscriber(std::move(output->filter), output->colour, std::move(output->sink));
  }
  const std::shared_ptr<const Subscriber> previous = install(std::move(next));
  if (!previous) return std::nullopt;
  // Copied, not moved, because a logging thread may still be using this subscriber.
  return Output{previous->sink, previous->filter, previous->colour};
}

// An event that already took its snapshot can still write to the old sink after this returns.
void shutdown() { install(nullptr); }

}  // namespace qn::log
