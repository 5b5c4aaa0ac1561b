// TOML text to value tree: conversion and limits.
#include "spec/parse.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qn::spec {
namespace {

// Runs TOML text through parse::parse_document and checks the value tree, the limits on depth,
// strings, keys and file size, and the position and wording of errors. One helper builds a dotted
// key from a number of segments, so 3 gives k.k.k and depth becomes a plain number in a table of
// cases. The other reduces a result to one string, so accepted and refused texts compare alike.
// The tests that need an error's line read the result themselves, and the last test calls
// reason_without_text directly.
std::string dotted_key(std::size_t segments) {
  std::string k;
  for (std::size_t i = 0; i < segments; ++i) k += i ? ".k" : "k";
  return k;
}

// Drops the line of the error, so a test that checks the position has to call parse_document
// itself.
std::string message_of(std::string_view text) {
  auto r = parse::parse_document(text);
  return r ? std::string("ok") : r.error().message;
}

TEST(ParseDocument, Conversion) {
  auto empty = parse::parse_document("");
  ASSERT_TRUE(empty);
  // A text without keys is a success and gives an empty table, not a null value.
  EXPECT_EQ(*empty, SpecValue(SpecTable{}));

  auto v = parse::parse_document(R"(
zero = 0
neg = -1
big = 9223372036854775807
f = 1e308
s = 'lit'
ml = """
two
lines"""
b = true
when = "1979-05-27T07:32:00Z"
arr = [1, "x", [2]]
[[aot]]
x = 1
)");
  ASSERT_TRUE(v) << v.error().message;
  const SpecTable& t = *v->as_table();
  // Asks only whether an unsigned value is held, so the 0 itself does not make the check fail.
  EXPECT_TRUE(t.find("zero")->as_number()->as_unsigned());
  EXPECT_EQ(*t.find("neg")->as_number()->as_signed(), -1);
  // This is 2^63 - 1, the largest signed 64-bit integer.
  EXPECT_EQ(*t.find("big")->as_number()->as_unsigned(), 9223372036854775807u);
  EXPECT_EQ(*t.find("f"), SpecValue::float_number(1e308));
  // TOML drops a line break that directly follows the opening quotes, so the string starts at
  // "two".
  EXPECT_EQ(*t.find("ml")->as_string(), "two\nlines");
  EXPECT_EQ(*t.find("when")->as_string(), "1979-05-27T07:32:00Z");
  EXPECT_EQ(t.find("arr")->as_array()->size(), 3u);
  EXPECT_EQ(*t.find("aot"), SpecValue(SpecArray{SpecValue(SpecTable{{"x", SpecValue::unsigned_int(1)}})}));

  auto inline_form = parse::parse_document("a = { b = { c = 1 } }");
  auto header_form = parse::parse_document("[a.b]\nc = 1");
  ASSERT_TRUE(inline_form && header_form);
  EXPECT_EQ(*inline_form, *header_form);
}

// The depth and string limits are probed on both sides: 32 and 33 segments, 262144 and 262145
// bytes. An array element lies one level below its key, so 32 segments holding [1] reach 33 and
// fail. With two faults in one text, key order decides and not text order: the datetime under a is
// reported although the nan under b is written first.
TEST(ParseDocument, Limits) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  } cases[] = {
      {"32 segments", dotted_key(32) + " = 1", "ok"},
      {"33 segments", dotted_key(33) + " = 1", "nesting deeper than 32"},
      {"empty table at 32", dotted_key(31) + " = {}", "ok"},
      {"empty array at 32", dotted_key(31) + " = []", "ok"},
      {"scalar in array at 33", dotted_key(32) + " = [1]", "nesting deeper than 32"},
      {"huge key depth", dotted_key(200'000) + " = 1", "nesting deeper than 32"},
      {"huge header depth", "[" + dotted_key(200'000) + "]", "nesting deeper than 32"},
      // The reader would build the keys before it stops at a later fault.
      {"huge key depth before a fault", dotted_key(200'000) + " = 1\n!!!\n", "nesting deeper than 32"},
      {"huge key depth after a key TOML 1.1 does not have", "\xC3\xA9 = 1\n" + dotted_key(200'000) + " = 1",
       "nesting deeper than 32"},
      {"string at the limit", "s = \"" + std::string(262'144, 'x') + "\"", "ok"},
      {"string over the limit", "s = \"" + std::string(262'145, 'x') + "\"",
       "string of 262145 bytes, the limit is 262144"},
      {"long keys are fine", "\"" + std::string(300'000, 'k') + "\" = 1", "ok"},
      {"nan", "x = nan", "nan and inf are not allowed"},
      {"+nan", "x = +nan", "nan and inf are not allowed"},
      {"inf", "x = inf", "nan and inf are not allowed"},
      {"+inf", "x = +inf", "nan and inf are not allowed"},
      {"-inf", "x = -inf", "nan and inf are not allowed"},
      {"offset date-time", "x = 1979-05-27T07:32:00Z",
       "datetime 1979-05-27T07:32:00Z is not supported; quote it as a string"},
      {"local date", "x = 1979-05-27", "datetime 1979-05-27 is not supported; quote it as a string"},
      {"local time", "x = 07:32:00", "datetime 07:32:00 is not supported; quote it as a string"},
      {"first limit in key order", "b = nan\na = 1979-05-27", "datetime 1979-05-27 is not supported; quote it as a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(c.text), c.message) << c.name;
}

TEST(ParseDocument, KeyCount) {
  std::string ok;
  // The names k0 to k9999 all differ, because TOML refuses a key defined twice and that error
  // would hide the count.
  for (int i = 0; i < 10'000; ++i) ok += "k" + std::to_string(i) + " = 1\n";
  EXPECT_EQ(message_of(ok), "ok");
  EXPECT_EQ(message_of(ok + "one_more = 1\n"), "more than 10000 keys");
  std::string big_array = "a = [";
  for (int i = 0; i < 20'000; ++i) big_array += "1,";
  EXPECT_EQ(message_of(big_array + "]"), "ok") << "array elements are not keys";
  // Tables inside arrays count; the table entry a itself counts too.
  std::string aot = "a = [";
  // 5000 tables of two keys make exactly 10000, so it is the entry a that brings the count to
  // 10001.
  for (int i = 0; i < 5'000; ++i) aot += "{x = 1, y = 2},";
  EXPECT_EQ(message_of(aot + "]"), "more than 10000 keys");
}

TEST(ParseDocument, TextSizeAndSyntax) {
  // The string stays below its own limit of 262144 bytes, so only the size of the whole text is
  // tested. The final # opens the comment that the resize fills.
  std::string exact = "s = \"" + std::string(200'000, 'x') + "\"\n#";
  exact.resize(parse::kMaxTextBytes, 'c');  // the rest is one long comment
  ASSERT_EQ(exact.size(), 1'048'576u);
  EXPECT_EQ(message_of(exact), "ok");
  // A line break after a comment is valid TOML, so the one extra byte can be refused only for
  // size.
  auto over = parse::parse_document(exact + "\n");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "file is 1048577 bytes, the limit is 1048576");
  // The size concerns the whole file, so the error carries no line.
  EXPECT_FALSE(over.error().line);

  auto syntax = parse::parse_document("a = 1\nb = 2\nc = = 3\n");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().line, 3u);
  EXPECT_FALSE(syntax.error().message.empty());
  EXPECT_EQ(syntax.error().message.find("c = = 3"), std::string::npos) << "the message alone, no excerpt";
  // The byte 0xFF cannot occur anywhere in UTF-8.
  EXPECT_FALSE(parse::parse_document("a = \"\xFF\"").has_value()) << "invalid UTF-8 is a syntax error";
}

// A syntax error gives its column after the line; a string left open says
// so in plain words, before the reader's own description.
TEST(ParseDocument, SyntaxErrorsGiveTheColumnAndAnOpenStringSaysSo) {
  struct Case {
    const char* name;
    std::string text;
    std::uint32_t line;
    std::string starts;  // the message begins with this
    bool left_open;      // the plain cause is given
  };
  // Both sentences end in a space, so that each case can add the quote character it expects.
  const std::string open_line = "the string is not closed: the line ends before its closing ";
  const std::string open_file = "the string is not closed: the file ends before its closing ";
  const std::vector<Case> cases = {
      {"quote missing", "a = 1\nb = \"abc\nc = 2\n", 2, "column 9: " + open_line + "\"", true},
      {"quote missing before CR LF", "a = 1\r\nb = \"abc\r\n", 2, "column 9: " + open_line + "\"", true},
      {"literal quote missing", "b = 'abc\n", 1, "column 9: " + open_line + "'", true},
      {"columns count characters", "  b = \"\xC3\xA9\xC3\xA9\xC3\xA9\n", 1, "column 11: " + open_line + "\"", true},
      {"quote missing at the end", "a = 1\nb = \"abc", 2, "column 9: " + open_file + "\"", true},
      {"literal quote missing at the end", "a = 1\nb = 'abc", 2, "column 9: " + open_file + "'", true},
      {"multi-line string left open", "a = \"\"\"abc\ndef", 2, "column 4: " + open_file + "\"", true},
      {"control character inside a string", "b = \"a\x01z\"\n", 1, "column 7: Error while parsing string", false},
      {"no value", "a = 1\nb = = 2\n", 2, "column 5: Error while parsing", false},
      {"no equals sign", "a = 1\n\nb c\n", 3, "column 3: Error while parsing", false},
  };
  for (const Case& c : cases) {
    auto r = parse::parse_document(c.text);
    // There is no error to look at after a success. Going on to the next case, where an ASSERT
    // would end the test, still lets the remaining cases run.
    if (r) {
      ADD_FAILURE() << c.name << ": parsed";
      continue;
    }
    const std::string& m = r.error().message;
    EXPECT_EQ(r.error().line, c.line) << c.name;
    // Searching backwards from position 0 can match only at the start, so this is a test for a
    // prefix.
    EXPECT_EQ(m.rfind(c.starts, 0), 0u) << c.name << ": " << m;
    // Compares both ways: the plain cause must also be absent from the cases that are not open
    // strings.
    EXPECT_EQ(m.find("not closed") != std::string::npos, c.left_open) << c.name << ": " << m;
    // The reader's own description is kept, after the plain cause.
    if (c.left_open) {
      EXPECT_NE(m.find(" (TOML reader: Error while parsing "), std::string::npos) << c.name << ": " << m;
    }
  }
}

// The reader's fault in our words says nothing of what the reader wrote:
// a description it might give one day, or one not in its usual form, falls
// to the one sentence that quotes nothing.
TEST(ReasonWithoutText, AFaultOfNoKnownKindQuotesNothing) {
  const std::string text = "pw = ZQXV9876\n";
  for (const std::string description :
       {"Error while parsing gadget: 'ZQXV9876' is odd", "'ZQXV9876' is odd", "Error while parsing ZQXV9876",
        "", "Error while parsing : ZQXV9876"}) {
    EXPECT_EQ(parse::reason_without_text(text, description, 1, 6), "not valid TOML here") << description;
  }
  // A known kind with a fault worded in a way not met before still quotes
  // nothing of it.
  const std::string number = parse::reason_without_text(text, "Error while parsing decimal integer: ZQXV9876", 1, 6);
  // Only the beginning is fixed here; the rest of the sentence may change as long as the marker
  // stays out.
  EXPECT_EQ(number.rfind("a malformed number", 0), 0u) << number;
  EXPECT_EQ(number.find("ZQXV"), std::string::npos) << number;
}

}  // namespace
}  // namespace qn::spec
