/*
 * Lends one Chromium and one desktop worker to many coroutines, starting each on demand and
 * recording how its last start went. A borrow locks the engine's slot, reuses what is there if it
 * passes the liveness test, and otherwise starts a new one, writes the facts under their own mutex
 * and then fills the slot. Starts, tests and session lookups go through the hooks; the constructor
 * fills the empty ones, so methods call them without a check. The desktop permit is independent of
 * the worker slot: desktop() does not ask for it, so taking it first is up to the caller.
 */
#include "engines/engines.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <utility>

#include "core/async/timeout.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "desktop/session.hpp"

namespace qn::engines {

namespace asio = boost::asio;
namespace ps = platform::session;

namespace {

constexpr std::string_view kLogTarget = "engines";

// ---- the real operations ----------------------------------------------------

asio::awaitable<Result<BrowserPtr>> launch_real(const browser::LaunchOptions& options) {
  auto started = co_await browser::launch(options);
  if (!started) co_return started.error();
  // Shared ownership lets shutdown() tell from the use count whether a borrower still has the
  // browser.
  co_return std::make_shared<browser::BrowserHandle>(std::move(*started));
}

asio::awaitable<void> close_real(browser::BrowserHandle handle) { co_await browser::close(std::move(handle)); }

bool is_alive_real(const browser::BrowserHandle& handle) { return browser::is_alive(handle); }

Result<std::filesystem::path> program_real() { return Result<std::filesystem::path>(boost::system::in_place_value, desktop::client::current_program()); }

std::optional<ps::UserSession> find_user_session_real(std::string_view user) { return ps::find_user_session(user); }

// A variable counts only when it is set to valid UTF-8.
std::optional<std::string> env_real(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise, so the name is copied
  // first. The result points into the environment and is copied before it is returned.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || !utf8::is_valid(value)) return std::nullopt;
  return std::string(value);
}

// Each function is filled on its own, so hooks that replace only `launch` keep the real `close`.
// The real desktop operations get the default worker time limits here; a caller that wants others
// passes DesktopOps::real(timings) in its hooks.
void fill_defaults(Hooks& hooks) {
  const BrowserOps real_browser = BrowserOps::real();
  if (!hooks.browser.launch) hooks.browser.launch = real_browser.launch;
  if (!hooks.browser.is_alive) hooks.browser.is_alive = real_browser.is_alive;
  if (!hooks.browser.close) hooks.browser.close = real_browser.close;
  const DesktopOps real_desktop = DesktopOps::real();
  if (!hooks.desktop.program) hooks.desktop.program = real_desktop.program;
  if (!hooks.desktop.start_worker) hooks.desktop.start_worker = real_desktop.start_worker;
  if (!hooks.desktop.start_in_session) hooks.desktop.start_in_session = real_desktop.start_in_session;
  if (!hooks.desktop.find_user_session) hooks.desktop.find_user_session = real_desktop.find_user_session;
  if (!hooks.env) hooks.env = env_real;
}

}  // namespace

std::string not_logged_on(std::string_view user) {
  return fmt::format("{} is not logged on; desktop journeys need its session (autologon)", user);
}

BrowserOps BrowserOps::real() {
  BrowserOps ops;
  ops.launch = launch_real;
  ops.is_alive = is_alive_real;
  ops.close = close_real;
  return ops;
}

DesktopOps DesktopOps::real(desktop::client::Timings timings) {
  DesktopOps ops;
  ops.program = program_real;
  // The limits are captured by value because the function outlives this call.
  ops.start_worker = [timings](std::filesystem::path program, bool paired) {
    return desktop::session::start_worker_here(std::move(program), paired, timings);
  };
  ops.start_in_session = [timings](std::uint32_t session_id, std::filesystem::path program) {
    return desktop::session::start_worker_in_session(session_id, std::move(program), timings);
  };
  ops.find_user_session = find_user_session_real;
  return ops;
}

// ---- construction and facts ---------------------------------------------------

std::shared_ptr<Engines> Engines::create(browser::LaunchOptions launch_options, std::uint32_t concurrency,
                                         DesktopMode desktop_mode, std::vector<std::string> desktop_apps,
                                         Hooks hooks) {
  // The constructor is private, so make_shared cannot reach it. The object must be owned by a
  // shared_ptr, since the coroutines below call shared_from_this().
  return std::shared_ptr<Engines>(new Engines(std::move(launch_options), concurrency, std::move(desktop_mode),
                                              std::move(desktop_apps), std::move(hooks)));
}

Engines::Engines(browser::LaunchOptions launch_options, std::uint32_t concurrency, DesktopMode desktop_mode,
                 std::vector<std::string> desktop_apps, Hooks hooks)
    : launch_options_(std::move(launch_options)),
      desktop_apps_(std::move(desktop_apps)),
      desktop_mode_(std::move(desktop_mode)),
      hooks_(std::move(hooks)) {
  // Must come before the facts are filled in, which call hooks_.env.
  fill_defaults(hooks_);

  for (const auto& entry : desktop_apps_) {
    // Such an entry is only reported: it stays in the list and in the facts. "*" is exempt because
    // it is compared as a whole and not by its slug.
    if (entry != desktop::kAnyApp && app_slug(entry).empty()) {
      // " * " or "+++" would otherwise allow every app whose name is only
      // punctuation; such an entry allows nothing.
      log::warn(kLogTarget,
                fmt::format("desktop_apps entry \"{}\" names no app (no letters or digits) and allows nothing",
                            utf8::lossy(entry)));
    }
  }

  // No mutex is needed for the facts in the constructor, as nobody else can reach the object yet.
  browser_health_.concurrency = concurrency;

  if (const auto* off = std::get_if<DesktopMode::Off>(&desktop_mode_.value)) {
    desktop_health_.enabled = false;
    desktop_health_.message = off->reason;
  } else {
    desktop_health_.enabled = true;
    desktop_health_.apps = desktop_apps_;
    if (const auto* user = std::get_if<DesktopMode::User>(&desktop_mode_.value)) {
      desktop_health_.user = user->user;
    } else {
      // USER is asked only when USERNAME gives nothing; with neither, the name is empty. This is a
      // first guess, replaced by the name in the worker's greeting once one starts.
      auto name = hooks_.env("USERNAME");
      if (!name) name = hooks_.env("USER");
      desktop_health_.user = name.value_or(std::string());
    }
  }
}

Engines::~Engines() = default;

BrowserHealth Engines::browser_health() const {
  std::lock_guard lock(browser_health_mutex_);
  return browser_health_;
}

// Waits while refresh_session() looks the session up, so the copy never mixes old and new values.
DesktopHealth Engines::desktop_health() const {
  std::lock_guard lock(desktop_health_mutex_);
  return desktop_health_;
}

Result<void> Engines::check_app(std::string_view app) const {
  if (desktop::allows_app(desktop_apps_, app)) return {};
  return make_error(desktop::not_listed(app));
}

std::optional<DesktopPermit> Engines::try_acquire_desktop() {
  auto permit = desktop_permits_.try_acquire();
  if (!permit) return std::nullopt;
  return DesktopPermit(std::move(*permit));
}

asio::awaitable<DesktopPermit> Engines::acquire_desktop() {
  // Keeps the Engines, and with it the semaphore, alive while this waits in the queue. An asio
  // awaitable runs only once awaited, so until then the caller's own share must keep the object
  // alive.
  auto self = shared_from_this();
  auto permit = co_await desktop_permits_.acquire();
  co_return DesktopPermit(std::move(permit));
}

// ---- browser engine -----------------------------------------------------------

asio::awaitable<Result<BrowserPtr>> Engines::browser() {
  auto self = shared_from_this();
  // Held to the end of the coroutine. A second borrower that arrives during a start waits here,
  // then finds the new browser in the slot and starts none.
  auto slot = co_await browser_slot_lock_.lock();
  if (browser_slot_ && hooks_.browser.is_alive(*browser_slot_)) co_return browser_slot_;
  // A dead browser is not closed here: its last holder's release ends it.
  browser_slot_.reset();

  // A borrow cancelled during the start unwinds from here: the slot stays
  // empty and the facts unchanged.
  auto launching = hooks_.browser.launch(launch_options_);
  auto started = co_await std::move(launching);
  // A launch hook can fail in two ways: with an error, or with success and a null handle, which
  // gets a text of its own. The version in the facts stays that of the last browser that started.
  if (!started || !*started) {
    Error error = started ? make_error("chromium did not start") : started.error();
    std::lock_guard lock(browser_health_mutex_);
    browser_health_.available = false;
    browser_health_.message = error.message;
    co_return error;
  }
  BrowserPtr browser = std::move(*started);
  {
    std::lock_guard lock(browser_health_mutex_);
    browser_health_.available = true;
    browser_health_.version = browser->version();
    browser_health_.message.reset();
  }
  browser_slot_ = browser;
  co_return browser;
}

asio::awaitable<void> Engines::shutdown() {
  auto self = shared_from_this();
  {
    auto slot = co_await browser_slot_lock_.lock();
    // Moved out of the slot so that the slot no longer counts as a holder. With one run still
    // borrowing, the count is 2 and nothing is closed; with none it is 1 and the handle can be
    // taken out.
    BrowserPtr browser = std::move(browser_slot_);
    browser_slot_.reset();
    // Only a browser nobody else holds is closed; a borrower's browser lives
    // until it lets go. No new borrower can appear while the slot is held.
    if (browser && browser.use_count() == 1) {
      browser::BrowserHandle handle = std::move(*browser);
      browser.reset();
      auto closing = hooks_.browser.close(std::move(handle));
      co_await std::move(closing);
    }
  }
  {
    // Taken only after the browser's slot is free, so the two slot locks are never held together.
    // A worker start in progress is waited for, and its worker is then let go as well.
    auto slot = co_await desktop_slot_lock_.lock();
    DesktopClientPtr worker = std::move(desktop_slot_);
    desktop_slot_.reset();
  }
}

// ---- desktop engine -----------------------------------------------------------

asio::awaitable<bool> Engines::answers_ping(DesktopClientPtr client) {
  // The limit is a point in time, counted from now. Every failure, a late answer included, comes
  // back as false. The client is taken by value, so the worker's handle outlives the wait.
  auto answer = co_await desktop::client::call_hello(client, async::Clock::now() + hooks_.timings.ping);
  co_return answer.has_value();
}

asio::awaitable<Result<DesktopClientPtr>> Engines::desktop() {
  auto self = shared_from_this();
  auto slot = co_await desktop_slot_lock_.lock();
  if (desktop_slot_ && desktop::client::worker_alive(*desktop_slot_)) {
    // A worker that hangs without ending its output would be handed out for
    // ever. One busy with another holder's request is left to that request's
    // own time limit (which retires it); an idle one must answer a ping.
    if (desktop::client::requests_in_flight(*desktop_slot_) > 0 || co_await answers_ping(desktop_slot_)) {
      co_return desktop_slot_;
    }
    log::warn(kLogTarget, "the desktop worker did not answer a ping; starting a new one",
              {{"pid", std::to_string(desktop_slot_->pid())}});
    // Clearing the slot would only drop this share; other holders may still have theirs, so the
    // worker itself is told.
    desktop_slot_->retire();
  }
  // A worker that has ended goes with its last holder.
  desktop_slot_.reset();

  auto started = co_await start_desktop();
  if (!started) {
    std::lock_guard lock(desktop_health_mutex_);
    desktop_health_.available = false;
    desktop_health_.message = started.error().message;
    co_return started.error();
  }
  DesktopClientPtr client = std::move(*started);
  {
    // A worker that is not interactive is still a successful start: it goes into the slot and to
    // the caller, and only the facts say that the desktop is unavailable.
    const auto& hello = client->hello();
    std::lock_guard lock(desktop_health_mutex_);
    desktop_health_.available = hello.interactive;
    desktop_health_.session = hello.session;
    desktop_health_.user = hello.user;
    if (hello.interactive) {
      desktop_health_.message.reset();
    } else {
      desktop_health_.message = std::string(kNotInteractive);
    }
  }
  desktop_slot_ = client;
  co_return client;
}

asio::awaitable<Result<DesktopClientPtr>> Engines::start_desktop() {
  using desktop::client::fmt_worker_error;
  if (const auto* off = std::get_if<DesktopMode::Off>(&desktop_mode_.value)) co_return make_error(off->reason);

  if (const auto* here = std::get_if<DesktopMode::ThisSession>(&desktop_mode_.value)) {
    auto program = hooks_.desktop.program();
    if (!program) co_return program.error();
    auto starting = hooks_.desktop.start_worker(std::move(*program), here->paired);
    auto started = co_await std::move(starting);
    if (!started) co_return make_error(fmt_worker_error(started.error()));
    co_return std::move(*started);
  }

  // The other two modes have returned above, so this std::get cannot throw.
  const std::string& user = std::get<DesktopMode::User>(desktop_mode_.value).user;
  const auto session = hooks_.desktop.find_user_session(user);
  if (!session) co_return make_error(not_logged_on(user));
  // Only the state is tested, not the lock: a worker is started in a locked active session too,
  // and its greeting then says whether it is interactive.
  if (session->state != ps::SessionState::Active) {
    // A session that is there but cannot be driven (Wayland, a text
    // console) says why.
    if (!session->detail.empty()) co_return make_error(fmt::format("the session of {} is {}", user, session->detail));
    co_return make_error(
        fmt::format("the session of {} is not active ({})", user, ps::session_state_name(session->state)));
  }
  auto program = hooks_.desktop.program();
  if (!program) co_return program.error();
  auto starting = hooks_.desktop.start_in_session(session->id, std::move(*program));
  auto started = co_await std::move(starting);
  if (!started) co_return make_error(fmt_worker_error(started.error()));
  co_return std::move(*started);
}

// Takes no slot lock, so it never waits for a worker start. It writes the same `available` and
// `message` as desktop(), and the later writer wins; true from here means a usable session, not a
// running worker.
void Engines::refresh_session() {
  const auto* mode = std::get_if<DesktopMode::User>(&desktop_mode_.value);
  if (mode == nullptr) return;
  // Held across the lookup: a snapshot taken meanwhile waits for it.
  std::lock_guard lock(desktop_health_mutex_);
  const auto session = hooks_.desktop.find_user_session(mode->user);
  auto& health = desktop_health_;
  if (!session) {
    // The id last seen stays.
    health.available = false;
    health.state = "logged-off";
    health.message = not_logged_on(mode->user);
    return;
  }
  health.session = session->id;
  switch (session->state) {
    case ps::SessionState::Active:
      // The lock state may be unknown; only a definite true counts as locked, so an empty value
      // reports "active".
      if (session->locked == std::optional<bool>(true)) {
        health.state = "locked";
        health.available = false;
        health.message = std::string(kLockedMessage);
      } else {
        health.state = "active";
        health.available = true;
        health.message.reset();
      }
      break;
    case ps::SessionState::Disconnected:
      health.state = "disconnected";
      health.available = false;
      health.message = std::string(kDisconnectedMessage);
      break;
    case ps::SessionState::Other:
      health.state = "other";
      health.available = false;
      health.message = fmt::format("the session is {}", session->detail.empty() ? "other" : session->detail);
      break;
  }
}

asio::awaitable<bool> Engines::stop_sharing_requested() {
  auto self = shared_from_this();
  // Waits for a worker start in progress, so the answer is about the worker it leaves behind. An
  // empty slot gives false.
  auto slot = co_await desktop_slot_lock_.lock();
  co_return desktop_slot_ && desktop::client::stop_sharing_requested(*desktop_slot_);
}

}  // namespace qn::engines
