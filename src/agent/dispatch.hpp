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

// The code of a process that could not run its command: the run time could
// not be built, or the command failed by an exception.
inline constexpr int kFailedCode = 101;

// Ends the process at once with `code`, after flushing what was printed: no
// exit handler and no destructor of a static object runs, so a thread still
// at work finds everything it uses until the process is gone. Every way out
// of the program ends here.
[[noreturn]] void end_process(int code);

// Parses the process's command line (ending the process on help, version and
// usage errors), runs the command, flushes standard output and ends the
// process at once with the command's exit code.
boost::asio::awaitable<int> async_main(int argc, char** argv, qn::desktop_backend::Opener open_desktop);

}  // namespace qn::agent
