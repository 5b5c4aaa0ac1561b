/*
 * Runs the URL parser over a shared table of inputs, then checks IPv6 text, host parsing and
 * broken input apart. A table row without a base is parsed alone; one without an href must be
 * refused.
 */
#include "core/url.hpp"

#include <gtest/gtest.h>

#include "support/url_cases.hpp"

namespace {

using qn::url::parse;

TEST(Url, ParsesAndSerializesByTheTable) {
  for (const auto& row : qn::testing::kUrlCases) {
    SCOPED_TRACE(std::string("input: ") + row.input + (row.base ? std::string(" base: ") + row.base : ""));
    // The lambda returns a value, so a fatal ASSERT can't stand inside it; the base is checked
    // with EXPECT.
    qn::Result<qn::url::Url> url = [&]() -> qn::Result<qn::url::Url> {
      if (!row.base) return parse(row.input);
      auto base = parse(row.base);
      EXPECT_TRUE(base.has_value());
      return parse(row.input, *base);
    }();
    if (!row.href) {
      EXPECT_FALSE(url.has_value()) << "parsed as " << url->href();
      continue;
    }
    ASSERT_TRUE(url.has_value()) << url.error().message;
    EXPECT_EQ(url->href(), row.href);
    EXPECT_EQ(url->hostname(), row.hostname);
  }
}

TEST(Url, SerializesIpv6WithTheFirstLongestZeroRunCompressed) {
  struct Row {
    std::array<std::uint16_t, 8> a;
    const char* text;
  };
  // In 1:0:2:0:0:3:0:0 two runs have length two and the first is compressed. A single zero, as in
  // the last group of 1:2:3:4:5:6:7:0, stays written.
  const Row rows[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0}, "::"},
      {{0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      {{1, 0, 0, 0, 0, 0, 0, 0}, "1::"},
      {{1, 0, 2, 0, 0, 3, 0, 0}, "1:0:2::3:0:0"},
      {{1, 0, 0, 2, 0, 0, 3, 0}, "1::2:0:0:3:0"},
      {{1, 2, 3, 4, 5, 6, 7, 0}, "1:2:3:4:5:6:7:0"},
      {{0x2001, 0xdb8, 0, 0, 0, 0, 0, 0xff}, "2001:db8::ff"},
  };
  for (const auto& r : rows) EXPECT_EQ(qn::url::serialize_ipv6(r.a), r.text);
}

TEST(Url, HostParserKeepsOpaqueHostsAsWritten) {
  auto h = qn::url::parse_host("EXAMPLE.com", false);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->kind, qn::url::HostKind::Opaque);
  EXPECT_EQ(h->text, "EXAMPLE.com");
  auto d = qn::url::parse_host("EXAMPLE.com", true);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->kind, qn::url::HostKind::Domain);
  EXPECT_EQ(d->text, "example.com");
  // The last part fills all bytes that remain: 0x7f is 127, and 1 becomes 0.0.1.
  auto v4 = qn::url::parse_host("0x7f.1", true);
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->kind, qn::url::HostKind::IPv4);
  EXPECT_EQ(v4->text, "127.0.0.1");
}

TEST(Url, NeverFailsOnBrokenUtf8AndControlBytes) {
  // Lossy decoding turns the broken bytes into U+FFFD, which no host allows.
  EXPECT_FALSE(parse("http://exa\xff" "mple.com/"));
  auto u = parse("http://example.com/\xc3(");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->href(), "http://example.com/%EF%BF%BD(");
  // The length is given because the NUL would otherwise end the string after `a`.
  EXPECT_FALSE(parse(std::string("http://a\0b/", 11)));
  EXPECT_FALSE(parse("http://ex%00ample.com/"));
}

}  // namespace
