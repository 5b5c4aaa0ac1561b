#pragma once
// The result queue: run reports waiting for upload, oldest first, bounded
// three ways (at most 100 reports, none 24 hours old, at most 64 MiB of
// evidence, stripped from the oldest reports first).
//
// ResultQueue is the bookkeeping alone (no locking, no files): each change
// says which stored files it makes stale, and the owner (DurableQueue in
// service/state.hpp) carries that out on disk.
//
// Resends are bounded: a report the server's answer does not settle (not
// named in the answer, or refused for its size once it has no evidence left
// to strip) waits a back-off before it is posted again, and after
// `max_resends` such posts it is given up and counted as dropped.
#include "run/report.hpp"
#include "core/clock.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace qn::service {

struct QueueLimits {
  std::size_t max_reports = 100;
  std::chrono::seconds max_age{86'400};
  std::uint64_t max_evidence = std::uint64_t{64} << 20;
  std::size_t batch_reports = 20;
  std::uint64_t batch_evidence = std::uint64_t{8} << 20;
  // Posts of one report that the server left unsettled before it is given up.
  std::uint32_t max_resends = 8;
};

struct QueuedReport {
  run::RunReport report;
  std::uint64_t seq = 0;       // order of queueing; names the stored file
  std::uint32_t unsettled = 0; // posts the server left unsettled
  MonoTime not_before{};       // not posted again before this instant
};

// What a change of the queue means for the stored files.
struct QueueEffects {
  std::vector<std::uint64_t> removed;   // seqs whose files go
  std::vector<std::uint64_t> stripped;  // seqs whose files are rewritten without evidence
  std::uint64_t dropped = 0;            // reports removed for age, count or resends
  void merge(const QueueEffects& other);
};

// The age of a report at `now`: now - started_at (zero when started_at lies
// ahead, a clock set back).
std::chrono::nanoseconds report_age(const run::RunReport& report, WallTime now);
std::uint64_t evidence_bytes(const run::RunReport& report);
void strip_evidence(run::RunReport& report);

class ResultQueue {
 public:
  explicit ResultQueue(QueueLimits limits = {}) : limits_(limits) {}

  const QueueLimits& limits() const { return limits_; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const std::deque<QueuedReport>& entries() const { return entries_; }
  std::uint64_t evidence_total() const;

  // A seq for a report about to be pushed (stored before it is pushed).
  std::uint64_t reserve_seq() { return next_seq_++; }

  // Expires, then drops from the front while 100 are queued, appends, then
  // strips evidence from the front while more than 64 MiB are queued.
  // A `held` report is passed over by take_batch until release().
  QueueEffects push(run::RunReport report, WallTime now, std::uint64_t seq, bool held = false);
  QueueEffects push(run::RunReport report, WallTime now) { return push(std::move(report), now, reserve_seq()); }
  void release(const UuidBytes& run_id);
  // Takes back reports found on disk, in seq order, under the same limits.
  QueueEffects restore(std::vector<QueuedReport> stored, WallTime now);
  // Removes the reports 24 hours old or older.
  QueueEffects expire(WallTime now);
  // Copies of the oldest reports that are due at `mono`: at most
  // `most_reports`, and beyond the first at most `most_bytes` of evidence;
  // the walk stops at the first that does not fit. A report waiting out its
  // back-off is passed over.
  std::vector<run::RunReport> take_batch(std::size_t most_reports, std::uint64_t most_bytes, MonoTime mono) const;
  // Strips the first report with this run id.
  QueueEffects strip(const UuidBytes& run_id);
  // Removes every report with this run id (not counted as dropped).
  QueueEffects remove(const UuidBytes& run_id);
  // The server left this report unsettled after a post: back off, and give
  // it up (counted) after max_resends.
  QueueEffects unsettled(const UuidBytes& run_id, MonoTime mono, WallTime wall);
  // True when a report with this run id is queued.
  bool contains(const UuidBytes& run_id) const;
  // True when the first report with this run id has no evidence left.
  bool is_stripped(const UuidBytes& run_id) const;

 private:
  QueueEffects enforce_limits();
  QueueLimits limits_;
  std::deque<QueuedReport> entries_;
  std::uint64_t next_seq_ = 1;
};

}  // namespace qn::service
