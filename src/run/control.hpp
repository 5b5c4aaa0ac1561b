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
// The host list is bounded: a page that asks for a flood of hosts costs
// each refusal a lookup in constant time, and the names kept are what the
// report can show; the refusals of hosts past them are counted.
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
#include <unordered_set>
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
  // The hosts listed, in the order first refused (never empty once a
  // host was refused).
  std::vector<std::string> blocked_hosts() const;
  // The refusals of hosts that are not listed: each refusal of such a host
  // counts, as its name is not kept.
  std::uint64_t unlisted_refusals() const;

  // The bytes of host names the list keeps, with the ", " between them:
  // what the run's output (64 KiB) can show on the line that lists them,
  // with room for the line's start and the count of what is not listed.
  static constexpr std::size_t kBlockedHostBytes = 65536 - 256;

  // Appends the host name unless an equal one (byte for byte) is listed;
  // its line breaks and other controls escaped (console_safe). The first
  // name is always listed; a later one only while the names listed, with
  // it, stay within kBlockedHostBytes. Once one does not fit, the list is
  // closed: every refusal of a host not listed is counted instead
  // (unlisted_refusals). Constant time (a hash lookup), whatever the number
  // of hosts refused before.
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
  std::vector<std::string> blocked_hosts_;         // in the order first refused
  std::unordered_set<std::string> blocked_names_;  // the same names, to look up
  std::size_t blocked_bytes_ = 0;                  // their sizes with the ", " between them
  bool blocked_closed_ = false;                    // a name did not fit: no more are listed
  std::uint64_t unlisted_refusals_ = 0;

  mutable std::mutex failure_mu_;
  std::optional<RunFailure> failure_;

  mutable std::mutex deadline_mu_;
  MonoTime deadline_;
  Duration timeout_;

  std::atomic<bool> ended_{false};
};

}  // namespace qn::run
