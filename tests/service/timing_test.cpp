/*
 * Checks the arithmetic behind the service's waiting: how long to pause after a failed call, how
 * far a delay asked for by the server is followed, and when a scheduled journey is next due. The
 * cases are tables of inputs and exact results, and the wall time is passed in as an argument, so
 * no test sleeps. For the schedule, an interval is first brought to milliseconds, the phase is a
 * digest reduced by that interval, and the next due time is found on the grid the two define.
 * Extreme values appear throughout, because an overflow here would turn a long wait into a wrong
 * one.
 */
#include "server/client.hpp"
#include "service/schedule.hpp"
#include "service/timing.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

namespace qn::service {
namespace {

using namespace std::chrono_literals;

// Makes a wall time from milliseconds since the epoch; a negative value lies before it.
WallTime at_ms(std::int64_t ms) { return WallTime(std::chrono::milliseconds(ms)); }

TEST(Backoff, DoublesUpToTheCapPlusTheSubSecondPartOfTheClock) {
  struct Case {
    std::uint32_t attempt;
    std::uint64_t cap;
    std::int64_t wall_ms;
    std::int64_t expect_ms;
  };
  // The wait is 2^attempt seconds, held to the cap, plus the clock's milliseconds within its
  // second. Attempt 2 at 7123 ms gives 4000 + 123 = 4123. The cap is applied before the addition,
  // so the last case gives 60000 + 42 and ends above its cap.
  const Case cases[] = {
      {0, 300, 5000, 1000},        {1, 300, 5000, 2000},       {2, 300, 7123, 4123},
      {5, 60, 1999, 32999},        {6, 60, 1000, 60000},       {8, 300, 0, 256000},
      {9, 300, 0, 300000},         {10, 5000, 0, 1024000},     {40, 5000, 0, 1024000},  // exponent stops at 10
      {4294967295u, 60, 42, 60042},
  };
  // The service's policies with the cap of each case.
  const auto with_cap = [](std::uint64_t cap) {
    // Works on a copy, so everything but the cap stays as the service uses it.
    RetryPolicy p = kServerRetry;
    p.cap = Millis(cap * 1000);
    return p;
  };
  for (const auto& c : cases) {
    EXPECT_EQ(with_cap(c.cap).backoff(c.attempt, at_ms(c.wall_ms)).count(), c.expect_ms)
        << "attempt " << c.attempt << " cap " << c.cap;
  }
  // A clock before the epoch adds nothing.
  EXPECT_EQ(with_cap(60).backoff(1, at_ms(-1500)).count(), 2000);
  // The caps the service's calls use.
  EXPECT_EQ(kEnrollRetry.backoff(9, at_ms(0)), Millis(300s));
  // Attempt 6 would be 64 s, and attempt 9 above 512 s; at clock 0 nothing is added, so the bare
  // caps show.
  EXPECT_EQ(kServerRetry.backoff(6, at_ms(0)), Millis(60s));
}

TEST(ServerDelay, IsHeldToOneSecondUpToOneHour) {
  struct Case {
    std::chrono::seconds given;
    Millis expect;
  };
  // The largest count of seconds that still fits in 64-bit milliseconds is max / 1000. The cases
  // sit on both sides of it, since a plain conversion before the comparison with one hour would
  // overflow just past it.
  const Case cases[] = {
      {0s, 1s}, {-5s, 1s}, {1s, 1s}, {7s, 7s}, {3600s, 3600s}, {3601s, 3600s},
      {std::chrono::seconds(std::numeric_limits<std::int64_t>::max() / 1000), 3600s},
      // Counts of seconds that overflow as milliseconds: held, never wrapped.
      {std::chrono::seconds(std::numeric_limits<std::int64_t>::max() / 1000 + 1), 3600s},
      {std::chrono::seconds(std::numeric_limits<std::int64_t>::max() / 2), 3600s},
      {std::chrono::seconds::max(), 3600s},
      {std::chrono::seconds::min(), 1s},
  };
  for (const auto& c : cases) {
    // Both policies must keep the same bounds, though their back-off caps differ.
    EXPECT_EQ(kServerRetry.server_delay(c.given), c.expect) << c.given.count();
    EXPECT_EQ(kEnrollRetry.server_delay(c.given), c.expect) << c.given.count();
  }
  // As a server writes them: the header's value, read and then held.
  for (const char* header : {"9223372036854776", "9223372036854775807", "18446744073709551615",
                             "99999999999999999999999999"}) {
    // The four numbers are the first count of seconds too large for 64-bit milliseconds, the
    // largest signed and unsigned 64-bit values, and one beyond both. Each must still be read as a
    // very long delay and not be dropped as unreadable, which would bring back the shorter
    // back-off.
    auto asked = server::client::parse_retry_after(header);
    ASSERT_TRUE(asked) << header;
    EXPECT_EQ(kEnrollRetry.delay(asked, 1, at_ms(0)), Millis(3600s)) << header;
    EXPECT_EQ(kServerRetry.delay(asked, 1, at_ms(0)), Millis(3600s)) << header;
    server::ApiError e;
    e.kind = server::ApiError::Kind::status;
    e.retry_after = asked;
    EXPECT_EQ(kServerRetry.after(e, 1, at_ms(0)), Millis(3600s)) << header;
  }
  // A delay of 0 is still an answer from the server: it is raised to 1 s and does not fall back to
  // the 32 s of attempt 5.
  EXPECT_EQ(kServerRetry.delay(0s, 5, at_ms(0)), Millis(1000));
  // With no delay given, the back-off applies: 2^5 = 32 s plus the 250 ms of the clock.
  EXPECT_EQ(kServerRetry.delay(std::nullopt, 5, at_ms(250)), Millis(32250));
}

// The one policy type behind every retry: the service's back-off with its
// jitter, the exploration poll's with the timings' bounds on Retry-After,
// and the exploration answer's, which waits out its back-off whatever the
// server asked.
TEST(RetryPolicy, TheServersDelayOrTheBackOffOfEachPolicy) {
  // No jitter is set here, so the clock's milliseconds must leave these waits alone.
  const RetryPolicy poll{.base = 1000ms, .doublings = 5, .server_min = 50ms, .server_max = 300ms};
  const RetryPolicy answer{.base = 10ms, .doublings = 3, .follows_server = false};
  const server::ApiError transport = server::ApiError::transport("connection refused");
  const auto status = [](std::uint16_t code, std::optional<std::chrono::seconds> retry_after) {
    server::ApiError e;
    e.kind = server::ApiError::Kind::status;
    e.status = code;
    e.retry_after = retry_after;
    return e;
  };
  struct Case {
    const char* what;
    // A reference, so the policies have to outlive the table; the two local ones are declared
    // before it.
    const RetryPolicy& policy;
    server::ApiError error;
    std::uint32_t attempt;
    std::int64_t wall_ms;
    Millis expected;
  };
  // Attempt 3 at 1234 ms gives 8000 + 234 = 8234 ms for the check-in. The poll stops at 5
  // doublings, 2^5 * 1 s = 32 s, however high the attempt. The answer's third wait is 10 ms * 2^2
  // = 40 ms, although the server asked for 30 s.
  const Case cases[] = {
      {"check-in, transport", kServerRetry, transport, 3, 1234, 8234ms},
      {"check-in, status without Retry-After", kServerRetry, status(503, std::nullopt), 3, 1234, 8234ms},
      {"check-in, Retry-After, no jitter", kServerRetry, status(503, 7s), 3, 1234, 7s},
      {"check-in, capped", kServerRetry, transport, 30, 999, 60999ms},
      {"enroll, capped higher", kEnrollRetry, transport, 30, 999, 300999ms},
      {"a transport error carries no Retry-After", kServerRetry, [] {
         // A delay is put on a transport error by hand to show that the kind of error decides, not
         // whether the field is filled: the result is the 1 s of attempt 0.
         server::ApiError e = server::ApiError::transport("reset");
         e.retry_after = 7s;
         return e;
       }(), 0, 0, 1s},
      {"poll, no jitter", poll, transport, 1, 1234, 2s},
      {"poll, at most 32 units", poll, transport, 4000000000u, 0, 32s},
      {"poll, Retry-After above the bound", poll, status(429, 7s), 1, 0, 300ms},
      {"poll, Retry-After 0 below the bound", poll, status(429, 0s), 1, 0, 50ms},
      {"poll, Retry-After saturated", poll, status(503, std::chrono::seconds::max()), 1, 0, 300ms},
      {"answer, first wait", answer, transport, 0, 0, 10ms},
      {"answer, fourth wait", answer, transport, 3, 0, 80ms},
      {"answer, Retry-After not waited for", answer, status(503, 30s), 2, 0, 40ms},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.policy.after(c.error, c.attempt, at_ms(c.wall_ms)), c.expected) << c.what;
  }
  // A base doubled beyond what a duration holds saturates, never wraps.
  const RetryPolicy huge{.base = Millis(std::numeric_limits<Millis::rep>::max() / 2), .doublings = 62};
  // Half the maximum doubled 40 times is far out of range, and the result stops at the largest
  // duration.
  EXPECT_EQ(huge.backoff(40), Millis::max());
  const RetryPolicy jittered_max{.base = Millis::max(), .jitter = RetryPolicy::Jitter::wall_subsecond};
  // The jitter is a second place that could overflow: 999 ms on top of the maximum must add
  // nothing.
  EXPECT_EQ(jittered_max.backoff(0, at_ms(999)), Millis::max());
}

TEST(CheckinInterval, IsHeldToOneUpTo3600Seconds) {
  // The last case is the largest unsigned value; multiplied by 1000 without a check it would wrap,
  // so it has to be held first.
  const std::pair<std::uint64_t, Millis> cases[] = {
      {0, 1s}, {1, 1s}, {60, 60s}, {3600, 3600s}, {3601, 3600s}, {~std::uint64_t{0}, 3600s}};
  for (const auto& [given, expect] : cases) EXPECT_EQ(checkin_interval(given), expect) << given;
}

TEST(Schedule, IntervalsOfOneSecondOrLessCountAsOneSecond) {
  // The floor of 1000 ms keeps a zero interval from reaching the modulo in the phase. In {60,
  // 999'999} the second part is less than one millisecond and is cut off, not rounded up.
  const std::pair<Duration, std::uint64_t> cases[] = {
      {Duration{}, 1000},
      {Duration::from_millis(500), 1000},
      {Duration::from_secs(1), 1000},
      {Duration::from_millis(1500), 1500},
      {Duration{60, 999'999}, 60000},
      {Duration::from_secs(3600), 3'600'000},
  };
  for (const auto& [d, ms] : cases) EXPECT_EQ(interval_ms(d), ms);
}

// Works out the phase a second time with OpenSSL directly, so that a change to the real
// calculation shows up as a mismatch. The modulus must not be zero; the callers pass interval_ms,
// which is at least 1000 in the cases tested.
std::uint64_t reference_phase(const std::string& name, const std::string& id, std::uint64_t m) {
  // The zero byte is added as a string of length one, since appending the literal "\0" would add
  // nothing.
  std::string bytes = name + std::string(1, '\0') + id;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  std::uint64_t n = 0;
  // Reads the first eight digest bytes with the most significant first; another byte order would
  // give other phases.
  for (int i = 0; i < 8; ++i) n = (n << 8) | md[i];
  return n % m;
}

TEST(Schedule, PhaseIsTheDigestOfNameAndInstanceModuloTheInterval) {
  // The first two ids differ in one character only. The 10 ms interval counts as 1000 ms, so its
  // phase may lie above 10.
  const std::tuple<std::string, std::string, Duration> cases[] = {
      {"checkout", "0190a6d2-7f3c-7a31-9b2e-4c1d5e6f7a8b", Duration::from_secs(60)},
      {"checkout", "0190a6d2-7f3c-7a31-9b2e-4c1d5e6f7a8c", Duration::from_secs(60)},
      {"login", "runner-a", Duration::from_millis(1500)},
      {"", "", Duration::from_secs(300)},
      {"x", "y", Duration::from_millis(10)},
  };
  for (const auto& [name, id, d] : cases) {
    auto p = phase_ms(name, id, d);
    EXPECT_LT(p, interval_ms(d));
    EXPECT_EQ(p, reference_phase(name, id, interval_ms(d))) << name << "/" << id;
    EXPECT_EQ(p, phase_ms(name, id, d)) << "the same inputs give the same phase";
  }
  // The zero byte keeps "ab"+"c" apart from "a"+"bc".
  EXPECT_NE(phase_ms("ab", "c", Duration::from_secs(3600)), phase_ms("a", "bc", Duration::from_secs(3600)));
  // Two runners spread one journey: over many instance ids the phases differ.
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 20; ++i) seen.insert(phase_ms("checkout", "runner-" + std::to_string(i), Duration::from_secs(60)));
  // Some of the 20 phases may coincide among the 60000 possible ones, so the check leaves room for
  // a few.
  EXPECT_GT(seen.size(), 15u);
}

TEST(Schedule, NextDueIsTheFirstGridPointStrictlyAfterNow) {
  struct Case {
    std::uint64_t now, phase, interval, expect;
  };
  // Grid points are phase + n * interval. With now at 17251 the next one is 17250 + 60000 = 77250.
  // In the last case 1'700'000'001'000 is a multiple of 1500, so the wait is a single millisecond.
  const Case cases[] = {
      {0, 17250, 60000, 17250},
      {17249, 17250, 60000, 17250},
      {17250, 17250, 60000, 77250},  // exactly on a grid point: the next one
      {17251, 17250, 60000, 77250},
      {1'699'999'997'250, 17250, 60000, 1'700'000'057'250},  // on a grid point of today's clock
      {1'700'000'000'000, 0, 1000, 1'700'000'001'000},
      {1'700'000'000'999, 0, 1500, 1'700'000'001'000},
  };
  for (const auto& c : cases) {
    auto due = next_due_ms(c.now, c.phase, c.interval);
    EXPECT_EQ(due, c.expect) << c.now;
    // Strictly later, or a journey that has just run would be due again at the same instant.
    EXPECT_GT(due, c.now);
    // The result has to stay on the grid, so a late start cannot shift the later runs.
    EXPECT_EQ(due % c.interval, c.phase % c.interval);
  }
}

}  // namespace
}  // namespace qn::service
