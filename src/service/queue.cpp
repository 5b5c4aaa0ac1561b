/*
 * Holds reports in upload order and enforces the limits on age, count, evidence and resends. A
 * report enters through push() or restore(), is copied out by take_batch(), and stays queued until
 * remove(), unsettled() or a limit takes it out. not_before alone decides whether it may be
 * posted: it encodes due, backing off and held. Changes that affect stored files return
 * QueueEffects, which the caller must carry out, as nothing here touches the disk.
 */
#include "service/queue.hpp"

#include "service/timing.hpp"

#include <algorithm>

namespace qn::service {

// Appends without comparing the lists: over a restore() one seq can be stripped by an early push
// and removed by a later one, and so stand in both.
void QueueEffects::merge(const QueueEffects& other) {
  removed.insert(removed.end(), other.removed.begin(), other.removed.end());
  stripped.insert(stripped.end(), other.stripped.begin(), other.stripped.end());
  dropped += other.dropped;
}

std::chrono::nanoseconds report_age(const run::RunReport& report, WallTime now) {
  if (report.started_at >= now) return std::chrono::nanoseconds(0);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now - report.started_at);
}

std::uint64_t evidence_bytes(const run::RunReport& report) {
  std::uint64_t total = 0;
  for (const auto& item : report.evidence) total += item.data.size();
  return total;
}

// Afterwards evidence_bytes() gives 0, so enforce_limits() passes over the report.
void strip_evidence(run::RunReport& report) {
  report.evidence.clear();
  for (auto& step : report.steps) step.evidence.clear();
}

std::uint64_t ResultQueue::evidence_total() const {
  std::uint64_t total = 0;
  for (const auto& e : entries_) total += evidence_bytes(e.report);
  return total;
}

QueueEffects ResultQueue::expire(WallTime now) {
  QueueEffects fx;
  for (auto it = entries_.begin(); it != entries_.end();) {
    // Age counts from the start of the run, not from queueing, so a young report may stand before
    // an old one and the walk cannot stop early. Exactly 24 hours is already too old under the
    // default limits.
    if (report_age(it->report, now) >= limits_.max_age) {
      fx.removed.push_back(it->seq);
      ++fx.dropped;
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  return fx;
}

QueueEffects ResultQueue::push(run::RunReport report, WallTime now, std::uint64_t seq, bool held) {
  QueueEffects fx = expire(now);
  // Runs after expire(), so an overdue report makes room before a live one is dropped. With 100
  // queued, one goes and the append brings the count back to 100. Held reports are not spared.
  while (!entries_.empty() && entries_.size() >= limits_.max_reports) {
    fx.removed.push_back(entries_.front().seq);
    ++fx.dropped;
    entries_.pop_front();
  }
  // A seq may come from disk: after 41 is pushed, the next reserved one is at least 42, so no two
  // reports share a file name.
  next_seq_ = std::max(next_seq_, seq + 1);
  // MonoTime::max() marks a held report, since no real time reaches it; MonoTime{} means due at
  // once.
  entries_.push_back(QueuedReport{std::move(report), seq, 0, held ? MonoTime::max() : MonoTime{}});
  fx.merge(enforce_limits());
  return fx;
}

QueueEffects ResultQueue::enforce_limits() {
  QueueEffects fx;
  std::uint64_t total = evidence_total();
  for (auto& e : entries_) {
    // With a 64 MiB limit and 30, 20 and 20 MiB queued, stripping the oldest leaves 40 and the
    // walk ends. A single report over the limit loses its own evidence.
    if (total <= limits_.max_evidence) break;
    std::uint64_t size = evidence_bytes(e.report);
    if (size == 0) continue;
    total -= size;
    strip_evidence(e.report);
    fx.stripped.push_back(e.seq);
  }
  return fx;
}

QueueEffects ResultQueue::restore(std::vector<QueuedReport> stored, WallTime now) {
  // push() drops and strips from the front, so the oldest must go in first.
  std::sort(stored.begin(), stored.end(), [](const auto& a, const auto& b) { return a.seq < b.seq; });
  QueueEffects fx;
  for (auto& s : stored) {
    // Done for duplicates too, so the seq of a file about to be removed is not given out again.
    next_seq_ = std::max(next_seq_, s.seq + 1);
    if (contains(s.report.run_id)) {
      // A second copy of one run: keep the first, so a run is posted once.
      fx.removed.push_back(s.seq);
      continue;
    }
    // Only the report and its seq are passed on: the count of unsettled posts starts again at zero
    // and the report is due at once.
    fx.merge(push(std::move(s.report), now, s.seq));
  }
  return fx;
}

std::vector<run::RunReport> ResultQueue::take_batch(std::size_t most_reports, std::uint64_t most_bytes,
                                                    MonoTime mono) const {
  std::vector<run::RunReport> batch;
  std::uint64_t total = 0;
  for (const auto& e : entries_) {
    if (batch.size() >= most_reports) break;
    if (e.not_before > mono) continue;
    std::uint64_t size = evidence_bytes(e.report);
    // For a limit of 8 MiB, sizes 5, 4 and 1 give a batch of the first alone: 9 is too much, and
    // the walk ends rather than let the third overtake the second. A first report of 10 MiB still
    // goes, or it would block the queue.
    if (!batch.empty() && total + size > most_bytes) break;
    batch.push_back(e.report);
    total += size;
  }
  return batch;
}

QueueEffects ResultQueue::strip(const UuidBytes& run_id) {
  QueueEffects fx;
  for (auto& e : entries_) {
    if (e.report.run_id == run_id) {
      // A report with nothing to strip yields no effect, which saves rewriting its file.
      if (!e.report.evidence.empty() || std::any_of(e.report.steps.begin(), e.report.steps.end(),
                                                    [](const run::StepReport& s) { return !s.evidence.empty(); })) {
        strip_evidence(e.report);
        fx.stripped.push_back(e.seq);
      }
      break;
    }
  }
  return fx;
}

QueueEffects ResultQueue::remove(const UuidBytes& run_id) {
  QueueEffects fx;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->report.run_id == run_id) {
      fx.removed.push_back(it->seq);
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  return fx;
}

QueueEffects ResultQueue::unsettled(const UuidBytes& run_id, MonoTime mono, WallTime wall) {
  QueueEffects fx;
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->report.run_id != run_id) continue;
    ++it->unsettled;
    // With the default of 8, posts 1 to 7 each set a back-off and the eighth removes the report.
    if (it->unsettled >= limits_.max_resends) {
      fx.removed.push_back(it->seq);
      ++fx.dropped;
      entries_.erase(it);
    } else {
      // Replaces the hold of a held report too, so a later release() leaves this back-off in
      // place.
      it->not_before = mono + kServerRetry.backoff(it->unsettled, wall);
    }
    break;
  }
  return fx;
}

void ResultQueue::release(const UuidBytes& run_id) {
  for (auto& e : entries_) {
    // Only the hold mark is cleared; resetting any other value would cut short a back-off set
    // while the report was held.
    if (e.report.run_id == run_id && e.not_before == MonoTime::max()) e.not_before = MonoTime{};
  }
}

bool ResultQueue::contains(const UuidBytes& run_id) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const auto& e) { return e.report.run_id == run_id; });
}

// Also true for a report that never had evidence; an id not in the queue gives false.
bool ResultQueue::is_stripped(const UuidBytes& run_id) const {
  for (const auto& e : entries_) {
    if (e.report.run_id == run_id) return e.report.evidence.empty();
  }
  return false;
}

}  // namespace qn::service
