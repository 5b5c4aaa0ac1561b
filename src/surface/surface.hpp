#pragma once
// The surface a journey acts on, and the one boundary between the journey
// operations and what they drive: a browser page (surface/page.hpp, driven
// by the page driver over DevTools) or a desktop app (surface/app.hpp,
// driven through the desktop worker). The runner and exploration hold a
// Surface and call its operations; they never ask which kind it is, never
// speak DevTools and never build a worker request. An operation that exists
// for one kind only is answered by the other kind's implementation with an
// error ("app.navigate is for browser journeys", "waitFor({ window }) is for
// desktop journeys").
//
//   auto opened = co_await surface::open_page(browser, viewport, hosts, control, open_limit);  // surface/page.hpp
//   std::unique_ptr<Surface> surface = std::move(*opened);
//   const api::Selector selector = ...;
//   auto found = co_await surface->locate(selector, WaitState::visible, deadline);
//   auto clicked = co_await surface->click(**found, 1);
//   auto tree = co_await surface->snapshot();
//   std::string text = surface::render_snapshot(*tree);
//   co_await surface->close();   // once, by the owner, as the last operation
//
// Adding an operation of the journey API touches its row in
// api/operations, its case in the runner's dispatch (runner/ops.cpp: the
// arguments, then calls here), a member here with its page and app
// implementations, and the app reference in docs/.
//
// Every fallible operation answers OpError: Failed (the journey failed),
// Error (the run's result is error) or Aborted (the run is already over and
// its failure is recorded in the surface's RunControl). An element found on
// one kind of surface given to the other is Error "element of another
// target".
//
// Arguments taken by reference must outlive the call. Name a selector
// or an element before the co_await that passes it (g++ 12 destroys some
// temporaries of a co_await statement twice).
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/selector.hpp"
#include "core/clock.hpp"
#include "core/mask.hpp"
#include "desktop/records.hpp"  // Element
#include "page/page.hpp"        // PageElement, WaitState
#include "run/control.hpp"
#include "run/outcome.hpp"

namespace qn::surface {

// What an element wait waits for.
using WaitState = page::WaitState;

namespace detail {
struct ElementAccess;
}

// An element a lookup found. Opaque to its users: only the surface that
// found it reads what is inside (a page element's remote object handle, the
// worker's element record).
class LocatedElement {
 public:
  explicit LocatedElement(page::PageElement element) : value_(std::move(element)) {}
  explicit LocatedElement(desktop::Element element) : value_(std::move(element)) {}

  // Whether the element was visible when it was found.
  bool visible() const noexcept;
  friend bool operator==(const LocatedElement&, const LocatedElement&) = default;

 private:
  friend struct detail::ElementAccess;
  std::variant<page::PageElement, desktop::Element> value_;
};

// Pauses and limits of the surface operations; tests shorten them.
struct Timings {
  // Settling: the first pause and the poll step on a page, the one pause on an app.
  std::chrono::milliseconds page_settle_step{50};
  std::chrono::milliseconds app_settle{250};
  // Poll steps of locate. On a page the step follows the cost of a look,
  // twice its time within page_poll_min..page_poll: a cheap query looks
  // again soon, a costly one (an accessibility query of a large page)
  // leaves the page time to run.
  std::chrono::milliseconds page_poll_min{20};
  std::chrono::milliseconds page_poll{100};
  std::chrono::milliseconds app_poll{150};
  // Poll step of a navigation's load wait.
  std::chrono::milliseconds load_poll{100};
  // The whole close of a page or of an app.
  std::chrono::milliseconds close_limit{10000};
};

// An operation's answer.
template <class T>
using OpTask = boost::asio::awaitable<Result<T, run::OpError>>;

// A browser page or a desktop app. Not copyable; its owner closes it once.
class Surface {
 public:
  virtual ~Surface() = default;
  Surface(const Surface&) = delete;
  Surface& operator=(const Surface&) = delete;

  // The control record of the run or session that opened the surface.
  virtual const std::shared_ptr<run::RunControl>& run_control() const noexcept = 0;

  // ---- elements -----------------------------------------------------------------

  // One lookup, no waiting: the element (a visible match first), or none.
  // A page refuses a desktop selector with Error "{} is a desktop selector;
  // browser journeys select by { role, name }, { text } or CSS"; an app a
  // browser selector with Error "{} is a browser selector; desktop journeys
  // select by { role, name }, { text }, { automationId } or { ocr }".
  OpTask<std::optional<LocatedElement>> find(const api::Selector& selector) const;

  // Looks the selector up (every 20..100 ms on a page, following the cost of
  // a look; every 150 ms on an app) until `state` holds: nothing (hidden
  // with no match), the element, or Failed "{} did not become {} within {}"
  // once `deadline` (on the run's clock) has passed, where an app names
  // attached "present"; Aborted when the run ends. A page refuses a desktop
  // selector before anything, even when the run is over.
  OpTask<std::optional<LocatedElement>> locate(const api::Selector& selector, WaitState state, MonoTime deadline,
                                           Timings timings = {}) const;

  // The description of a found element (sorted keys): for a page, selector,
  // tag, text (at most 200 characters, cut after `secrets` are masked in
  // it), role, name, visible; for an app, selector and the fields of the
  // worker's element. The caller masks the other members.
  virtual OpTask<nlohmann::json> describe(const LocatedElement& element, const api::Selector& selector,
                                      const SecretValues& secrets) const = 0;

  // A fill or clear the element refused (an Error) explained by what the
  // selector matched: "{error}: {selector} matched a <{tag}> (role {role});
  // select the field itself, e.g. { role: \"textbox\", name: … }" on a page,
  // "{error}: {selector} matched a {role} ({tag}); select the field itself,
  // e.g. { role: \"edit\", name: … }" on an app. Other errors come back as
  // they are.
  boost::asio::awaitable<run::OpError> explain_refused_field(run::OpError error, const LocatedElement& element,
                                                             const api::Selector& selector,
                                                             const SecretValues& secrets) const;

  // ---- input ----------------------------------------------------------------------

  // Clicks the element `count` times (1 to 3).
  virtual OpTask<void> click(const LocatedElement& element, std::uint32_t count) const = 0;
  // Clicks once at a point: CSS pixels of the viewport on a page, the app's
  // window on an app.
  virtual OpTask<void> click_at(double x, double y) const = 0;
  // Presses the button on one element, moves to the other and releases it there.
  virtual OpTask<void> drag(const LocatedElement& from, const LocatedElement& to) const = 0;
  // Replaces the field's value with `text`; clear empties it.
  virtual OpTask<void> fill(const LocatedElement& element, std::string text) const = 0;
  virtual OpTask<void> clear(const LocatedElement& element) const = 0;
  // Presses a key chord ("Control+s"). A page refuses one it does not know
  // with Error "unknown key {}" (the chord quoted).
  virtual OpTask<void> press(std::string key) const = 0;
  // Types text where the focus is.
  virtual OpTask<void> type_text(std::string text) const = 0;
  // (A page releases the key or the button that press or drag pressed when
  // the action ends without releasing it: failed, or dropped at the run's
  // deadline while the page was busy.)

  // ---- reading, waiting, navigation ----------------------------------------------------

  // The text of the element, or of the whole page or the app's main window
  // without one, with `secrets` masked (a page's element text is cut to
  // 65,536 UTF-16 units after masking).
  virtual OpTask<std::string> read_text(const std::optional<LocatedElement>& element,
                                    const SecretValues& secrets) const = 0;

  // Waits until the page's URL contains `wanted`, looking every `step` on
  // the run's clock: the URL, or Failed "the URL did not match {} (at {})"
  // once `until` has passed (Aborted when that was the run's own deadline).
  // Error "waitFor({ url }) is for browser journeys; desktop journeys wait
  // for a window with waitFor({ window })" on an app.
  virtual OpTask<std::string> wait_url(std::string wanted, MonoTime until, std::chrono::milliseconds step) const = 0;
  // Waits until a window of the app has a title that contains `wanted` (in
  // full Unicode lower case): the title, or Failed "no window titled {}
  // appeared (open: {})". Error "waitFor({ window }) is for desktop
  // journeys" on a page.
  virtual OpTask<std::string> wait_window(std::string wanted, MonoTime until,
                                      std::chrono::milliseconds step) const = 0;

  // Loads an address in the page within its allowed hosts and waits for the
  // load. Error "app.navigate is for browser journeys" on an app. A
  // navigation that ends because the browser connection closed records
  // "browser connection closed" as the run's failure before it answers Aborted.
  virtual OpTask<void> navigate(std::string address, Timings timings = {}) const = 0;

  // Lets the surface come to rest after an action: a page is watched until
  // it no longer loads (Aborted when the run ends first); an app pauses 250 ms.
  virtual OpTask<void> settle(Timings timings = {}) const = 0;

  // Holds the surface as it is before the evidence of a run that has ended
  // is taken: a page calls off a navigation still in flight, which would
  // otherwise replace its document under the capture (at most `limit`); an
  // app: nothing. Never fails. Gives why no screenshot can be taken of what
  // it holds when that is so (a page the call-off left with a document that
  // draws nothing), else nothing.
  virtual boost::asio::awaitable<std::optional<std::string>> hold_still(std::chrono::milliseconds limit) const = 0;

  // ---- state and evidence ----------------------------------------------------------

  // {"title": value, "url": text} for a page ("" when the address cannot be
  // read, null when the title cannot); {"app": name, "title": text} for an
  // app (the first window's title, "" when there is none). Never fails.
  virtual boost::asio::awaitable<nlohmann::json> title() const = 0;

  // The UI tree: the page's folded accessibility tree, or the app's node tree
  // as the worker sent it.
  virtual OpTask<nlohmann::json> snapshot() const = 0;

  // The encoded image: PNG without a quality, else JPEG of that quality (an
  // app's is capped at 100). An answer without image data, or (app) labelled
  // with another media type than the one asked for, is Error "screenshot: {}".
  virtual OpTask<std::vector<std::uint8_t>> screenshot(std::optional<std::uint32_t> jpeg_quality) const = 0;

  // Whether a screenshot and the snapshot can be taken at the same time: on a
  // page the one is mostly the compositor's work, the other the renderer's;
  // the worker serves one request at a time.
  virtual bool captures_at_once() const noexcept = 0;

  // ---- liveness (looked at without waiting or sending anything) ------------------------

  // The surface can do nothing more: a page whose renderer crashed or whose
  // browser connection ended, an app whose worker ended.
  virtual bool gone() const noexcept = 0;
  // A capture can still succeed: false for a page that is gone, failed to
  // answer an earlier capture in time or whose browser is taken as frozen.
  // An app's captures are always tried (a worker that ended fails them at
  // once, with its reason).
  virtual bool answers_captures() const noexcept = 0;
  // The browser behind the surface is taken as frozen: close it without
  // waiting. Never for an app.
  virtual bool frozen() const noexcept = 0;
  // A capture timed out. A page is taken as not answering (answers_captures
  // is false from now on) and its browser is asked for its version within
  // `probe`: one that does not answer is taken as frozen, and the answer is
  // false. An app: nothing, true.
  virtual boost::asio::awaitable<bool> capture_timed_out(std::chrono::milliseconds probe) const = 0;

  // ---- the end ----------------------------------------------------------------------

  // Ending the browser ends the surface as well (a page): a caller that ends
  // the browser right after need not close it.
  virtual bool ends_with_browser() const noexcept = 0;
  // The run on the surface is over and the surface is closed after its
  // evidence: a page frozen for its refused requests during the run is
  // stopped as it stands and thawed, so that it asks for nothing more and
  // its close is not the navigation of a frozen page (page::end_run); an
  // app: nothing. Returns at once.
  virtual void end_run() const = 0;
  // Unloads a page under its host guard before its close, so that the hosts
  // its unload handlers try to reach are recorded (page::unload); an app:
  // nothing. Never fails.
  virtual boost::asio::awaitable<void> unload() const = 0;
  // Ends the surface: a page leaves its session, closes its target, disposes
  // of its browser context and stops its event loop; an app gets the `close`
  // request. Bounded by Timings::close_limit; never fails.
  virtual boost::asio::awaitable<void> close(Timings timings = {}) = 0;

 protected:
  Surface() = default;

  // The parts of find and locate that differ by kind.
  // A selector this kind refuses before anything else.
  virtual std::optional<run::OpError> refused_before_lookup(const api::Selector& selector) const = 0;
  // One lookup.
  virtual OpTask<std::optional<LocatedElement>> lookup(const api::Selector& selector) const = 0;
  // The name of a wait state in a timeout message.
  virtual std::string_view state_name(WaitState state) const noexcept = 0;
  // The pause before the next look, after a look that took `look`.
  virtual MonoTime::duration poll_step(const Timings& timings, MonoTime::duration look) const noexcept = 0;
  // The explanation of a refused fill or clear (explain_refused_field).
  virtual std::string refused_field_text(std::string_view error, std::string_view shown, std::string_view tag,
                                         std::string_view role) const = 0;
};

// The selector's own members as a JSON object ({"css": ...}, {"role", "name"}...).
nlohmann::json selector_value(const api::Selector& selector);

// The error of an operation that only desktop journeys have:
// "{} is for desktop journeys".
run::OpError desktop_only_error(std::string_view operation);

// The error of an operation that only browser journeys have:
// "{} is for browser journeys".
run::OpError browser_only_error(std::string_view operation);

// ---- snapshot text -----------------------------------------------------------

// The text budget: once the text holds more bytes than this, nodes get no
// line and are counted in the cut notice.
inline constexpr std::size_t kSnapshotBudget = 49152;

// Renders a UI tree as one line per element: indentation, "- ", the role,
// the quoted name, a "(N matches)" marker for repeated role and name pairs,
// and the states that matter. Ends every line with "\n"; "(empty page)\n"
// for a tree with no element; "… snapshot cut: {} more elements\n" when the
// budget was passed. Every field of a line is escaped so that an element is
// always one line. Pure; never fails; never empty.
std::string render_snapshot(const nlohmann::json& tree);

// A text quoted as in the snapshot text: cut to 160 code points (then "…"),
// written as a JSON string literal.
std::string quote_text(std::string_view text);

}  // namespace qn::surface
