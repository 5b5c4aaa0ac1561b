#pragma once
// The engines: the one shared Chromium and the one shared desktop worker that
// scheduled runs, manual runs, exploration sessions and local runs borrow,
// the rules for using the desktop (one holder at a time through the
// DesktopPermit, and the desktop_apps allow-list) and the facts about both
// engines that the agent reports to the server.
//
//   auto engines = qn::engines::Engines::create(launch, concurrency, DesktopMode::user("kiosk"), apps);
//   auto browser = co_await engines->browser();         // the shared Chromium, started on demand
//   if (!browser) ... browser.error().message;
//   auto page = co_await page::open(**browser, ...);     // each run its own browser context
//
//   if (auto refused = engines->check_app("Notepad"); !refused) ...
//   DesktopPermit permit = co_await engines->acquire_desktop();
//   auto worker = co_await engines->desktop();           // the shared worker, or an error text
//
// One Engines is built per process by the command that needs it and shared
// by std::shared_ptr. Borrowers get shared handles that stay usable after
// the engine has replaced them; a browser or worker ends when its last
// holder lets go of it.
//
// Locks: each engine slot is an asynchronous mutex held across a whole start
// (so one start at a time per engine, later borrowers queue in arrival order
// and reuse what it produced); each fact record is under a plain mutex held
// only while values are copied, taken inside the slot (slot, then facts).
// The session watch holds the desktop facts' mutex alone across its session
// lookup.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/async/sync.hpp"
#include "core/error.hpp"
#include "desktop/app_names.hpp"
#include "desktop/client.hpp"
#include "browser/browser.hpp"
#include "platform/session.hpp"
#include "server/records.hpp"

namespace qn::engines {

using BrowserPtr = std::shared_ptr<browser::BrowserHandle>;
using desktop::client::DesktopClientPtr;

// How the engines reach a desktop, chosen by the command that builds them.
struct DesktopMode {
  // No desktop journeys here; the reason is the desktop facts' message and
  // the desktop engine's answer.
  struct Off {
    std::string reason;
    friend bool operator==(const Off&, const Off&) = default;
  };
  // The worker runs in the agent's own session; `paired` (the paired explore
  // command only) starts it with "--paired".
  struct ThisSession {
    bool paired = false;
    friend bool operator==(const ThisSession&, const ThisSession&) = default;
  };
  // The worker runs in the session of the named user (the runner service);
  // that session is watched at each check-in.
  struct User {
    std::string user;
    friend bool operator==(const User&, const User&) = default;
  };
  std::variant<Off, ThisSession, User> value;

  static DesktopMode off(std::string reason) { return DesktopMode{Off{std::move(reason)}}; }
  static DesktopMode this_session(bool paired) { return DesktopMode{ThisSession{paired}}; }
  static DesktopMode user_session(std::string user) { return DesktopMode{User{std::move(user)}}; }

  bool is_off() const noexcept { return std::holds_alternative<Off>(value); }
  bool is_user_session() const noexcept { return std::holds_alternative<User>(value); }
  friend bool operator==(const DesktopMode&, const DesktopMode&) = default;
};

// The engine facts reported to the server (their records and JSON forms
// belong to the server's enrollment and check-in records):
//   BrowserHealth: available (the last start succeeded), version (of the last
//     Chromium that started), concurrency (reporting only), message (the last
//     start failure's text).
//   DesktopHealth: enabled (the mode is not Off; fixed), available (the
//     desktop can be driven now), user, session, state ("active", "locked",
//     "disconnected", "other", "logged-off"), apps (the allow-list as given;
//     empty when Off; fixed), message (why the desktop is not available).
using server::BrowserHealth;
using server::DesktopHealth;

// The comparison key of an app name (desktop/app_names.hpp).
using desktop::app_slug;

// Exclusive use of the desktop. Holds its own share of the permit source, so
// it may outlive the Engines; dropping it returns the permit.
class DesktopPermit {
 public:
  DesktopPermit() = default;
  explicit DesktopPermit(async::Permit permit) : permit_(std::move(permit)) {}
  bool valid() const noexcept { return permit_.valid(); }
  explicit operator bool() const noexcept { return valid(); }
  // Gives the permit back early.
  void release() { permit_.release(); }

 private:
  async::Permit permit_;
};

// How the browser engine starts, tests and ends a Chromium. The defaults are
// browser::launch, browser::is_alive and browser::close; tests put fakes in.
struct BrowserOps {
  std::function<boost::asio::awaitable<Result<BrowserPtr>>(const browser::LaunchOptions&)> launch;
  std::function<bool(const browser::BrowserHandle&)> is_alive;
  // Given the last reference's handle by value.
  std::function<boost::asio::awaitable<void>(browser::BrowserHandle)> close;

  static BrowserOps real();
};

// How the desktop engine starts workers and finds the desktop user's session.
// The defaults are the running executable, session::start_worker_here (as
// root, the worker on another user's display runs as her in her session, or
// not at all), session::start_worker_in_session and
// session::find_user_session.
struct DesktopOps {
  using Started = Result<DesktopClientPtr, desktop::DesktopError>;
  // The path of the running executable, or the system's description of why
  // it cannot be told.
  std::function<Result<std::filesystem::path>()> program;
  // Starts a worker for the agent's own session ("desktop-worker" [+ "--paired"]).
  std::function<boost::asio::awaitable<Started>(std::filesystem::path program, bool paired)> start_worker;
  // Starts a worker as the user of a session, in that session.
  std::function<boost::asio::awaitable<Started>(std::uint32_t session_id, std::filesystem::path program)>
      start_in_session;
  // The desktop user's session: active ones first; none when not logged on.
  std::function<std::optional<platform::session::UserSession>(std::string_view user)> find_user_session;

  // With the worker client's time limits (greeting, requests).
  static DesktopOps real(desktop::client::Timings timings = {});
};

// Time limits of the engines; tests shorten them.
struct Timings {
  // How long an idle worker that is handed out again has to answer a ping.
  // A worker that fails it is retired and a new one started.
  std::chrono::milliseconds ping{std::chrono::seconds(5)};
};

// What Engines::create uses of the world. Empty functions are filled with
// the real ones.
struct Hooks {
  BrowserOps browser;
  DesktopOps desktop;
  // Environment lookup (the desktop user's name in this-session mode).
  std::function<std::optional<std::string>(std::string_view name)> env;
  Timings timings;
};

class Engines : public std::enable_shared_from_this<Engines> {
 public:
  // The shared engines with empty slots, a free desktop permit and the facts'
  // initial values. Starts nothing. Allow-list entries that can never match
  // an app (their slug is empty) are reported as warnings.
  static std::shared_ptr<Engines> create(browser::LaunchOptions launch_options, std::uint32_t concurrency,
                                         DesktopMode desktop_mode, std::vector<std::string> desktop_apps,
                                         Hooks hooks = {});

  Engines(const Engines&) = delete;
  Engines& operator=(const Engines&) = delete;
  ~Engines();

  const browser::LaunchOptions& launch_options() const noexcept { return launch_options_; }
  const DesktopMode& desktop_mode() const noexcept { return desktop_mode_; }
  const std::vector<std::string>& desktop_apps() const noexcept { return desktop_apps_; }

  // ---- browser engine ------------------------------------------------------

  // The shared Chromium: reused while its DevTools connection is open,
  // otherwise started (one start at a time, no retry, no limit beyond the
  // launch's own). A failed start is returned unchanged and its text kept in
  // the browser facts; the slot stays empty, so the next borrow tries again.
  boost::asio::awaitable<Result<BrowserPtr>> browser();

  // Closes the shared browser when nobody else holds it (a borrower's browser
  // lives until it lets go), then lets go of the shared worker. The facts are
  // left as they are.
  boost::asio::awaitable<void> shutdown();

  // ---- desktop engine ------------------------------------------------------

  // The shared desktop worker: reused while it runs and, when nobody is
  // using it, still answers a ping; otherwise started as the desktop mode
  // says. Every failure is one text, also kept in the desktop facts.
  boost::asio::awaitable<Result<DesktopClientPtr>> desktop();

  // The desktop user's session (user-session mode only) into the desktop
  // facts: active, locked, disconnected, other or logged-off.
  void refresh_session();

  // True when the worker in the desktop slot asked to stop sharing.
  boost::asio::awaitable<bool> stop_sharing_requested();

  // ---- rules and facts -----------------------------------------------------

  BrowserHealth browser_health() const;
  DesktopHealth desktop_health() const;

  // Whether desktop_apps allows the app by the name the caller gives:
  // "*" allows any, otherwise the slugs must be equal (an empty slug never
  // matches). Refusal: "desktop_apps of this runner does not list {app}".
  // The worker applies the same rule again to the listed name of the app
  // that name resolves to, when it starts it (desktop_apps goes with the
  // `open` request), so a name that passes here starts no other app.
  Result<void> check_app(std::string_view app) const;

  // The desktop permit if it is free now.
  std::optional<DesktopPermit> try_acquire_desktop();
  // Waits for the desktop permit (arrival order). Never fails.
  boost::asio::awaitable<DesktopPermit> acquire_desktop();

 private:
  Engines(qn::browser::LaunchOptions launch_options, std::uint32_t concurrency, DesktopMode desktop_mode,
          std::vector<std::string> desktop_apps, Hooks hooks);

  boost::asio::awaitable<Result<DesktopClientPtr>> start_desktop();
  boost::asio::awaitable<bool> answers_ping(DesktopClientPtr client);

  const browser::LaunchOptions launch_options_;
  const std::vector<std::string> desktop_apps_;
  const DesktopMode desktop_mode_;
  Hooks hooks_;

  async::Semaphore desktop_permits_{1};

  async::Mutex browser_slot_lock_;
  BrowserPtr browser_slot_;  // under browser_slot_lock_
  mutable std::mutex browser_health_mutex_;
  BrowserHealth browser_health_;

  async::Mutex desktop_slot_lock_;
  DesktopClientPtr desktop_slot_;  // under desktop_slot_lock_
  mutable std::mutex desktop_health_mutex_;
  DesktopHealth desktop_health_;
};

// The desktop facts' texts.
inline constexpr std::string_view kNotInteractive = "the session is locked or shows the secure desktop";
inline constexpr std::string_view kLockedMessage = "the session is locked; input does not reach apps";
inline constexpr std::string_view kDisconnectedMessage =
    "the session is disconnected (an RDP client left); nothing renders until it is connected to the console";
// "{} is not logged on; desktop journeys need its session (autologon)".
std::string not_logged_on(std::string_view user);

}  // namespace qn::engines
