#pragma once
// The start of a child in its two halves, shared by spawn() and async_spawn()
// (and reached by their tests): the fork, after which the child prepares its
// exec on its own, and the wait for its word on how that went, which is
// bounded. Not for other callers: they use spawn() or async_spawn().
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>

#include "platform/process.hpp"

namespace qn::platform::detail {

// The step of the child before exec that failed.
enum ChildStage : int {
  stage_group = 1,
  stage_stdio,
  stage_user,
  stage_keyring,
  stage_cwd,
  stage_exec,
  stage_parent,
};

// What a child that failed before its exec writes on its report pipe, in
// one write (atomic on a pipe).
struct ChildReport {
  int stage;
  int error;  // errno
};

// A child just forked and its owner (dropping it kills and reaps the child),
// with the reading end of its report pipe: a successful exec closes the
// pipe without a word, a failed step writes a ChildReport.
struct ForkedChild {
  Process process;
  Pipe report;
};

// Checks the options, prepares what the child needs and forks it. Fails
// without leaving a child when the options are refused or the fork fails.
Result<ForkedChild> fork_child(const ProcessOptions& options);

// Waits, blocking the calling thread, for at most `limit` until the child
// has run its program. Success once the report pipe ends without a word. A
// report: the child is reaped and its error returned (naming the working
// directory `cwd` when that step failed). Nothing within `limit` (the child
// was stopped, or is slow): the child, its whole group when it leads one, is
// killed and reaped, and the error is "the program did not start within 5s".
Result<void> wait_for_exec(Process& child, Pipe report, std::chrono::milliseconds limit, const std::string& cwd);

// The same without blocking a thread: the report pipe is read, the limit
// timed and an ended child awaited on the caller's executor. `child` must
// outlive the wait; a cancelled wait leaves the child to its owner.
boost::asio::awaitable<Result<void>> async_wait_for_exec(Process& child, Pipe report, std::chrono::milliseconds limit,
                                                         std::string cwd);

}  // namespace qn::platform::detail
