/*
 * Checks how queued run reports are kept on disk and brought back. The first tests work on the
 * byte form alone. The next go through the store, which saves each report under its sequence
 * number and, on load, hands back the good files, clears unfinished ones and sets bad ones aside.
 * The last tests put that store behind a queue: restore comes first, then each push or remove must
 * show in the folder. File size limits and a hand-moved clock bring on write failures and their
 * log lines without a full disk or real waiting.
 */
#include "service/state.hpp"
#include "service/store.hpp"

#include "core/log.hpp"
#include "support.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>

namespace qn::service {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;
using testing::make_report;
using testing::queued_run_ids;
using testing::TempDir;

// The odd nanoseconds are there so that a stored start time cut to milliseconds or microseconds
// would no longer equal the original.
const WallTime kNow = WallTime(std::chrono::hours(24 * 365 * 56)) + 123456789ns;

// Builds a report with unusual values in many fields, so that a field lost or changed by the
// encoding makes the comparison fail.
run::RunReport full_report() {
  // The evidence size of 0 keeps make_report from adding an item of its own; the two items are
  // built further down.
  run::RunReport r = make_report(kNow, 0,
                                 "check\xff"
                                 "out");  // invalid UTF-8 is kept byte for byte
  r.revision = -42;
  r.script_hash = std::string(64, 'a');
  r.duration_ms = 1234;
  r.result = run::RunResult::failed;
  r.message = "step 2: \"x\" not found\n";
  // make_report has already added a step named "start"; without the clear the indexes below would
  // be off by one.
  r.steps.clear();
  for (int i = 0; i < 3; ++i) {
    run::StepReport s;
    s.name = "step " + std::to_string(i);
    s.offset_ms = 10u * i;
    s.duration_ms = 7;
    s.result = i == 2 ? run::RunResult::failed : run::RunResult::passed;
    if (i == 2) {
      s.error = "";
      s.line = 17;
      // Indexes into r.evidence: both items added below belong to step 2, and their own step field
      // points back here.
      s.evidence = {0, 1};
    }
    r.steps.push_back(s);
  }
  // The length is given because a plain literal would end at the zero byte: 4 + 1 + 8 = 13
  // characters.
  r.output = std::string("line\0with nul", 13);
  r.skipped_since_last = 3;
  for (int i = 0; i < 2; ++i) {
    run::EvidenceItem item;
    item.part = "p" + std::to_string(i);
    item.step = 2;
    item.kind = i == 0 ? run::EvidenceKind::screenshot : run::EvidenceKind::snapshot;
    item.media_type = i == 0 ? "image/png" : "application/json";
    // The cast wraps at 256, so k = 37 in the first item gives 259 - 256 = 3. A thousand steps of
    // 7 pass through all 256 byte values, and the second item differs from the first at each
    // index.
    for (int k = 0; k < 1000; ++k) item.data.push_back(static_cast<std::uint8_t>(k * 7 + i));
    r.evidence.push_back(item);
  }
  r.request = uuid_v7_bytes();
  return r;
}

TEST(QueueStore, AReportComesBackExactly) {
  // The three cases run from nearly full through ordinary to default-constructed, so unset fields
  // must come back unset too.
  const run::RunReport cases[] = {full_report(), make_report(kNow), run::RunReport{}};
  for (const auto& r : cases) {
    // The sequence number 99 is not part of the report; it travels beside it in the bytes and is
    // checked separately.
    auto bytes = encode_report(r, 99);
    auto back = decode_report(bytes);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->seq, 99u);
    EXPECT_EQ(back->report, r);
  }
}

TEST(QueueStore, DamagedOrCutFilesAreRefused) {
  auto bytes = encode_report(full_report(), 5);
  std::vector<std::string> damaged;
  damaged.push_back(bytes.substr(0, bytes.size() - 1));  // cut short
  damaged.push_back(bytes.substr(0, bytes.size() / 2));
  damaged.push_back("");
  auto flipped = bytes;
  // One changed bit leaves the length as it was, so a check of sizes alone would let this one
  // through.
  flipped[40] = static_cast<char>(flipped[40] ^ 1);
  damaged.push_back(flipped);
  // The valid bytes are all there, but anything left over after them must also make decoding fail.
  damaged.push_back(bytes + "x");
  for (const auto& d : damaged) EXPECT_FALSE(decode_report(d)) << d.size();
}

TEST(QueueStore, FilesAreOwnerOnlyAndLeftoversAreCleared) {
  TempDir dir;
  const std::filesystem::path folder = dir.path() / "results";
  QueueStore store(folder);
  ASSERT_TRUE(store.open());
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The mask drops the file type bits that stat returns in the same field.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto r = full_report();
  ASSERT_TRUE(store.save(r, 12));
  ASSERT_EQ(::stat(store.file_of(12).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A write that never finished, and a damaged file.
  std::ofstream(folder / ".tmp-abcdef") << "half";
  // A second form of unfinished name: hidden, built around the final file name, with a .tmp
  // ending. Loading has to recognise both forms.
  const std::string interrupted = "." + store.file_of(14).filename().string() + ".0123456789abcdef.tmp";
  std::ofstream(folder / interrupted) << "half";
  // Takes the name of a real report, so load has to read it and finds out only from the content
  // that it is no report.
  std::ofstream(store.file_of(13)) << "QNRQ garbage";
  std::vector<std::string> problems;
  auto loaded = store.load(problems);
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].report, r);
  // Only the damaged file is reported; the two unfinished writes are removed without a word.
  EXPECT_EQ(problems.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(folder / ".tmp-abcdef"));
  EXPECT_FALSE(std::filesystem::exists(folder / interrupted));
  EXPECT_FALSE(std::filesystem::exists(store.file_of(13)));
  EXPECT_TRUE(std::filesystem::exists(store.file_of(13).string() + ".bad"));
  ASSERT_TRUE(store.remove(12));
  ASSERT_TRUE(store.remove(12)) << "a file already gone is not an error";
  // The .bad file is still in the folder, so this also shows that a file set aside is not picked
  // up again.
  EXPECT_TRUE(store.load(problems).empty());
}

TEST(QueueStore, AFolderThatIsALinkIsRefusedAndNeverWrittenThrough) {
  TempDir dir;
  const auto elsewhere = dir.path() / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  std::filesystem::create_directory_symlink(elsewhere, dir.path() / "results");
  QueueStore store(dir.path() / "results");
  auto opened = store.open();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message, (dir.path() / "results").string() + " is a symbolic link, which is not followed");
  // Saving has to refuse the link by itself, since a caller may go on after open has failed.
  EXPECT_FALSE(store.save(full_report(), 1));
  // The service's queue: restored from the refused folder, then pushed to.
  DurableQueue q(QueueLimits{}, std::make_unique<QueueStore>(dir.path() / "results"));
  // Restore returns here even though the folder is refused, and the push that follows still has to
  // work.
  q.restore(kNow);
  q.push(make_report(kNow), kNow);
  EXPECT_EQ(q.size(), 1u) << "kept in memory";
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

TEST(QueueStore, AReportFileThatIsALinkIsSetAsideUnread) {
  TempDir dir;
  QueueStore store(dir.path() / "results");
  // There was no call to open, and the results folder did not exist yet, so save has to manage
  // without either.
  ASSERT_TRUE(store.save(full_report(), 1));
  // The target is a valid report with the matching number 2, which leaves the link itself as the
  // only reason to refuse it.
  std::ofstream(dir.path() / "planted") << encode_report(make_report(kNow), 2);
  std::filesystem::create_symlink(dir.path() / "planted", store.file_of(2));
  std::vector<std::string> problems;
  auto loaded = store.load(problems);
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].seq, 1u);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0], store.file_of(2).string() + ": a symbolic link, which is not followed");
  // The link was renamed as a link; its target was neither moved nor copied.
  EXPECT_TRUE(std::filesystem::is_symlink(store.file_of(2).string() + ".bad"));
}

TEST(DurableQueue, FilesFollowTheQueueAndSurviveARestart) {
  TempDir dir;
  QueueLimits limits;
  limits.max_reports = 3;
  limits.max_evidence = 100;
  std::vector<UuidBytes> kept;
  {
    DurableQueue q(limits, std::make_unique<QueueStore>(dir.path()));
    q.restore(kNow);
    // After the fourth push the limit of 3 drops the oldest. The other three hold 3 * 40 = 120
    // bytes of evidence, over the limit of 100, so the oldest of them loses its evidence and 80
    // remain.
    for (int i = 0; i < 4; ++i) q.push(make_report(kNow, 40), kNow);  // the first is dropped, the second stripped
    // Stripping a report does not count as dropping it.
    EXPECT_EQ(q.dropped(), 1u);
    auto ids = queued_run_ids(q);
    ASSERT_EQ(ids.size(), 3u);
    q.remove(ids[2]);  // answered
    kept = {ids[0], ids[1]};
    EXPECT_TRUE(q.is_stripped(ids[0]));
  }
  DurableQueue again(limits, std::make_unique<QueueStore>(dir.path()));
  again.restore(kNow);
  EXPECT_EQ(queued_run_ids(again), kept);
  EXPECT_TRUE(again.is_stripped(kept[0])) << "the stripped form was stored";
  EXPECT_FALSE(again.is_stripped(kept[1]));
  std::size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) files += e.path().extension() == ".result";
  // The dropped report and the answered one must have taken their files with them.
  EXPECT_EQ(files, 2u);
  // New reports come after the restored ones.
  auto r = make_report(kNow);
  auto id = r.run_id;
  again.push(std::move(r), kNow);
  EXPECT_EQ(queued_run_ids(again).back(), id);
}

// No file can grow past 16 bytes while it lives (a full disk has the same
// effect on the queue's files).
struct NoRoom {
  rlimit saved{};
  void (*handler)(int) = nullptr;
  NoRoom() {
    // By default SIGXFSZ ends the process. Ignored, it lets the write fail with an error the code
    // under test can handle.
    handler = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    // Only the soft limit is lowered; an unprivileged process could not raise the hard one again.
    small.rlim_cur = 16;
    ::setrlimit(RLIMIT_FSIZE, &small);
  }
  // The limit goes back first: with the default handler restored too early, a write past 16 bytes
  // would kill the test.
  ~NoRoom() {
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, handler);
  }
};

// Files cannot be written (a full disk; here a file size limit has the same
// effect): reports wait in memory with one error line a minute, are written
// with the next report that fits, and the stop says how many it loses.
TEST(DurableQueue, ReportsWithoutRoomWaitInMemoryAndTheStopSaysHowManyItLoses) {
  TempDir dir;
  qn::testing::LogCapture capture("error");
  auto clock = std::make_shared<ManualClock>();
  ServiceState state("i", clock, 1, std::make_unique<QueueStore>(dir.path()), nullptr);
  state.queue.restore(kNow);
  auto files = [&] {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) n += e.path().extension() == ".result";
    return n;
  };
  {
    NoRoom full;
    // The clock stands still, so all three failures fall in one minute and share one line.
    for (int i = 0; i < 3; ++i) state.queue.push(make_report(kNow, 10), kNow);
  }
  EXPECT_EQ(state.queue.size(), 3u);
  EXPECT_EQ(files(), 0u);
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u) << capture.text();
  EXPECT_NE(lines[0].find("; the result is kept in memory only times=1"), std::string::npos) << lines[0];
  state.queue.push(make_report(kNow), kNow);  // room again: all four are written
  EXPECT_EQ(files(), 4u);
  state.at_stop();
  // Still the one line from before: a stop with every report on disk logs no loss.
  EXPECT_EQ(capture.lines().size(), 1u) << "nothing is lost: " << capture.text();
  {
    NoRoom full;
    state.queue.push(make_report(kNow), kNow);
    state.queue.push(make_report(kNow), kNow);
    // Called while the limit still holds, so the last two reports have no chance to reach the
    // disk.
    state.at_stop();
  }
  EXPECT_EQ(files(), 4u);
  EXPECT_NE(capture.text().find(
                "ERROR quarnel_agent::service: 2 results could not be written to the result queue's folder and are "
                "lost with this stop lost=2"),
            std::string::npos)
      << capture.text();
}

// The minute of the failure lines is the service's clock's: a failure a
// minute after the first line writes the next one, with the count of those
// it stands for.
TEST(DurableQueue, TheFailureLinesMinuteIsOnTheServicesClock) {
  TempDir dir;
  qn::testing::LogCapture capture("error");
  auto clock = std::make_shared<ManualClock>();
  ServiceState state("i", clock, 1, std::make_unique<QueueStore>(dir.path()), nullptr);
  state.queue.restore(kNow);
  struct Step {
    std::chrono::seconds after;  // the clock moves this much before the push
    std::size_t lines;           // error lines written so far
    const char* last;            // the end of the last line
  };
  // Counted from the first push, the failures come at 0, 30, 59, 61, 120 and 121 s. The second
  // line at 61 s stands for those at 30, 59 and 61. At 120 s only 59 s have passed since it; at
  // 121 s the full 60 have, and that is enough for the third line.
  const Step steps[] = {
      {0s, 1, "kept in memory only times=1"},
      {30s, 1, "kept in memory only times=1"},   // counted
      {29s, 1, "kept in memory only times=1"},   // counted: the minute is not over
      {2s, 2, "kept in memory only times=3"},    // this one and the two counted
      {59s, 2, "kept in memory only times=3"},
      {1s, 3, "kept in memory only times=2"},
  };
  NoRoom full;
  for (const Step& s : steps) {
    clock->advance(s.after);
    // The time passed in is the same for each push, so only the moved clock can bring on a new
    // line.
    state.queue.push(make_report(kNow, 10), kNow);
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), s.lines) << capture.text();
    EXPECT_NE(lines.back().find(s.last), std::string::npos) << lines.back();
  }
}

}  // namespace
}  // namespace qn::service
