// The service's own pacing of restarts after failures: the delays of the
// 1st, 2nd, 3rd and later failure, the reset after a day without one, and
// the runs that are no failure (a clean stop, a new boot), on a manual clock
// and through the record as its file keeps it.
#include "service/restarts.hpp"

#include <gtest/gtest.h>

#include "support/manual_clock.hpp"

namespace {

using namespace std::chrono_literals;
using qn::service::RestartPolicy;
using qn::service::RestartRecord;

// 10, 30 and 60 seconds, reset after a day; systemd waits 10 itself.
const RestartPolicy kPolicy{{10s, 30s, 60s}, 86400s, 10s};

TEST(RestartPacing, WaitsTheRestOfEachDelayAndResetsAfterADay) {
  enum class Before { nothing, failed, stopped };
  struct Step {
    std::string name;
    std::chrono::seconds after;  // since the previous start
    Before before;               // how the previous run ended
    std::string boot;
    std::chrono::seconds wait;   // beyond systemd's 10 s
    unsigned failures;
  };
  const std::vector<Step> steps = {
      {"first start", 0s, Before::nothing, "b1", 0s, 0},
      {"1st failure: 10 s, systemd's own", 5s, Before::failed, "b1", 0s, 1},
      {"2nd failure: 30 s", 15s, Before::failed, "b1", 20s, 2},
      {"3rd failure: 60 s", 40s, Before::failed, "b1", 50s, 3},
      {"4th failure: 60 s again", 70s, Before::failed, "b1", 50s, 4},
      {"a clean stop is no failure", 3600s, Before::stopped, "b1", 0s, 4},
      {"a failure within a day of the last one counts on", 3600s, Before::failed, "b1", 50s, 5},
      {"a day without failure: the count starts again", 86400s, Before::failed, "b1", 0s, 1},
      {"and grows again", 12s, Before::failed, "b1", 20s, 2},
      {"a start in a new boot is no restart", 30s, Before::failed, "b2", 0s, 2},
      {"a failure in that boot counts on", 30s, Before::failed, "b2", 50s, 3},
  };
  qn::testing::ManualClock clock;
  std::optional<RestartRecord> stored;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    clock.advance(s.after);
    std::optional<RestartRecord> previous;
    if (s.before != Before::nothing) {
      ASSERT_TRUE(stored);
      // Read back as the next start reads it.
      auto parsed = qn::service::parse_restart_record(qn::service::render_restart_record(*stored));
      ASSERT_TRUE(parsed) << parsed.error().message;
      previous = s.before == Before::stopped ? qn::service::clean_stop(*parsed) : *parsed;
    }
    const auto plan = qn::service::plan_start(previous, clock.wall(), s.boot, kPolicy);
    EXPECT_EQ(plan.wait, s.wait);
    EXPECT_EQ(plan.record.failures, s.failures);
    EXPECT_TRUE(plan.record.running);
    EXPECT_EQ(plan.record.boot_id, s.boot);
    stored = plan.record;
  }
}

TEST(RestartPacing, TheRecordAndThePolicyFromTheUnit) {
  RestartRecord r;
  r.failures = 3;
  r.last_failure = qn::WallTime(1'700'000'000s);
  r.running = true;
  r.boot_id = "3f2c0e4e-aa";
  EXPECT_EQ(qn::service::parse_restart_record(qn::service::render_restart_record(r)).value(), r);
  EXPECT_EQ(qn::service::parse_restart_record("").value(), RestartRecord{});
  for (const char* bad : {"failures=x\n", "running\n", "failures=-1\n", "colour=blue\n"}) {
    EXPECT_FALSE(qn::service::parse_restart_record(bad)) << bad;
  }

  EXPECT_EQ(qn::service::policy_from_env("10 30 60", "86400"), kPolicy);
  EXPECT_EQ(qn::service::policy_from_env(std::nullopt, "86400"), std::nullopt);
  EXPECT_EQ(qn::service::policy_from_env("10 30 60", std::nullopt), std::nullopt);
  for (const char* bad : {"", "10,30", "10  30", "ten"}) {
    EXPECT_EQ(qn::service::policy_from_env(bad, "86400"), std::nullopt) << bad;
  }
}

}  // namespace
