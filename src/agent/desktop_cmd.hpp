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

// client::start_worker: a worker that cannot reach a desktop here fails
// with its own reason ("desktop automation is not available on this system
// (no DISPLAY; ...)").
boost::asio::awaitable<qn::Result<qn::desktop::client::DesktopClientPtr, qn::desktop::DesktopError>> start_worker_here(
    std::filesystem::path program, bool paired);

// Starts this program as the desktop worker in the caller's session (or the
// program a test set with client::set_program_override) and greets it.
boost::asio::awaitable<qn::Result<qn::desktop::client::DesktopClientPtr, qn::desktop::DesktopError>> start_local_worker();

// The app table: NAME padded to the longest name (in bytes, at least 4),
// KIND padded to 8, TITLE; two blanks between the columns.
std::string apps_table(const std::vector<qn::desktop::App>& apps);

// Exit codes: 0, or 2 on any failure.
boost::asio::awaitable<int> apps(DesktopAppsArgs args, Console console = {});
// Exit codes: 0, or 1 on any failure. An app that was opened is closed on
// every path.
boost::asio::awaitable<int> inspect(DesktopInspectArgs args, Console console = {});

// The `desktop-worker` subcommand: the worker's request loop over the desktop
// `open_desktop` opens (this session's); where there is none, its set-up
// failure on standard error and 1.
int run_worker(const qn::desktop_backend::Opener& open_desktop, bool paired);

}  // namespace qn::agent::desktop
