#pragma once
// The page driver: one isolated browser tab per run or exploration session,
// driven over the browser's DevTools connection.
//
// A Page is a browser context of its own (cookies, storage, cache) with one
// page target and one flat DevTools session attached to it. Its event loop
// answers every request the browser pauses, letting through only the hosts
// the journey allows (the host guard), keeps the load state current, sets up
// child targets (frames in other processes, workers) before they run, and
// accepts dialogs. On top of it: commands and script evaluation, element
// queries, pointer and keyboard input, navigation and waits, screenshots and
// the accessibility snapshot.
//
// Every operation returns Result<T, run::OpError>: Failed (the journey's expectation did not
// hold), Error (the operation could not be done: "browser: {}", "page script:
// {}") or Aborted (the run is already over).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/async/task.hpp"
#include "core/async/watch.hpp"
#include "core/clock.hpp"
#include "core/mask.hpp"
#include "page/run_slot.hpp"
#include "api/selector.hpp"
#include "browser/browser.hpp"
#include "browser/cdp.hpp"
#include "run/outcome.hpp"
#include "run/control.hpp"
#include "spec/objects.hpp"  // Viewport

namespace qn::page {
class GuardProxy;

// The main frame's loads, told apart by their loader: the order in which
// they began and how far the loads have ended. A navigation waits for its
// own load, or for one that began after it (a later navigation that replaced
// it): the load of an earlier document, which the event loop may handle
// late, never ends it.
class MainFrameLoads {
 public:
  // A load (a navigation that makes a document) began; a loader seen before
  // keeps its place.
  void began(std::string_view loader);
  // The load of `loader` has ended.
  void loaded(std::string_view loader);
  // How many loads have begun; taken before a navigation is asked for.
  std::uint64_t begun() const;
  // Whether the load of `loader` has ended, or one that began after it. A
  // loader not seen yet has not; when more loads began since `before` than
  // are remembered, any that began since then counts.
  bool ended(std::string_view loader, std::uint64_t before) const;

 private:
  static constexpr std::size_t kRemembered = 64;
  mutable std::mutex lock_;
  std::deque<std::pair<std::string, std::uint64_t>> recent_;  // loader and place, oldest first
  std::uint64_t begun_ = 0;
  std::uint64_t ended_ = 0;  // the latest place whose load has ended
  const std::pair<std::string, std::uint64_t>* find(std::string_view loader) const;
  // The loader's entry, made (as the latest to begin) when it has none.
  const std::pair<std::string, std::uint64_t>& place(std::string_view loader);
};

// The load state a page shares with its event loop and the surface's waits.
struct PageState {
  // Counts load events of the main document; waiters subscribe before the
  // action whose load they wait for.
  async::Watch<std::uint64_t> load_signal{0};
  // Counts the marks the event loop has passed (events without a method,
  // queued by the page driver itself): a mark queued behind the events
  // received so far tells when the loop has handled them all.
  async::Watch<std::uint64_t> marks{0};
  // Marks queued so far; a mark is queued and counted under the lock, so the
  // loop passes them in the order of their numbers.
  std::mutex mark_lock;
  std::uint64_t marks_queued = 0;
  // The main frame's loads by loader.
  MainFrameLoads loads;
  // Set while the main frame loads.
  std::atomic<bool> loading{false};
  // Set for good once the page's renderer crashed.
  std::atomic<bool> crashed{false};
  // Set once the page was unloaded under the guard before its close.
  std::atomic<bool> unloaded{false};
  // Set once the page's run is over (end_run), and once what that asks of
  // the page has been sent to the browser (or the page is closed).
  std::atomic<bool> run_over{false};
  async::Watch<bool> at_rest{false};
  // Set once the browser has ended the page's session (its target closed,
  // its unload handlers run).
  async::Watch<bool> detached{false};
  // Set once an unloading page has left its document: the main frame shows
  // about:blank and has loaded it, so the old document's pagehide and unload
  // handlers have run and what they sent was paused for the guard before.
  async::Watch<bool> left{false};
  // Set for good once the page failed to answer an evidence capture in time:
  // the captures still to come are skipped.
  std::atomic<bool> unresponsive{false};
  // The page-side handle of the role query's function in the current
  // document, made by the first role query there (stale after a navigation:
  // the next query makes it again).
  std::mutex role_function_lock;
  std::string role_function;
};

// One opened page. Move-only; owned by the surface that opened it. The event
// loop runs until the page's event routes are removed or the connection
// ends, and its marks end too (page::close, or the Page is gone).
struct Page {
  std::string session_id;
  std::string browser_context_id;
  std::string target_id;  // also the id of the main frame
  std::shared_ptr<browser::CdpConnection> connection;
  std::shared_ptr<PageState> state;
  std::shared_ptr<const std::vector<std::string>> allowed_hosts;
  std::shared_ptr<run::RunControl> run_control;
  // The run the event loop and the guard proxy report to (run_control once
  // bound).
  std::shared_ptr<page::RunSlot> run_slot;
  async::Task<void> event_loop;  // detached: dropping the Page does not stop it
  // Queues marks behind the events received so far (see events_handled).
  browser::cdp::EventSender mark_sender;
  // The network side of the host guard: the browser context's proxy. It
  // stops when the last holder lets go (the close, after the context is gone).
  std::shared_ptr<page::GuardProxy> proxy;
};

// The element found by a query: its page-side handle (a Runtime remote object
// id, valid in the page's session) and whether it was visible then.
struct PageElement {
  std::string object_id;
  bool visible = false;
  friend bool operator==(const PageElement&, const PageElement&) = default;
};

// One named key.
struct KeyDef {
  std::string name;
  std::string code;
  std::uint32_t windows_virtual_key_code = 0;
  std::optional<std::string> text;
  friend bool operator==(const KeyDef&, const KeyDef&) = default;
};

// A parsed key chord ("Control+Shift+a").
struct KeyChord {
  std::string key;
  std::string code;
  std::optional<std::string> text;
  std::uint32_t windows_virtual_key_code = 0;
  std::uint32_t modifiers = 0;  // Alt 1, Control 2, Meta 4, Shift 8
  friend bool operator==(const KeyChord&, const KeyChord&) = default;
};

// What an element wait waits for.
enum class WaitState { visible = 0, attached = 1, hidden = 2 };
std::string_view as_str(WaitState s) noexcept;  // "visible", "attached", "hidden"

// A point of the viewport in CSS pixels.
struct Point {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};


// Time limits of the page driver; tests shorten them.
struct Timings {
  // The whole open; when it passes: "browser: opening a page timed out".
  std::chrono::milliseconds open_limit{std::chrono::seconds(15)};
  // Disposing of a failed or abandoned open's browser context and target.
  std::chrono::milliseconds dispose_limit{std::chrono::seconds(5)};
  // The longest wait for the page to show it has handled the input before a
  // settle (a page whose main thread is busy answers late).
  std::chrono::milliseconds barrier_limit{std::chrono::seconds(2)};
  // Poll steps of the waits.
  std::chrono::milliseconds settle_step{50};
  std::chrono::milliseconds wait_step{100};
  // Unloading a page before its close, all within unload_limit. The page
  // first leaves its document for about:blank (at most unload_leave); once
  // it has, the guard proxy must have been quiet for unload_settle. A page
  // that does not leave in time has its target closed instead: then the end
  // of its session (at most unload_detach) and a quiet guard proxy for
  // unload_quiet (a beacon the browser lets go of after the session).
  std::chrono::milliseconds unload_limit{std::chrono::seconds(3)};
  std::chrono::milliseconds unload_leave{500};
  std::chrono::milliseconds unload_settle{20};
  std::chrono::milliseconds unload_detach{500};
  std::chrono::milliseconds unload_quiet{200};
  // Looking for the window a page opened, so as to close it.
  std::chrono::milliseconds popup_limit{std::chrono::seconds(3)};
  // A page's refused requests are failed at once up to refusal_burst, then
  // one per refusal_spacing (none: all at once), or one per
  // refusal_spacing_busy while commands of other pages of the browser wait
  // for their answers: each refused request costs the browser's main thread
  // (its pause and its failure), where every other page's commands and its
  // start wait their turn.
  std::size_t refusal_burst = 64;
  std::chrono::microseconds refusal_spacing{5000};
  std::chrono::microseconds refusal_spacing_busy{25000};
};

// ---- host guard (pure) -----------------------------------------------------

// The normal form of a host entry: trimmed, trailing dots removed, ASCII
// lower case, brackets of an IPv6 address and a port removed.
std::string normalize_host(std::string_view host);

// The effective allowed hosts: each entry's normal form (empty ones dropped)
// and the start URL's host, sorted bytewise, without duplicates.
std::vector<std::string> allowed_hosts(std::string_view start_url, const std::vector<std::string>& entries);

// The domain name whose names below it a wildcard entry covers: "suffix" of
// "*.suffix" when the suffix is a domain name in the normal form the guard
// compares (non-empty labels of ASCII lower-case letters, digits, '-' and
// '_', no trailing dot, and not read as an address by the URL parser). Any
// other entry is no wildcard, "*." alone included: it can only equal a host
// exactly. Entries made by allowed_hosts are already lower-cased and without
// a trailing dot.
std::optional<std::string_view> wildcard_suffix(std::string_view entry);

// Whether the page may load `url`: data, blob, about, javascript and
// chrome-error always; http, https, ws and wss when the host equals an entry
// or, for a wildcard entry (wildcard_suffix), is a domain name strictly below
// its suffix (an IP address never matches a wildcard); anything else never.
bool host_allowed(const std::vector<std::string>& allowed, std::string_view url);

// What is wrong with an allowHosts entry as written, with what to write in
// its place, or nothing when it is fine (an empty entry, which the list
// drops, is too): an entry that can never match the host of a URL the page
// loads ("http://localhost:8080", "local host", "*.127.0.0.1", a name the
// browser writes in another form), and one that names a port, which the
// guard does not compare ("localhost:8080" matches localhost on every port).
// The text follows the entry: "can never match a host: ...".
std::optional<std::string> allow_hosts_entry_advice(std::string_view entry);

// The host of `url` as the parser gives it (IPv6 in brackets, no port), or
// the whole text when it has none or an empty one (file:///x).
std::string host_of(std::string_view url);

// ---- open and close --------------------------------------------------------

// Opens a page at about:blank in a browser context of its own, starts its
// event loop with the host guard over `allowed_hosts` (as made by
// page::allowed_hosts) and `run_control`, and prepares it: page, lifecycle,
// DOM and accessibility domains, the viewport, request interception and
// auto-attach of child targets (held until they are set up). Errors are
// OpError::Error: "browser: {}" with the failed command's text, or "browser:
// opening a page timed out". A failed or abandoned open disposes of what it
// created (best effort, bounded by Timings::dispose_limit).
boost::asio::awaitable<Result<Page, run::OpError>> open(const browser::BrowserHandle& browser, spec::Viewport viewport,
                                                 std::vector<std::string> allowed_hosts,
                                                 std::shared_ptr<run::RunControl> run_control, Timings timings = {});

// The same on a connection (the browser handle's).
boost::asio::awaitable<Result<Page, run::OpError>> open_on(std::shared_ptr<browser::CdpConnection> connection, spec::Viewport viewport,
                                                    std::vector<std::string> allowed_hosts,
                                                    std::shared_ptr<run::RunControl> run_control, Timings timings = {});

// Unloads a page under its host guard, its browser context and guard proxy
// kept, so that what its pagehide and unload handlers send (a beacon, a
// keepalive fetch, a fetchLater) meets the guard. It waits for what Chromium
// does, in real time whatever the run's clock. A page frozen for its refused
// requests is stopped and thawed first (end_run, waited for within
// Timings::unload_leave). The page leaves its
// document for about:blank with its session still attached: what the old
// document sends as it goes is paused and judged by the request interception
// before the blank document's load. Then the proxy must have decided every
// connection it took and have been quiet for Timings::unload_settle. When
// the page does not leave within Timings::unload_leave (a hung renderer),
// its target is closed instead, the end of its session is waited for, and
// the proxy must be quiet for Timings::unload_quiet after it. All within
// Timings::unload_limit. Hosts refused meanwhile are in the run's blocked
// hosts when it returns. The page takes no more commands afterwards; only
// close follows. Done once per page; never fails.
boost::asio::awaitable<void> unload(const Page& page, Timings timings = {});

// The page's run is over: nothing of it goes on in the page but the
// evidence and the close. A page frozen because its refused requests pile
// up would be thawed again and again meanwhile, each thaw letting it ask
// for more while the end of the run waits, and a frozen page asked to leave
// its document may not leave within the unload's limit. So a page frozen at
// any time of its run is stopped as it stands (its scripts no longer run:
// Emulation's script execution disabled) and thawed for good; one whose
// refusals pile up later is stopped rather than frozen. Any other page is
// left as it is. Done by the page's event loop; returns at once, and
// PageState::at_rest tells when the browser has been told.
void end_run(const Page& page);

// Closes a page: unloads it (unless done before), removes its event routes
// and its marks (its loop then ends, and the refused requests still waiting
// for their failure are dropped: the close cancels them), disposes of its
// browser context and then stops its guard proxy. Best effort, bounded by
// Timings::dispose_limit after the unload; never fails.
boost::asio::awaitable<void> close(Page& page, Timings timings = {});

// OpError::Error "browser: {}" with the DevTools error's text.
run::OpError browser_failure(const browser::CdpError& error);

// ---- spare pages ---------------------------------------------------------------

// A page made ahead of the next run in a browser that stays (the runner
// service's shared Chromium). Most of an open's time goes to the browser
// starting the new page's renderer; a spare is opened exactly as open() opens
// a page (a browser context of its own with its own guard proxy, the target,
// the session, the event loop, the preparation) but serves no run: its guard
// lets nothing through and reports nothing until a run takes it. A run whose
// browser connection, allowed hosts and viewport are the spare's takes it
// instead of opening a page; nothing of an earlier run is in it. One spare at
// a time; thread-safe.
//
//   auto spares = page::SparePages::create();
//   std::optional<Page> page = spares->take(connection, viewport, hosts, control);
//   if (!page) ... page::open(...)
//   ... the run, page::close ...
//   spares->prepare(executor, connection, viewport, hosts);   // in the background
//   co_await spares->clear();                                 // before the browser ends
class SparePages : public std::enable_shared_from_this<SparePages> {
 public:
  static std::shared_ptr<SparePages> create(Timings timings = {});
  SparePages(const SparePages&) = delete;
  SparePages& operator=(const SparePages&) = delete;
  // Stops the spare's guard proxy and routes; its context ends with the
  // browser (clear() disposes of it properly).
  ~SparePages();

  // The spare, bound to `run_control`, when one is ready for this
  // connection, these allowed hosts (as made by page::allowed_hosts) and
  // this viewport, and its page is sound; otherwise none. A spare found
  // unsound (its page crashed or closed, its browser gone) is disposed of; a
  // sound one made for other hosts or another viewport stays.
  std::optional<Page> take(const std::shared_ptr<browser::CdpConnection>& connection, spec::Viewport viewport,
                           const std::vector<std::string>& allowed_hosts, std::shared_ptr<run::RunControl> run_control);

  // Starts making a spare on `ex` for these, unless the spare (ready or
  // under way) is already for them. A sound spare (or one under way) for
  // others stays until two runs in a row have found it made for others
  // (journeys taking turns keep the spare of one of them instead of making
  // one per run that no run takes); then it is disposed of and replaced.
  // Nothing when the connection is closed or unresponsive, or after clear().
  // A spare whose open fails is simply not there.
  void prepare(const boost::asio::any_io_executor& ex, std::shared_ptr<browser::CdpConnection> connection, spec::Viewport viewport,
               std::vector<std::string> allowed_hosts);

  // Disposes of the spare (bounded by Timings::dispose_limit) and makes no
  // more: a spare under way is disposed of as soon as it is made.
  boost::asio::awaitable<void> clear();

  // Whether a spare is ready to be taken; how many runs took one.
  bool ready() const;
  std::uint64_t taken() const;

  struct State;

 private:
  explicit SparePages(Timings timings);
  Timings timings_;
  std::shared_ptr<State> state_;
};


// ---- event loop --------------------------------------------------------------

// The page's event loop; started by open. Ends when its queue closes.
// Requests are let through only once `run` is bound (a spare page loads
// nothing), and go to its run's record.
// A window the page opens (window.open, a link or form with a target, also
// from a frame) is closed as soon as it is found in the page's browser
// context, the page is brought back to the front, and the window's address is
// recorded as blocked when the guard refuses it.
boost::asio::awaitable<void> event_loop(std::shared_ptr<browser::CdpConnection> connection, std::string main_frame_id,
                                        browser::cdp::EventReceiver events, std::shared_ptr<PageState> state,
                                        std::shared_ptr<const std::vector<std::string>> allowed_hosts,
                                        std::shared_ptr<RunSlot> run, std::string browser_context_id = {},
                                        Timings timings = {});

// Closes every page target of `browser_context_id` other than the page's
// own, looking again until one was closed or `limit` passed, then brings the
// page (on `session_id`) to the front. It waits for Chromium to list the
// window: on the run time's own timers.
boost::asio::awaitable<void> close_popups(std::shared_ptr<browser::CdpConnection> connection, std::string browser_context_id,
                                          std::string own_target_id, std::optional<std::string> session_id,
                                          std::chrono::milliseconds limit);

// True when the event's params "frameId" is the main frame's id.
bool is_main_frame_event(const browser::CdpEvent& event, std::string_view main_frame_id);

// The detached tasks of the loop. A refused navigation of the main frame
// (`main_navigation`) is called off, so the page keeps its document; any
// other refused request fails as blocked.
boost::asio::awaitable<void> answer_paused_request(std::shared_ptr<browser::CdpConnection> connection,
                                                   std::optional<std::string> session_id, nlohmann::json request_id,
                                                   bool allowed, bool main_navigation);
boost::asio::awaitable<void> accept_dialog(std::shared_ptr<browser::CdpConnection> connection,
                                           std::optional<std::string> session_id);
// Sets up an attached child (`type` as the browser names it: "iframe",
// "worker", "service_worker", ...): interception, auto-attach of its own
// children, then lets it run. When interception cannot be enabled the child
// is never resumed: it is closed and the host of `url` recorded as blocked;
// only a dedicated worker, whose requests its frame intercepts, goes on
// without interception of its own.
boost::asio::awaitable<void> setup_attached_target(std::shared_ptr<browser::CdpConnection> connection,
                                                   std::string child_session_id, std::string child_target_id,
                                                   std::string type, std::string url,
                                                   std::shared_ptr<RunSlot> run);

// ---- commands and evaluation -------------------------------------------------

// Sends a command on the page's session.
boost::asio::awaitable<Result<nlohmann::json, run::OpError>> call(const Page& page, std::string_view method,
                                                           nlohmann::json params);
// Evaluates an expression in the page (by value, promises awaited).
boost::asio::awaitable<Result<nlohmann::json, run::OpError>> evaluate(const Page& page, std::string_view expression);
// Calls a function with an element handle as `this` (by value, promises awaited).
boost::asio::awaitable<Result<nlohmann::json, run::OpError>> call_function_on(const Page& page, std::string_view object_id,
                                                                       std::string_view declaration,
                                                                       std::vector<nlohmann::json> arguments);
// The page's location.href ("" when it is not a text).
boost::asio::awaitable<Result<std::string, run::OpError>> current_url(const Page& page);

// [{"value": a}, ...] for Runtime.callFunctionOn.
nlohmann::json call_arguments(const std::vector<nlohmann::json>& arguments);
// The first line of an exception's description, else of its text, else "exception".
std::string exception_text(const nlohmann::json& details);

// ---- element query -------------------------------------------------------------

extern const std::string_view FIND_FUNCTION;
extern const std::string_view ROLE_FUNCTION;
extern const std::string_view VISIBLE_FUNCTION;
// The describe function run on an element (its argument: how many code
// points to send): the element (or the parent element of a text node), {tag:
// its tag in lower case, text: its text with white space collapsed, cut to
// that many code points (never inside a surrogate pair), more: whether more
// followed}.
extern const std::string_view DESCRIBE_FUNCTION;
// The code points of an element's text that its description keeps.
inline constexpr std::size_t kDescribeTextLimit = 200;

// At most one element for the selector: the first visible match, else the
// first match; none when nothing matches. By role and name only the first 50
// matches are looked at for a visible one.
boost::asio::awaitable<Result<std::optional<PageElement>, run::OpError>> query(const Page& page,
                                                                        const api::Selector& selector);

// The role script's answer alone: none where it finds nothing or cannot tell
// (and query asks the accessibility tree). A role is required.
boost::asio::awaitable<Result<std::optional<PageElement>, run::OpError>> query_role_script(
    const Page& page, const api::Selector::RoleName& selector);

// The description of an element: {"tag", "text", "role", "name"}: its tag
// in lower case, its text with white space collapsed (at most
// kDescribeTextLimit code points, cut after `secrets` are masked in it: the
// page sends enough beyond the cut for a secret that starts before it to be
// found whole), and the role and name of its accessibility node (null when
// the browser gives none). Errors of the describe script as call_function_on's.
boost::asio::awaitable<Result<nlohmann::json, run::OpError>> describe(const Page& page, std::string_view object_id,
                                                                      const SecretValues& secrets);

struct AxCandidate {
  nlohmann::json node;
  std::string name;
};
std::vector<AxCandidate> ax_candidates(const nlohmann::json& nodes);
// White-space runs collapsed to one space, both ends trimmed.
std::string normalize_name(std::string_view text);

// ---- pointer input ---------------------------------------------------------------

boost::asio::awaitable<Result<Point, run::OpError>> element_center(const Page& page, std::string_view object_id);
boost::asio::awaitable<Result<void, run::OpError>> dispatch_mouse(const Page& page, std::string_view type, double x, double y,
                                                           std::uint32_t click_count);
boost::asio::awaitable<Result<void, run::OpError>> click_point(const Page& page, double x, double y, std::uint32_t count);
boost::asio::awaitable<Result<void, run::OpError>> click_element(const Page& page, std::string_view object_id,
                                                          std::uint32_t count);
boost::asio::awaitable<Result<void, run::OpError>> click_at(const Page& page, double x, double y);
boost::asio::awaitable<Result<void, run::OpError>> drag(const Page& page, std::string_view from_object_id,
                                                 std::string_view to_object_id);

// ---- keyboard and text input -----------------------------------------------------

extern const std::string_view FILL_FUNCTION;
extern const std::string_view CLEAR_FUNCTION;
extern const std::string_view CHANGE_FUNCTION;
// The read function run on an element: {t: an input's or text area's value
// ("" for a password field), or the element's visible text, whole; c: whether
// the text is to be cut (not a field's value)}.
extern const std::string_view READ_TEXT_FUNCTION;
// The UTF-16 code units read_text keeps of an element's visible text.
inline constexpr std::size_t kReadTextUnits = 65536;

const std::map<std::string, KeyDef>& key_table_map();
std::optional<KeyChord> parse_key(std::string_view text);

boost::asio::awaitable<Result<void, run::OpError>> press(const Page& page, std::string_view key);
// fill and type_text, given text other than ASCII, first hand the charsets
// the field's document and form send it in to the masking of secrets
// (mask_form_charset): a page in a legacy charset (windows-1251, Shift_JIS,
// GBK) puts what was typed into its address in that charset's bytes.
boost::asio::awaitable<Result<void, run::OpError>> fill(const Page& page, std::string_view object_id, std::string_view value);
boost::asio::awaitable<Result<void, run::OpError>> type_text(const Page& page, std::string_view text);
boost::asio::awaitable<Result<void, run::OpError>> clear(const Page& page, std::string_view object_id);
// The text of an element (READ_TEXT_FUNCTION), or of the page's whole body
// without one, with `secrets` masked; an element's visible text is then cut
// to kReadTextUnits UTF-16 code units, so that no prefix of a secret value
// survives the cut. A field's value and the body's text are not cut.
boost::asio::awaitable<Result<std::string, run::OpError>> read_text(const Page& page, std::optional<std::string> object_id,
                                                                    const SecretValues& secrets);
// Cuts a text to at most `units` UTF-16 code units, never inside a character
// (invalid UTF-8 is decoded lossily first).
std::string cut_utf16(std::string_view text, std::size_t units);

// Releases a key or the mouse button that an input action pressed, should
// the action end without releasing it itself: failed, or dropped at the
// run's deadline while the page was still busy with the press. The release
// (the chord's key up; the left button up at 0,0) goes out from the
// destructor on a task of its own on `ex`, bounded by 2 s. disarm() once the
// action has released it.
class ReleaseGuard {
 public:
  static ReleaseGuard key_up(boost::asio::any_io_executor ex, const Page& page, const KeyChord& chord);
  static ReleaseGuard mouse_up(boost::asio::any_io_executor ex, const Page& page);
  ReleaseGuard(const ReleaseGuard&) = delete;
  ReleaseGuard& operator=(const ReleaseGuard&) = delete;
  ~ReleaseGuard();
  void disarm() noexcept { armed_ = false; }

 private:
  ReleaseGuard(boost::asio::any_io_executor ex, const Page& page, nlohmann::json params);

  boost::asio::any_io_executor ex_;
  std::shared_ptr<browser::CdpConnection> connection_;
  std::string session_;
  nlohmann::json params_;
  bool armed_ = true;
};

// ---- navigation and waits --------------------------------------------------------
//
// The waits of a run on its page (a navigation's load and the watch of its
// connection, a settle) pause and poll on the clock of the page's run
// (run_clock). What waits for Chromium itself is timed on the run time's own
// timers: a bound on a DevTools command, the open, the unload (the page
// leaving its document, its session's end, the guard proxy falling quiet),
// the close of a popup.

// The clock of the page's waits: its run's (RunControl::clock), the system's
// for a page without one.
Clock& run_clock(const Page& page) noexcept;

// True when `address` is a URL that means the same whatever page it is
// resolved against (a scheme other than http, https, ws, wss, ftp and file,
// or one of those followed by two slashes), so the page's URL need not be read.
bool resolves_without_base(std::string_view address);

// Resolves `address` against the current URL (read only when the address
// needs it), applies the host guard, loads it and waits for the load it caused.
boost::asio::awaitable<Result<void, run::OpError>> navigate(const Page& page, std::string_view address, Timings timings = {});
// Waits until the page has handled the input sent before (one round trip
// through its task queue, at most Timings::barrier_limit) and is no longer
// loading; a navigation the input started is waited for.
boost::asio::awaitable<Result<void, run::OpError>> settle(const Page& page, Timings timings = {});
// Waits (at most `limit`) until the page's event loop has handled every
// event received before the call: an answer can overtake the events the
// browser sent before it, which the loop handles on its own. False when the
// loop did not get there in time or is gone.
boost::asio::awaitable<bool> events_handled(const Page& page, std::chrono::milliseconds limit);
enum class SignalOrSleep { changed, closed, slept };
// The next change of the subscribed signal or the end of the pause on
// `clock`, whichever comes first. A change is never lost between calls.
boost::asio::awaitable<SignalOrSleep> wait_signal_or_sleep(async::WatchReceiver<std::uint64_t>& subscription,
                                                           Clock& clock, std::chrono::milliseconds pause);

// "{seconds with one decimal}s".
std::string format_seconds(std::chrono::nanoseconds elapsed);

// What stop_navigation left the page with.
enum class Held {
  as_it_was,  // nothing was in flight, or its document is there to capture
  // The stop landed as the navigation committed: the new document was cut
  // off before it had even a root element. Chromium draws no frame of such
  // a document, so a capture of it is never answered.
  empty_document,
};

// Calls off a navigation still in flight (one an operation cut short left
// behind), so that the page keeps the document it shows: a capture sent while
// a navigation commits finds the page between two documents and fails or is
// never answered. A commit already under way is waited for (until the page no
// longer loads). Waits at most `limit`; never fails. Two round trips on a
// page at rest.
boost::asio::awaitable<Held> stop_navigation(const Page& page, std::chrono::milliseconds limit);

// A PNG, or a JPEG of that quality.
boost::asio::awaitable<Result<std::vector<std::uint8_t>, run::OpError>> screenshot(const Page& page,
                                                                            std::optional<std::uint32_t> jpeg_quality);

// ---- liveness ------------------------------------------------------------------------
//
// Looked at without waiting or sending anything, but until_closed and
// mark_unresponsive.

// The page's browser connection has ended (or the page has none).
bool connection_closed(const Page& page) noexcept;
// Returns once `connection` (a page's) has ended, looking every `step` of
// `clock`; it holds the connection, not the page (the caller keeps the clock
// alive).
boost::asio::awaitable<void> until_closed(std::shared_ptr<browser::CdpConnection> connection, Clock& clock,
                                          std::chrono::milliseconds step);
// The page can do nothing more: its renderer crashed or its browser
// connection has ended.
bool is_gone(const Page& page) noexcept;
// The page's browser is taken as frozen (mark_unresponsive found that it does
// not answer): close it without waiting.
bool browser_frozen(const Page& page) noexcept;
// No capture of the page can succeed: it is gone, it failed to answer an
// earlier capture in time, or its browser is taken as frozen.
bool refuses_captures(const Page& page) noexcept;
// A capture of the page timed out: the page is taken as not answering
// (refuses_captures from now on). Unless its connection has ended, the
// browser itself is then asked for its version within `probe`; one that does
// not answer is taken as frozen. Answers false when the browser was found
// frozen now.
boost::asio::awaitable<bool> mark_unresponsive(const Page& page, std::chrono::milliseconds probe);

// ---- accessibility snapshot ----------------------------------------------------------

boost::asio::awaitable<Result<nlohmann::json, run::OpError>> snapshot(const Page& page);
// Folds the nodes of Accessibility.getFullAXTree: structure-only and ignored
// nodes give way to their children, inline text boxes are dropped, at most
// 5,000 nodes are kept and nothing below 200 levels.
nlohmann::json ax_snapshot(const nlohmann::json& nodes);

}  // namespace qn::page
