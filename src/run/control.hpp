#pragma once
// The shared control record of one journey run (or of one exploration
// session, which restarts it before each script): the deadline with the
// timeout it was computed from, the first failure recorded, the host names the
// host guard refused, and the ended flag.
//
// Every party that can end a run, or must notice that it ended, holds the same
// record through a std::shared_ptr: the runner's step loop, the script
// thread's interrupt check, the page's event loop, the waits of a surface.
//
// Locks: the host list, the failure, and the deadline with the timeout each
// have their own mutex. Every operation holds at most one of them, only to
// copy or update its field, never across a wait. ended is an atomic flag read
// without a lock.
#include "core/clock.hpp"
#include "core/duration.hpp"
#include "run/outcome.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qn::run {

// The first failure of a run.
struct RunFailure {
  std::string message;
  std::optional<std::uint32_t> line;  // 1-based line of journey.js whose app call was pending
  bool stop = false;                  // stopped on request (stop after a step): no fault
  RunResult result = RunResult::failed;

  friend bool operator==(const RunFailure&, const RunFailure&) = default;
};

class RunControl {
 public:
  // deadline = now + timeout on `clock`, no failure, no blocked hosts, not
  // ended. Every wait of the run measures its time on that clock.
  explicit RunControl(Duration timeout, std::shared_ptr<Clock> clock = system_clock());
  static std::shared_ptr<RunControl> create(Duration timeout, std::shared_ptr<Clock> clock = system_clock()) {
    return std::make_shared<RunControl>(timeout, std::move(clock));
  }

  RunControl(const RunControl&) = delete;
  RunControl& operator=(const RunControl&) = delete;

  // Back to running for the next script of an exploration session: new
  // deadline and timeout, no failure, empty host list, not ended. The
  // failure and the ended flag are reset together under the failure lock, so
  // a late failure of the previous script can never be left behind with the
  // flag clear (nor the flag set without a failure). Returns the previous
  // ended flag.
  bool restart(Duration timeout);

  // Sets ended, then stores the failure unless one is stored (the first one
  // wins). True when this failure was stored.
  bool set_failure(RunFailure failure);

  // Records "timeout: the run did not finish within {}s" (failed, with `line`).
  void time_out(std::optional<std::uint32_t> line = std::nullopt);

  // True once ended; otherwise, at or past the deadline, records the timeout
  // (no line) and answers true; otherwise false.
  bool is_over();

  // True once any failure was recorded since creation or the last restart.
  bool is_ended() const noexcept { return ended_.load(std::memory_order_seq_cst); }

  MonoTime deadline() const;
  Duration timeout() const;
  // The clock of the deadline.
  Clock& clock() const noexcept { return *clock_; }
  std::optional<RunFailure> failure() const;
  std::vector<std::string> blocked_hosts() const;

  // Appends the host name unless an equal one (byte for byte) is listed;
  // its line breaks and other controls escaped (console_safe).
  void add_blocked_host(std::string host);

  // Overwrites the stored failure; used only by set_failure_line.
  void replace_failure(RunFailure failure);

  // When `line` is given and the stored failure has none, stores a copy with
  // that line; otherwise nothing.
  void set_failure_line(std::optional<std::uint32_t> line);

  // The message of the timeout failure for a timeout: "timeout: the run did
  // not finish within {}s", the seconds as the shortest decimal (60, 1.5, 0.25).
  static std::string timeout_message(Duration timeout);

  // A function called (outside every lock) each time a record goes from
  // running to ended, so that a script engine can stop its script at once.
  // Process-wide; set once by the engine host. Returns the previous hook.
  using EndHook = void (*)() noexcept;
  static EndHook set_end_hook(EndHook hook) noexcept;

 private:
  MonoTime deadline_after(Duration timeout) const noexcept;

  const std::shared_ptr<Clock> clock_;

  mutable std::mutex hosts_mu_;
  std::vector<std::string> blocked_hosts_;

  mutable std::mutex failure_mu_;
  std::optional<RunFailure> failure_;

  mutable std::mutex deadline_mu_;
  MonoTime deadline_;
  Duration timeout_;

  std::atomic<bool> ended_{false};
};

}  // namespace qn::run
