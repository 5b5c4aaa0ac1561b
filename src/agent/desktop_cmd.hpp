#pragma once
// `desktop apps` and `desktop inspect APP`: what desktop journeys can drive,
// seen from this session, through a desktop worker started for the command
// (this executable as "desktop-worker").
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "agent/cli.hpp"
#include "desktop/client.hpp"
#include "desktop/records.hpp"
#include "desktop_backend/parts.hpp"

namespace qn::agent::desktop {

// The worker of a desktop command run by hand: session::start_worker_here
// with the client's time limits. A worker that cannot reach a desktop here
// fails with its own reason ("desktop automation is not available on this
// system (no DISPLAY; ...)"). As root, where DISPLAY names the X display of
// a logged-on session of another user, the worker is started in that
// session as its user instead; its failure names the session ("starting
// the worker in session 2: ..."). On a display that no such session holds
// and that is not root's own, nothing starts and the error says why.
boost::asio::awaitable<qn::Result<qn::desktop::client::DesktopClientPtr, qn::desktop::DesktopError>> start_worker_here(
    std::filesystem::path program, bool paired);

// The desktop worker a command starts in the caller's session: `program`
// run as "desktop-worker", this executable unless another is named.
struct LocalWorker {
  std::filesystem::path program = qn::desktop::client::current_program();
};

// The app table: NAME padded to the longest name (in bytes, at least 4),
// KIND padded to 8, TITLE; two blanks between the columns.
std::string apps_table(const std::vector<qn::desktop::App>& apps);

// Each command has a form whose worker is this executable. That is an
// overload rather than a default argument: g++ 12 destroys a class-type
// default argument twice when the call is awaited in a coroutine.
//
// Exit codes: 0, or 2 on any failure.
boost::asio::awaitable<int> apps(DesktopAppsArgs args, Console console = {});
boost::asio::awaitable<int> apps(DesktopAppsArgs args, Console console, LocalWorker worker);
// Exit codes: 0, or 1 on any failure. An app that was opened is closed on
// every path.
boost::asio::awaitable<int> inspect(DesktopInspectArgs args, Console console = {});
boost::asio::awaitable<int> inspect(DesktopInspectArgs args, Console console, LocalWorker worker);

// The `desktop-worker` subcommand: the worker's request loop over the desktop
// `open_desktop` opens (this session's); where there is none, its set-up
// failure on standard error and 1.
int run_worker(const qn::desktop_backend::Opener& open_desktop, bool paired);

}  // namespace qn::agent::desktop
