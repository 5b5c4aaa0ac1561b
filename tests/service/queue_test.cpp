/*
 * Checks the bookkeeping of a queue of reports held in order: pushes, expiry by age, the evidence
 * budget, batches, resends and restoring stored entries. Reports come from make_report with a
 * chosen start time and evidence size, and the times are passed in, so no test sleeps or reads a
 * clock. Calls that change the queue return an effects value, and the tests compare its dropped,
 * removed and stripped parts with the entries left behind. Wall time decides expiry, while
 * monotonic time decides when a report may be sent again.
 */
#include "service/queue.hpp"

#include "support.hpp"

#include <gtest/gtest.h>

namespace qn::service {
namespace {

using namespace std::chrono_literals;
using testing::make_report;

const WallTime kNow = WallTime(std::chrono::hours(24 * 365 * 56));
// The 64-bit type keeps products such as 64 * MiB in 64-bit arithmetic.
constexpr std::uint64_t MiB = 1 << 20;

std::vector<UuidBytes> ids(const ResultQueue& q) {
  std::vector<UuidBytes> out;
  for (const auto& e : q.entries()) out.push_back(e.report.run_id);
  return out;
}

TEST(ResultQueue, AHundredthPushDropsTheOldestAndCountsIt) {
  ResultQueue q;
  std::vector<UuidBytes> pushed;
  for (int i = 0; i < 100; ++i) {
    auto r = make_report(kNow);
    // The id is copied before the move, since the report must not be read afterwards.
    pushed.push_back(r.run_id);
    EXPECT_EQ(q.push(std::move(r), kNow).dropped, 0u);
  }
  auto newest = make_report(kNow);
  auto id = newest.run_id;
  // This is the 101st push: the first 100 fit, so only here does the oldest leave and pushed[1]
  // become the front.
  auto fx = q.push(std::move(newest), kNow);
  EXPECT_EQ(fx.dropped, 1u);
  ASSERT_EQ(fx.removed.size(), 1u);
  EXPECT_EQ(q.size(), 100u);
  EXPECT_FALSE(q.contains(pushed.front()));
  EXPECT_EQ(q.entries().front().report.run_id, pushed[1]);
  EXPECT_EQ(q.entries().back().report.run_id, id);
}

TEST(ResultQueue, ReportsOf24HoursOrMoreExpireAndCount) {
  struct Case {
    std::chrono::nanoseconds age;
    bool stays;
  };
  const Case cases[] = {
      {24h, false}, {24h + 1ms, false}, {24h - 1ms, true}, {0ns, true}, {-5h, true},  // ahead of the clock: young
  };
  for (const auto& c : cases) {
    ResultQueue q;
    // The push expires what is already queued before it adds its own report, so even a report 24
    // hours old gets in and is dropped only by the expire call below.
    q.push(make_report(kNow - c.age), kNow);
    // Expired by the next push as well as by an uploader pass.
    auto fx = q.expire(kNow);
    EXPECT_EQ(q.size(), c.stays ? 1u : 0u) << c.age.count();
    EXPECT_EQ(fx.dropped, c.stays ? 0u : 1u);
  }
  // A report started ahead of the clock goes once it is 24 hours old by the clock.
  ResultQueue q;
  q.push(make_report(kNow + 2h), kNow);
  // The report starts at kNow + 2h, so it is 23 hours old here and exactly 24 at kNow + 26h.
  EXPECT_EQ(q.expire(kNow + 25h).dropped, 0u);
  EXPECT_EQ(q.expire(kNow + 26h).dropped, 1u);
  // A push expires first.
  ResultQueue p;
  // The report is 22 hours old when pushed and 24 at the second push, which drops it and leaves
  // only the new one.
  p.push(make_report(kNow - 23h), kNow - 1h);
  auto fx = p.push(make_report(kNow), kNow + 1h);
  EXPECT_EQ(fx.dropped, 1u);
  EXPECT_EQ(p.size(), 1u);
}

TEST(ResultQueue, EvidenceOverTheBudgetIsStrippedFromTheOldest) {
  QueueLimits small;
  small.max_evidence = 100;
  struct Case {
    std::vector<std::size_t> sizes;  // evidence of each report, pushed in order
    std::vector<bool> stripped;      // which reports end without evidence
  };
  const Case cases[] = {
      {{60, 40}, {false, false}},                  // exactly the budget stays
      {{60, 41}, {true, false}},                   // one byte more strips the oldest
      {{0, 60, 41}, {false, true, false}},         // a report without evidence in front is passed over
      {{30, 30, 30, 30}, {true, false, false, false}},
      {{30, 30, 150}, {true, true, true}},         // a new report over the budget alone strips all, then itself
      {{90, 0, 20}, {true, false, false}},
  };
  for (const auto& c : cases) {
    ResultQueue q(small);
    // Stripping goes from the front until the total fits. For {90, 0, 20} the third push makes
    // 110, and emptying the first leaves 20. For {30, 30, 150} the total falls from 210 to 180 to
    // 150, still over 100, so the new report is emptied too.
    for (auto s : c.sizes) q.push(make_report(kNow, s), kNow);
    ASSERT_EQ(q.size(), c.sizes.size());
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      const auto& r = q.entries()[i].report;
      // A report pushed with no evidence is empty from the start and must not count as stripped.
      bool now_stripped = r.evidence.empty() && c.sizes[i] > 0;
      EXPECT_EQ(now_stripped, c.stripped[i]) << "report " << i;
      if (now_stripped) {
        EXPECT_TRUE(r.steps[0].evidence.empty()) << "step evidence emptied";
      }
      EXPECT_EQ(r.steps.size(), 1u) << "the steps stay";
    }
    EXPECT_LE(q.evidence_total(), 100u);
  }
  // With the real limit: exactly 64 MiB stays, one byte more strips the oldest.
  ResultQueue q;
  q.push(make_report(kNow, 32 * MiB), kNow);
  q.push(make_report(kNow, 32 * MiB), kNow);
  EXPECT_EQ(q.evidence_total(), 64 * MiB);
  auto fx = q.push(make_report(kNow, 1), kNow);
  EXPECT_EQ(fx.stripped.size(), 1u);
  // Stripping empties a whole report: 64 MiB + 1 loses the first 32 MiB, not just the extra byte.
  EXPECT_EQ(q.evidence_total(), 32 * MiB + 1);
}

TEST(ResultQueue, BatchesTakeTheOldestThatFit) {
  struct Case {
    std::vector<std::uint64_t> mib;
    std::size_t most;
    std::size_t expect;
  };
  const Case cases[] = {
      {{9}, 20, 1},            // the first report is always taken
      {{3, 6, 1}, 20, 1},      // 6 does not fit; the 1 behind it is not tried
      {{3, 5, 1}, 20, 2},      // 8 MiB exactly fits
      {{0, 0, 0, 0}, 3, 3},
      {{}, 20, 0},
  };
  for (const auto& c : cases) {
    ResultQueue q;
    for (auto m : c.mib) q.push(make_report(kNow, m * MiB), kNow);
    // The size limit is 8 MiB. With {3, 6, 1} the second report would make 9, so the batch ends at
    // one, although the last would have fitted.
    auto batch = q.take_batch(c.most, 8 * MiB, MonoTime{});
    EXPECT_EQ(batch.size(), c.expect);
    EXPECT_EQ(q.size(), c.mib.size()) << "taking a batch leaves the queue as it is";
    for (std::size_t i = 0; i < batch.size(); ++i) EXPECT_EQ(batch[i], q.entries()[i].report) << "whole copies";
  }
  ResultQueue q;
  for (int i = 0; i < 25; ++i) q.push(make_report(kNow), kNow);
  auto first = q.take_batch(20, 8 * MiB, MonoTime{});
  ASSERT_EQ(first.size(), 20u);
  // Taking a batch only copies, so the same reports would come again until they are removed by id.
  for (const auto& r : first) q.remove(r.run_id);
  EXPECT_EQ(q.take_batch(20, 8 * MiB, MonoTime{}).size(), 5u);
}

TEST(ResultQueue, StripRemoveAndUnsettledReports) {
  ResultQueue q;
  auto a = make_report(kNow, 10);
  auto b = make_report(kNow, 10);
  auto c = make_report(kNow, 10);
  auto ida = a.run_id, idb = b.run_id, idc = c.run_id;
  q.push(std::move(a), kNow);
  q.push(std::move(b), kNow);
  q.push(std::move(c), kNow);
  EXPECT_EQ(q.strip(idb).stripped.size(), 1u);
  EXPECT_TRUE(q.is_stripped(idb));
  EXPECT_TRUE(q.strip(idb).stripped.empty()) << "nothing left to strip";
  auto fx = q.remove(ida);
  EXPECT_EQ(fx.removed.size(), 1u);
  EXPECT_EQ(fx.dropped, 0u) << "a removal the server asked for is not a drop";
  EXPECT_EQ(ids(q), (std::vector<UuidBytes>{idb, idc}));
  EXPECT_TRUE(q.remove(uuid_v7_bytes()).removed.empty());

  // An unsettled report waits its back-off, longer each time, then is given up.
  const MonoTime t0 = MonoTime(1h);
  MonoTime last_wait = t0;
  // One call fewer than max_resends keeps the report queued; the call after the loop reaches the
  // limit and drops it.
  for (std::uint32_t i = 1; i < q.limits().max_resends; ++i) {
    auto step = q.unsettled(idc, t0, kNow);
    EXPECT_EQ(step.dropped, 0u);
    ASSERT_FALSE(q.empty());
    auto batch = q.take_batch(20, 8 * MiB, t0);
    ASSERT_EQ(batch.size(), 1u) << "the other report still goes";
    EXPECT_EQ(batch[0].run_id, idb);
    // The report put off keeps its place at the back; only its not_before moves.
    auto waits = q.entries().back().not_before;
    EXPECT_GE(waits, last_wait);
    EXPECT_LE(waits - t0, 61s) << "the back-off has its cap";
    // Once the cap is reached two waits may be equal, so strict growth is asked only of the first
    // four.
    if (i < 5) {
      EXPECT_GT(waits, last_wait) << "it grows at first";
    }
    last_wait = waits;
    EXPECT_EQ(q.take_batch(20, 8 * MiB, waits).size(), 2u) << "due again after its back-off";
  }
  auto last = q.unsettled(idc, t0, kNow);
  // Giving up counts as a drop, unlike the plain remove above.
  EXPECT_EQ(last.dropped, 1u);
  EXPECT_FALSE(q.contains(idc));
}

TEST(ResultQueue, RestoreKeepsOrderLimitsAndOneCopyPerRun) {
  std::vector<QueuedReport> stored;
  auto dup = make_report(kNow);
  // The sequence numbers are deliberately out of order: restore has to sort by them, not keep the
  // order given.
  stored.push_back({make_report(kNow), 7});
  stored.push_back({dup, 3});
  stored.push_back({dup, 9});
  stored.push_back({make_report(kNow - 25h), 1});
  ResultQueue q;
  auto fx = q.restore(stored, kNow);
  ASSERT_EQ(q.size(), 2u);
  // Of the two copies of one run, the one with the lower number, 3, is kept.
  EXPECT_EQ(q.entries()[0].seq, 3u);
  EXPECT_EQ(q.entries()[1].seq, 7u);
  EXPECT_EQ(fx.dropped, 1u) << "the expired one";
  EXPECT_EQ(fx.removed.size(), 2u) << "the expired one and the second copy";
  // The discarded copy's 9 still counts, so a new number must lie above it and not just above the
  // 7 that remains.
  EXPECT_GT(q.reserve_seq(), 9u) << "new reports come after the restored ones";
}

}  // namespace
}  // namespace qn::service
