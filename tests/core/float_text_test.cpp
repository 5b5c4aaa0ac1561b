/*
 * Checks three ways of writing a double as text: plain digits, plain digits that keep a decimal
 * point, and a general form that turns to an exponent for very large or small values. A table
 * fixes exact spellings, a second test takes the ends of the double range, and a third feeds
 * random bit patterns through all three forms and parses the text back.
 */
#include "core/float_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

namespace {

struct FloatCase {
  double value;
  const char* plain;    // float_text
  const char* point;    // float_text_point
  const char* general;  // float_text_general
};

TEST(FloatText, Table) {
  const double inf = std::numeric_limits<double>::infinity();
  // The general form keeps plain digits for 1e15 and 0.0001 but turns to an exponent at 1e16 and
  // 0.00001. The literal 9007199254740993.0 is 2^53 + 1, which no double holds, so it rounds to
  // the even neighbour ending in 2.
  const FloatCase cases[] = {
      {0.0, "0", "0.0", "0.0"},
      {-0.0, "-0", "-0.0", "-0.0"},
      {1.0, "1", "1.0", "1.0"},
      {2.0, "2", "2.0", "2.0"},
      {-3.0, "-3", "-3.0", "-3.0"},
      {1.5, "1.5", "1.5", "1.5"},
      {0.25, "0.25", "0.25", "0.25"},
      {60.0, "60", "60.0", "60.0"},
      {0.1, "0.1", "0.1", "0.1"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004", "0.30000000000000004"},
      {123456.789, "123456.789", "123456.789", "123456.789"},
      {1e21, "1000000000000000000000", "1000000000000000000000.0", "1e21"},
      {1e-7, "0.0000001", "0.0000001", "1e-7"},
      {1e16, "10000000000000000", "10000000000000000.0", "1e16"},
      {1e15, "1000000000000000", "1000000000000000.0", "1000000000000000.0"},
      {0.00001, "0.00001", "0.00001", "1e-5"},
      {0.0001, "0.0001", "0.0001", "0.0001"},
      {1.5e-5, "0.000015", "0.000015", "1.5e-5"},
      {-2.5e-7, "-0.00000025", "-0.00000025", "-2.5e-7"},
      {1.2345678901234568e17, "123456789012345680", "123456789012345680.0", "1.2345678901234568e17"},
      {9007199254740993.0, "9007199254740992", "9007199254740992.0", "9007199254740992.0"},
      {inf, "inf", "inf", "inf"},
      {-inf, "-inf", "-inf", "-inf"},
      {std::nan(""), "NaN", "NaN", "NaN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(qn::float_text(c.value), c.plain);
    EXPECT_EQ(qn::float_text_point(c.value), c.point);
    EXPECT_EQ(qn::float_text_general(c.value), c.general);
  }
}

TEST(FloatText, ExtremesHaveNoExponent) {
  const std::string tiny = qn::float_text(5e-324);
  EXPECT_EQ(tiny, "0." + std::string(323, '0') + "5");
  const std::string huge = qn::float_text(std::numeric_limits<double>::max());
  // The largest double is about 1.8e308, so written out it has 309 digits.
  EXPECT_EQ(huge.size(), 309u);
  EXPECT_EQ(huge.substr(0, 17), "17976931348623157");
  EXPECT_EQ(huge.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(qn::float_text_general(5e-324), "5e-324");
  EXPECT_EQ(qn::float_text_general(std::numeric_limits<double>::max()), "1.7976931348623157e308");
}

// Every form reads back as the same double.
TEST(FloatText, RoundTripsRandomValues) {
  std::mt19937_64 rng(12345);
  for (int i = 0; i < 20000; ++i) {
    double v;
    const std::uint64_t bits = rng();
    std::memcpy(&v, &bits, sizeof v);
    // Infinities and NaNs turn up among random bits; a NaN's payload would not survive the text,
    // and the byte comparison would fail.
    if (!std::isfinite(v)) continue;
    for (const std::string& text : {qn::float_text(v), qn::float_text_point(v), qn::float_text_general(v)}) {
      const double back = std::strtod(text.c_str(), nullptr);
      // Bytes are compared because == would take -0.0 and 0.0 as equal.
      ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0) << text;
    }
  }
}

}  // namespace
