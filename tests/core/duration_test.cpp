#include "core/duration.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qn {
namespace {

struct Ok {
  std::string text;
  std::uint64_t seconds;
  std::uint32_t nanos;
};

TEST(DurationParse, AcceptedTexts) {
  const Ok cases[] = {
      {"90s", 90, 0},
      {"  90s \t", 90, 0},
      {"\u2003" "5s\u3000", 5, 0},  // Unicode white space is trimmed too
      {"0", 0, 0},
      {"0s", 0, 0},
      {"1h30m", 5400, 0},
      {"30m1h", 5400, 0},
      {"1s1s", 2, 0},
      {"1.5h", 5400, 0},
      {".5s", 0, 500'000'000},
      {"5.s", 5, 0},
      {"250ms", 0, 250'000'000},
      {"10us", 0, 10'000},
      {"10\xC2\xB5s", 0, 10'000},  // micro sign
      {"1ns", 0, 1},
      {"1d", 86400, 0},
      {"36500d", 3'153'600'000, 0},
      {"36500d1ns", 3'153'600'000, 0},  // the nanosecond is lost in the float sum
      {"0.9999999999s", 1, 0},          // rounding carries into the seconds
      {"0.1s0.2s", 0, 300'000'000},
      {"0.0009765625s", 0, 976'562},     // 2^-10 s is exactly 976562.5 ns: ties to even
      {"0.0029296875s", 0, 2'929'688},   // 2929687.5 ns: ties to even
      {"0.0000000005s", 0, 1},           // the float is a little above half a nanosecond
      {"0.0000000015s", 0, 1},           // the float is a little below 1.5 ns
      {"0." + std::string(400, '0') + "1s", 0, 0},  // underflows to zero
  };
  for (const auto& c : cases) {
    auto d = duration::parse(c.text);
    ASSERT_TRUE(d) << c.text << ": " << d.error().message;
    EXPECT_EQ(d->seconds, c.seconds) << c.text;
    EXPECT_EQ(d->nanos, c.nanos) << c.text;
  }
}

struct Bad {
  std::string text;
  std::string message;
};

TEST(DurationParse, RefusedTextsAndTheirMessages) {
  const Bad cases[] = {
      {"", "empty duration"},
      {" \t\n ", "empty duration"},
      {"10", "missing unit in \"10\""},
      {"00", "missing unit in \"00\""},
      {"1.2.3", "missing unit in \"1.2.3\""},
      {"1h30", "missing unit in \"1h30\""},
      {"1.2.3s", "invalid number in \"1.2.3s\""},
      {".s", "invalid number in \".s\""},
      {"-1s", "invalid duration \"-1s\""},
      {"+1s", "invalid duration \"+1s\""},
      {"h", "invalid duration \"h\""},
      {"1h 30m", "unknown unit \"h \" in \"1h 30m\""},
      {"1H", "unknown unit \"H\" in \"1H\""},
      {"1e3s", "unknown unit \"e\" in \"1e3s\""},
      {"2 min", "unknown unit \" min\" in \"2 min\""},
      {"10\xCE\xBCs", "unknown unit \"\xCE\xBCs\" in \"10\xCE\xBCs\""},  // Greek mu is not a unit
      {"  5x  ", "unknown unit \"x\" in \"5x\""},                      // messages show the trimmed text
      {"36500d1s", "duration \"36500d1s\" exceeds 100 years"},
      {std::string(400, '9') + "s", "duration \"" + std::string(400, '9') + "s\" exceeds 100 years"},
      {"5s\"", "unknown unit \"s\\\"\" in \"5s\\\"\""},  // quoted form escapes
  };
  for (const auto& c : cases) {
    auto d = duration::parse(c.text);
    ASSERT_FALSE(d) << c.text;
    EXPECT_EQ(d.error().message, c.message) << c.text;
  }
}

TEST(DurationParse, FirstFailingPairDecides) {
  auto d = duration::parse("1x2y");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message, "unknown unit \"x\" in \"1x2y\"");
}

TEST(DurationParse, InvalidUtf8NeverThrows) {
  auto d = duration::parse("5\xFF");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message, "unknown unit \"\xEF\xBF\xBD\" in \"5\xEF\xBF\xBD\"");
}

TEST(Duration, ComparesBySecondsThenNanos) {
  EXPECT_LT((Duration{1, 999'999'999}), (Duration{2, 0}));
  EXPECT_LT((Duration{2, 0}), (Duration{2, 1}));
  EXPECT_EQ(Duration::from_millis(1500), (Duration{1, 500'000'000}));
  EXPECT_EQ((Duration{3, 999'999'999}).as_millis(), 3999u);
  EXPECT_EQ((Duration{2, 5}).to_chrono().count(), 2'000'000'005);
}

}  // namespace
}  // namespace qn
