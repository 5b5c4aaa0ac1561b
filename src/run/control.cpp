/*
 * Keeps the record that tells when a run is over and why. A run ends through set_failure, called
 * directly or through time_out, which is_over calls once the deadline has passed; the first
 * failure stays, and the call that flips the ended flag runs the process-wide hook. restart renews
 * the deadline, then the failure with its flag, then the host list, each under its own lock.
 * Refused hosts are collected separately and do not end the run.
 */
#include "run/control.hpp"

#include "core/float_text.hpp"
#include "core/quoted.hpp"

#include <fmt/format.h>

#include <utility>

namespace qn::run {
namespace {

std::atomic<RunControl::EndHook> g_end_hook{nullptr};

void notify_ended() noexcept {
  // The acquire load pairs with the exchange in set_end_hook, so what was written before the hook
  // was installed is visible to it.
  if (auto hook = g_end_hook.load(std::memory_order_acquire)) hook();
}

}  // namespace

RunControl::EndHook RunControl::set_end_hook(EndHook hook) noexcept {
  return g_end_hook.exchange(hook, std::memory_order_acq_rel);
}

MonoTime RunControl::deadline_after(Duration timeout) const noexcept {
  const auto now = clock_->now();
  const auto length = timeout.to_chrono();  // saturates
  const auto room = MonoTime::max() - now;
  // Compares the room left on the clock with the timeout instead of adding first, as the sum could
  // overflow. A timeout that does not fit gives MonoTime::max().
  if (std::chrono::duration_cast<std::chrono::nanoseconds>(room) <= length) return MonoTime::max();
  return now + std::chrono::duration_cast<MonoTime::duration>(length);
}

// deadline_after reads clock_, so clock_ must stay declared before deadline_ in the class: members
// are initialised in that order.
RunControl::RunControl(Duration timeout, std::shared_ptr<Clock> clock)
    : clock_(std::move(clock)), deadline_(deadline_after(timeout)), timeout_(timeout) {}

bool RunControl::restart(Duration timeout) {
  {
    // The deadline is renewed before ended is cleared. In the other order is_over could find the
    // flag clear with the old deadline and time out the new script.
    std::lock_guard<std::mutex> lock(deadline_mu_);
    deadline_ = deadline_after(timeout);
    timeout_ = timeout;
  }
  bool was_ended;
  std::optional<RunFailure> dropped;  // destroyed outside the lock
  {
    // Failure and flag change together: a failure recorded concurrently
    // either lands before (and is removed with its flag) or after (and keeps
    // its flag), never half of each.
    std::lock_guard<std::mutex> lock(failure_mu_);
    dropped.swap(failure_);
    was_ended = ended_.exchange(false, std::memory_order_seq_cst);
  }
  std::vector<std::string> hosts;            // destroyed outside the lock
  std::unordered_set<std::string> names;
  {
    std::lock_guard<std::mutex> lock(hosts_mu_);
    hosts.swap(blocked_hosts_);
    names.swap(blocked_names_);
    blocked_bytes_ = 0;
    blocked_closed_ = false;
    unlisted_refusals_ = 0;
  }
  return was_ended;
}

bool RunControl::set_failure(RunFailure failure) {
  bool was_ended;
  bool stored = false;
  {
    std::lock_guard<std::mutex> lock(failure_mu_);
    was_ended = ended_.exchange(true, std::memory_order_seq_cst);
    if (!failure_) {
      failure_.emplace(std::move(failure));
      stored = true;
    }
  }
  // Of several concurrent calls only the one that found the flag clear runs the hook. The lock is
  // released by then, so a hook that reads failure() does not deadlock.
  if (!was_ended) notify_ended();
  return stored;
}

std::string RunControl::timeout_message(Duration timeout) {
  return fmt::format("timeout: the run did not finish within {}s", float_text(timeout.as_secs_f64()));
}

void RunControl::time_out(std::optional<std::uint32_t> line) {
  Duration timeout;
  {
    // Copied out first, so that this lock is not held while set_failure takes its own and runs the
    // hook.
    std::lock_guard<std::mutex> lock(deadline_mu_);
    timeout = timeout_;
  }
  set_failure(RunFailure{timeout_message(timeout), line, false, RunResult::failed});
}

bool RunControl::is_over() {
  if (ended_.load(std::memory_order_seq_cst)) return true;
  MonoTime deadline;
  {
    std::lock_guard<std::mutex> lock(deadline_mu_);
    deadline = deadline_;
  }
  if (clock_->now() < deadline) return false;
  // If another failure lands first, set_failure drops this timeout; the answer is true either way.
  time_out(std::nullopt);
  return true;
}

MonoTime RunControl::deadline() const {
  std::lock_guard<std::mutex> lock(deadline_mu_);
  return deadline_;
}

Duration RunControl::timeout() const {
  std::lock_guard<std::mutex> lock(deadline_mu_);
  return timeout_;
}

std::optional<RunFailure> RunControl::failure() const {
  std::lock_guard<std::mutex> lock(failure_mu_);
  return failure_;
}

std::vector<std::string> RunControl::blocked_hosts() const {
  std::lock_guard<std::mutex> lock(hosts_mu_);
  return blocked_hosts_;
}

std::uint64_t RunControl::unlisted_refusals() const {
  std::lock_guard<std::mutex> lock(hosts_mu_);
  return unlisted_refusals_;
}

void RunControl::add_blocked_host(std::string host) {
  // Listed on one line of the run's output: nothing in it may start another.
  host = qn::console_safe(host);
  std::lock_guard<std::mutex> lock(hosts_mu_);
  if (blocked_names_.contains(host)) return;
  // The 2 is for the ", " before a later name: names of 9 and 11 bytes count 9 + 2 + 11 = 22. A
  // first name over the limit is still listed, and the next new one closes the list.
  const std::size_t bytes = blocked_hosts_.empty() ? host.size() : blocked_bytes_ + 2 + host.size();
  if (!blocked_hosts_.empty() && (blocked_closed_ || bytes > kBlockedHostBytes)) {
    blocked_closed_ = true;
    ++unlisted_refusals_;
    return;
  }
  blocked_bytes_ = bytes;
  // The set takes a copy before the move below empties `host`.
  blocked_names_.insert(host);
  blocked_hosts_.push_back(std::move(host));
}

void RunControl::replace_failure(RunFailure failure) {
  std::optional<RunFailure> old;
  std::lock_guard<std::mutex> lock(failure_mu_);
  old.swap(failure_);
  failure_.emplace(std::move(failure));
}

void RunControl::set_failure_line(std::optional<std::uint32_t> line) {
  if (!line) return;
  // One acquisition: the check and the update cannot be split by a restart.
  std::lock_guard<std::mutex> lock(failure_mu_);
  // A line already stored is kept. A timeout recorded by is_over has none, so it can get its line
  // here.
  if (failure_ && !failure_->line) failure_->line = line;
}

}  // namespace qn::run
