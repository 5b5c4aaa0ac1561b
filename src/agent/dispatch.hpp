#pragma once
// The process's work after the command line: console logging for the
// interactive subcommands, the subcommand itself, and its exit code.
#include <boost/asio/awaitable.hpp>

#include "agent/cli.hpp"
#include "desktop_backend/parts.hpp"

namespace qn::agent {

// Runs the parsed command and yields the process's exit code; `desktop-worker`
// drives the desktop `open_desktop` opens.
boost::asio::awaitable<int> dispatch(Cli cli, qn::desktop_backend::Opener open_desktop);

// Parses the process's command line (ending the process on help, version and
// usage errors), runs the command, flushes standard output and ends the
// process at once with the command's exit code.
boost::asio::awaitable<int> async_main(int argc, char** argv, qn::desktop_backend::Opener open_desktop);

}  // namespace qn::agent
