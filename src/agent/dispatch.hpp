#pragma once
// The process's work after the command line: console logging for the
// interactive subcommands, the subcommand itself, and its exit code.
#include <boost/asio/awaitable.hpp>

#include "agent/cli.hpp"

namespace agent {

// Runs the parsed command and yields the process's exit code.
boost::asio::awaitable<int> dispatch(Cli cli);

// Parses the process's command line (ending the process on help, version and
// usage errors), runs the command, flushes standard output and ends the
// process at once with the command's exit code.
boost::asio::awaitable<int> async_main(int argc, char** argv);

}  // namespace agent
