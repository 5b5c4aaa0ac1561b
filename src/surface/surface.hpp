#pragma once
// The surface a journey acts on: a browser page (driven over DevTools by the
// page driver) or a desktop app (driven through the desktop worker). The
// runner and exploration call one set of operations over both kinds; each
// looks at the variant and does the page's or the app's work, and an
// operation that exists for one kind only answers the other with an error.
//
//   Surface surface = Surface::page(std::move(opened_page));
//   auto found = co_await surface::locate(surface, selector, WaitState::visible, deadline);
//   auto tree = co_await surface::snapshot(surface);
//   std::string text = surface::render_snapshot(*tree);
//   co_await surface::close(surface);   // once, by the owner, as the last operation
//
// Every fallible operation answers OpError: Failed (the journey failed),
// Error (the run's result is error) or Aborted (the run is already over and
// its failure is recorded in the surface's RunControl).
//
// Desktop worker errors become operation errors in one way everywhere:
// apps::desktop_failure.
//
// Arguments are taken by reference and must outlive the call. Name a selector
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

#include "desktop/client.hpp"
#include "desktop/protocol.hpp"  // Query
#include "desktop/records.hpp"   // Element
#include "api/selector.hpp"
#include "page/page.hpp"  // Page, PageElement, WaitState
#include "core/mask.hpp"
#include "run/outcome.hpp"
#include "run/control.hpp"

namespace qn::surface {

// The desktop variant of a surface: one app the worker opened for a run or an
// exploration session. Never changed after apps::open_app made it.
struct DesktopApp {
  std::string app_name;  // as sent in `open`
  std::shared_ptr<desktop::client::DesktopClient> desktop_client;
  std::shared_ptr<run::RunControl> run_control;
};

// A browser page or a desktop app. Move-only (a Page owns its event loop's
// handle). Operations take it by reference; only close changes it.
class Surface {
 public:
  using Variant = std::variant<page::Page, DesktopApp>;

  explicit Surface(qn::page::Page page) : value_(std::in_place_index<0>, std::move(page)) {}
  explicit Surface(DesktopApp app) : value_(std::in_place_index<1>, std::move(app)) {}
  Surface(Surface&&) noexcept = default;
  Surface& operator=(Surface&&) noexcept = default;
  Surface(const Surface&) = delete;
  Surface& operator=(const Surface&) = delete;

  bool is_page() const noexcept { return value_.index() == 0; }
  bool is_app() const noexcept { return value_.index() == 1; }
  // The variant's record, or null for the other kind.
  const page::Page* page() const noexcept { return std::get_if<0>(&value_); }
  page::Page* page() noexcept { return std::get_if<0>(&value_); }
  const DesktopApp* app() const noexcept { return std::get_if<1>(&value_); }
  // The control record of the run or session that opened the surface.
  const std::shared_ptr<run::RunControl>& run_control() const noexcept;

  const Variant& value() const noexcept { return value_; }

 private:
  Variant value_;
};

// An element a lookup found: a page element (its remote object handle and
// the visibility the lookup saw) or the worker's element record.
struct LocatedElement {
  std::variant<page::PageElement, desktop::Element> value;

  bool is_page() const noexcept { return value.index() == 0; }
  bool visible() const noexcept;
  friend bool operator==(const LocatedElement&, const LocatedElement&) = default;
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

// Ends the surface: a page leaves its session, closes its target, disposes of
// its browser context and stops its event loop; an app gets the `close`
// request. Bounded by Timings::close_limit; never fails.
boost::asio::awaitable<void> close(Surface& surface, Timings timings = {});

// {"title": value, "url": text} for a page ("" when the address cannot be
// read, null when the title cannot); {"app": name, "title": text} for an app
// (the first window's title, "" when there is none). Never fails.
boost::asio::awaitable<nlohmann::json> title(const Surface& surface);

// Lets the surface come to rest after an action: a page is watched until it
// no longer loads (Aborted when the run ends first); an app pauses 250 ms.
boost::asio::awaitable<Result<void, run::OpError>> settle(const Surface& surface, Timings timings = {});

// Loads an address in the page within its allowed hosts and waits for the
// load. Error "app.navigate is for browser journeys" on an app. A navigation
// that ends because the browser connection closed records "browser
// connection closed" as the run's failure before it answers Aborted.
boost::asio::awaitable<Result<void, run::OpError>> navigate(const Surface& surface, std::string address, Timings timings = {});

// The UI tree: the page's folded accessibility tree, or the app's node tree
// as the worker sent it.
boost::asio::awaitable<Result<nlohmann::json, run::OpError>> snapshot(const Surface& surface);

// The name of a wait state in the timeout message of this kind of surface:
// an app says "present" for attached.
std::string_view state_name(const Surface& surface, page::WaitState state) noexcept;

// Looks the selector up every 100 ms (page) or 150 ms (app) until `state`
// holds: nothing (hidden with no match), the element, or Failed "{} did not
// become {} within {}" once `deadline` has passed; Aborted when the run ends.
boost::asio::awaitable<Result<std::optional<LocatedElement>, run::OpError>> locate(
    const Surface& surface, const api::Selector& selector, page::WaitState state,
    std::chrono::steady_clock::time_point deadline, Timings timings = {});

// One lookup, no waiting.
boost::asio::awaitable<Result<std::optional<LocatedElement>, run::OpError>> find(const Surface& surface,
                                                                          const api::Selector& selector);

// The description of a found element (sorted keys): for a page selector,
// tag, text (at most 200 characters, cut after `secrets` are masked in it),
// role, name, visible; for an app, the fields of the worker's element. The
// caller masks the other members. Error "element of another target" when the
// element belongs to the other kind of surface.
boost::asio::awaitable<Result<nlohmann::json, run::OpError>> describe_element(const Surface& surface,
                                                                       const LocatedElement& element,
                                                                       const api::Selector& selector,
                                                                       SecretValues secrets = {});

// The selector's own members as a JSON object ({"css": ...}, {"role", "name"}...).
nlohmann::json selector_value(const api::Selector& selector);

// The encoded image: PNG without a quality, else JPEG of that quality (an
// app's is capped at 100). An answer without image data, or (app) labelled
// with another media type than the one asked for, is Error "screenshot: {}".
boost::asio::awaitable<Result<std::vector<std::uint8_t>, run::OpError>> screenshot(const Surface& surface,
                                                                            std::optional<std::uint32_t> jpeg_quality);

// The error of an operation that only desktop journeys have:
// "{} is for desktop journeys".
run::OpError desktop_only_error(std::string_view operation);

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

// The operations of the desktop app surface.
namespace apps {

// How a worker error becomes an operation error: a failure of kind fail is
// Failed with its message, of kind error is Error with its message; a worker
// problem is Error "desktop: {}".
run::OpError desktop_failure(const desktop::DesktopError& error);

// Opens the app in the worker (`open` with the app name and the context,
// "journey {}" for a run, "exploration session" for exploration). The
// answer must be a window record.
boost::asio::awaitable<Result<DesktopApp, run::OpError>> open_app(std::shared_ptr<desktop::client::DesktopClient> client,
                                                           std::shared_ptr<run::RunControl> run_control,
                                                           std::string app_name, std::string context);

// One `find` request: the element, or none.
boost::asio::awaitable<Result<std::optional<desktop::Element>, run::OpError>> find(const DesktopApp& app,
                                                                   const api::Selector& selector);

// One `read_text` request for the element, or for the app's main window.
boost::asio::awaitable<Result<std::string, run::OpError>> read_text(const DesktopApp& app,
                                                             const std::optional<desktop::Element>& element);

// The worker query of a selector; css, xpath and pierce are refused with
// "{} is a browser selector; desktop journeys select by { role, name },
// { text }, { automationId } or { ocr }".
Result<desktop::Query, run::OpError> to_query(const api::Selector& selector);

// The description of an app element (sorted keys); no worker call.
nlohmann::json describe_element(const desktop::Element& element, const api::Selector& selector);

}  // namespace apps
}  // namespace qn::surface
