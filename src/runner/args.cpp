// Reading the arguments of journey operations: selectors, options, texts and
// numbers, with the messages a script sees when it passes the wrong thing.
#include "runner/ops.hpp"

#include "api/operations.hpp"
#include "core/quoted.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace qn::runner {

using nlohmann::json;

namespace {

// Constructs the value side explicitly, leaving nothing to json's wide implicit conversions.
Result<json, run::OpError> json_ok(json value) { return Result<json, run::OpError>(boost::system::in_place_value, std::move(value)); }

// A JSON text without failing on invalid UTF-8.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

// A missing argument reads as null, so callers need no size check but cannot tell it from a null
// that was passed.
json arg(const Args& args, std::size_t index) { return index < args.size() ? args[index] : json(nullptr); }

// A selector that does not parse is misuse of the operation, so it ends as Error rather than
// Failed.
Result<api::Selector, run::OpError> selector_arg(const Args& args, std::size_t index) {
  auto selector = api::parse_selector(arg(args, index));
  if (!selector) return run::OpError::error(selector.error().text());
  return std::move(*selector);
}

// Options are the second argument. Missing or null options come back as null, which click_count
// and wait_state read as their defaults. Only member names are checked here, not the types of
// their values.
Result<json, run::OpError> check_options(const Args& args, std::span<const std::string_view> allowed) {
  if (args.size() < 2) return json_ok(nullptr);
  const json& value = args[1];
  if (value.is_null()) return json_ok(nullptr);
  if (value.is_object()) {
    // nlohmann's objects keep their members in byte order of the names.
    for (const auto& [name, member] : value.items()) {
      if (std::find(allowed.begin(), allowed.end(), name) != allowed.end()) continue;
      std::string known;
      for (std::size_t i = 0; i < allowed.size(); ++i) {
        if (i) known += ", ";
        known += allowed[i];
      }
      return run::OpError::error(fmt::format("unknown option {} (known: {})", compact(json(name)), known));
    }
    return json_ok(value);
  }
  // The guard is needed because front() on an empty span is undefined.
  return run::OpError::error(fmt::format("options must be an object such as {{ {}: … }}, not {}",
                                         allowed.empty() ? std::string_view() : allowed.front(), compact(value)));
}

// Integers are converted too, so those beyond 2^53 may lose precision; a null pointer counts as no
// number.
std::optional<double> is_number(const json* value) {
  if (!value || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

std::optional<std::string> json_text(const json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// Only an absent text is refused; an empty string passes through.
Result<std::string, run::OpError> url_arg(std::optional<std::string> text) {
  if (!text) return run::OpError::error("url must be a string");
  return std::move(*text);
}

Result<std::string, run::OpError> window_arg(std::optional<std::string> text) {
  if (!text) return run::OpError::error("window must be a string");
  return std::move(*text);
}

Result<std::string, run::OpError> navigate_arg(std::optional<std::string> text) {
  if (!text) return run::OpError::error("navigate needs a URL");
  return std::move(*text);
}

std::optional<std::string> opt_string(std::optional<std::string> text) { return text; }

// The sign is tested before truncation, so -0.5 gives nullopt while 1.9 gives 1.
std::optional<std::uint64_t> script_millis(double value) {
  if (!std::isfinite(value) || value < 0) return std::nullopt;
  const double ms = std::trunc(value);
  // 2^64 as a double; every double below it converts exactly.
  constexpr double kLimit = 18446744073709551616.0;
  // Must come before the cast: converting a double outside the integer's range is undefined.
  if (ms >= kLimit) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

// Compares against the whole milliseconds left before MonoTime::max(), so the addition cannot pass
// it: with 5 left, 4 is added and 5 gives max().
MonoTime saturating_add(MonoTime from, std::uint64_t ms) {
  const auto room = MonoTime::max() - from;
  const auto room_ms = std::chrono::duration_cast<std::chrono::milliseconds>(room).count();
  if (room_ms < 0 || ms >= static_cast<std::uint64_t>(room_ms)) return MonoTime::max();
  return from + std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

// Keeps the count within 1 to 3: 0 gives 1 and 7 gives 3. A value json does not hold as an
// unsigned integer, such as -1 or 2.0, gives 1 without an error.
std::uint32_t click_count(const json& options) {
  if (!options.is_object()) return 1;
  auto it = options.find("count");
  if (it == options.end() || !it->is_number_unsigned()) return 1;
  const auto n = it->get<std::uint64_t>();
  if (n == 0) return 1;
  return n >= 3 ? 3 : static_cast<std::uint32_t>(n);
}

// A missing or non-string state falls back to visible; only a string that names no state is an
// error.
Result<surface::WaitState, run::OpError> wait_state(const json& options) {
  if (!options.is_object()) return surface::WaitState::visible;
  auto it = options.find("state");
  if (it == options.end() || !it->is_string()) return surface::WaitState::visible;
  const auto& text = it->get_ref<const std::string&>();
  if (text == "visible") return surface::WaitState::visible;
  if (text == "attached") return surface::WaitState::attached;
  if (text == "hidden") return surface::WaitState::hidden;
  return run::OpError::error(fmt::format("unknown state {}", qn::quoted(text)));
}

// False both for an unknown name and for a known operation that another server serves.
bool is_journey_op(std::string_view op) {
  const api::Operation* known = api::find_operation(op);
  return known != nullptr && known->served_by == api::Server::surface;
}

}  // namespace qn::runner
