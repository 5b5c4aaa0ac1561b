// What both kinds of surface share: finding and waiting for elements,
// explaining a refused field, selector values and the errors of operations
// that one kind lacks.
#include <fmt/format.h>

#include "surface/surface.hpp"

namespace qn::surface {

using nlohmann::json;

bool LocatedElement::visible() const noexcept {
  if (const auto* p = std::get_if<page::PageElement>(&value_)) return p->visible;
  // Relies on the variant having exactly two alternatives. With a third, std::get could throw
  // inside this noexcept function and end the program.
  return std::get<desktop::Element>(value_).visible;
}

namespace {

// With no match only hidden holds. A match that is not visible satisfies both attached and hidden,
// and a visible one satisfies visible and attached.
bool state_holds(WaitState state, const std::optional<LocatedElement>& found) {
  switch (state) {
    case WaitState::visible:
      return found && found->visible();
    case WaitState::attached:
      return found.has_value();
    case WaitState::hidden:
      return !found || !found->visible();
  }
  // Reached only for a value that is none of the enumerators above. It counts as not holding, so
  // locate would keep looking until its deadline.
  return false;
}

}  // namespace

// ---- elements ------------------------------------------------------------------

OpTask<std::optional<LocatedElement>> Surface::find(const api::Selector& selector) const {
  // The refusal is an OpError, so returning it gives an error result and not an empty lookup.
  if (auto refused = refused_before_lookup(selector)) co_return std::move(*refused);
  co_return co_await lookup(selector);
}

OpTask<std::optional<LocatedElement>> Surface::locate(const api::Selector& selector, WaitState state,
                                                      MonoTime deadline, Timings timings) const {
  if (auto refused = refused_before_lookup(selector)) co_return std::move(*refused);
  // The deadline is on the run's clock.
  const std::shared_ptr<run::RunControl>& control = run_control();
  qn::Clock& clock = control->clock();
  const auto started = clock.now();
  for (;;) {
    if (control->is_over()) co_return run::OpError::aborted();
    // Times the lookup alone. The difference from `now` is handed to poll_step, which lets a page
    // stretch its pause after a slow look.
    const auto look = clock.now();
    auto found = co_await lookup(selector);
    // A lookup error ends the wait at once. Only a look that succeeded without the wanted state is
    // repeated.
    if (!found) co_return found.error();
    // Tested before the deadline, so a match found by a look that overran still counts, and a
    // deadline already past on entry still allows one look. For hidden, the value returned may be
    // an empty optional or the invisible element.
    if (state_holds(state, *found)) co_return std::move(*found);
    const auto now = clock.now();
    if (now >= deadline) {
      // A deadline that is the run's own (it passed during the look) ends
      // the run with its time-out, not the wait with a failure of its own.
      if (control->is_over()) co_return run::OpError::aborted();
      co_return run::OpError::failed(fmt::format("{} did not become {} within {}", api::describe_selector(selector),
                                                 state_name(state), page::format_seconds(now - started)));
    }
    // The pause is not cut to the time left. If a look ends 50 ms before the deadline and the
    // pause is 100 ms, the next look starts 50 ms after it, and the time in the message is the
    // real one since `started`.
    co_await clock.sleep_for(poll_step(timings, now - look));
  }
}

boost::asio::awaitable<run::OpError> Surface::explain_refused_field(run::OpError error, const LocatedElement& element,
                                                                    const api::Selector& selector,
                                                                    const SecretValues& secrets) const {
  // Failed and Aborted pass through untouched, because only an Error can be a refusal by the
  // element.
  if (error.kind != run::OpError::Kind::Error) co_return error;
  const std::string shown = api::describe_selector(selector);
  // Starts as an empty object and stays so when describe fails or gives something else. The
  // original error is then still reported, with the fallback words in place of the tag and role.
  json description = json::object();
  auto described = co_await describe(element, selector, secrets);
  if (described && described->is_object()) description = std::move(*described);
  const auto text_of = [&description](const char* key, const char* otherwise) {
    auto it = description.find(key);
    // Checks the type as well as the presence, since get<std::string>() throws on a member that is
    // null or a number.
    return it != description.end() && it->is_string() ? it->get<std::string>() : std::string(otherwise);
  };
  const std::string tag = text_of("tag", "?");
  const std::string role = text_of("role", "none");
  co_return run::OpError::error(refused_field_text(error.text, shown, tag, role));
}

// ---- selector values and errors ----------------------------------------------------

json selector_value(const api::Selector& selector) {
  json out = json::object();
  std::visit(
      [&](const auto& kind) {
        using K = std::decay_t<decltype(kind)>;
        // Writes a key only when the optional has a value, so a role selector with role "button"
        // and no name becomes {"role": "button"} and not one with a null name.
        auto put = [&](const char* key, const std::optional<std::string>& v) {
          if (v) out[key] = *v;
        };
        if constexpr (std::is_same_v<K, api::Selector::RoleName>) {
          put("role", kind.role);
          put("name", kind.name);
        } else if constexpr (std::is_same_v<K, api::Selector::Text>) {
          out["text"] = kind.text;
        } else if constexpr (std::is_same_v<K, api::Selector::Css>) {
          out["css"] = kind.css;
        } else if constexpr (std::is_same_v<K, api::Selector::XPath>) {
          out["xpath"] = kind.xpath;
        } else if constexpr (std::is_same_v<K, api::Selector::Pierce>) {
          out["pierce"] = kind.pierce;
        } else {
          // Takes whatever kind has no branch above as the desktop one. A new kind lacking any of
          // these members fails to compile here, which points to the missing branch.
          put("role", kind.role);
          put("name", kind.name);
          put("text", kind.text);
          put("automationId", kind.automationId);
          put("className", kind.className);
          put("ocr", kind.ocr);
          put("window", kind.window);
        }
      },
      selector.value);
  return out;
}

// The operation is inserted as an argument, so braces in it are not read as format fields:
// "waitFor({ window })" is passed with single braces and appears unchanged.
run::OpError desktop_only_error(std::string_view operation) {
  return run::OpError::error(fmt::format("{} is for desktop journeys", operation));
}

run::OpError browser_only_error(std::string_view operation) {
  return run::OpError::error(fmt::format("{} is for browser journeys", operation));
}

}  // namespace qn::surface
