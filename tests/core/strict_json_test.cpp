// The strict JSON reader: generic values, syntax faults with their places,
// the nesting limit, duplicate keys and the texts that describe values.
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "core/strict_json.hpp"

namespace qn::strict_json {
namespace {

// Reads a whole text as one value followed only by white space.
Result<Json, strict_json::ReadError> read_all(std::string_view text) {
  // Reading stops at the first fault, and that fault is returned with its place, so the tables
  // below can compare whole error texts.
  Reader r(text);
  auto v = r.value();
  if (!v) return v.error();
  // value() stops after the first value, so without end() a text such as `{} x` would pass; end()
  // reports the `x` at column 4.
  if (auto e = r.end(); !e) return e.error();
  return v;
}

// Puts all openings before all closings, so depth 2 gives `[[]]`. This suits arrays only: an
// object needs a key before a nested value, which is why NestingLimit builds its objects by hand.
std::string nested(std::size_t depth, char open, char close) {
  return std::string(depth, open) + std::string(depth, close);
}

TEST(StrictJson, ReadsValues) {
  // 18446744073709551615 is 2^64 - 1, the last integer kept exactly; one more becomes a float, and
  // so does one below -2^63. A number too small for a float, `1e-400`, becomes 0.0, while the too
  // large `1e400` is a fault. The surrogate pair is joined: 0x10000 + (0x3D << 10) + 0x200 is
  // 0x1F600, four bytes of UTF-8.
  const std::vector<std::pair<std::string, Json>> cases = {
      {"null", nullptr},
      {" true ", true},
      {"false", false},
      {"0", 0u},
      {"-0", Json(std::int64_t{0})},
      {"-12", -12},
      {"18446744073709551615", std::uint64_t{18446744073709551615u}},
      {"18446744073709551616", 18446744073709551616.0},  // beyond 64 bits: a float
      {"-9223372036854775809", -9223372036854775809.0},
      {"1.5", 1.5},
      {"2e3", 2000.0},
      {"1E-2", 0.01},
      {"1e-400", 0.0},
      {R"("a\"b\\c\/\b\f\n\r\t")", "a\"b\\c/\b\f\n\r\t"},
      {R"("\u00e9\u20AC\ud83d\ude00")", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\"caf\xC3\xA9\"", "caf\xC3\xA9"},
      {"[1,[2,{}],\"x\"]", Json::array({1, Json::array({2, Json::object()}), "x"})},
      {R"({"b":1,"a":[true]})", Json({{"a", Json::array({true})}, {"b", 1}})},
  };
  for (const auto& [text, expected] : cases) {
    auto v = read_all(text);
    ASSERT_TRUE(v) << text << ": " << v.error().text();
    EXPECT_EQ(*v, expected) << text;
    // The kind is checked apart from the value: `2e3` must come back as a float and `-0` as a
    // signed integer, not merely as something equal to 2000 or 0.
    EXPECT_EQ(v->type(), expected.type()) << text;
  }
}

TEST(StrictJson, InvalidUtf8InStringsIsDecodedLossily) {
  // The literal is split after \xFF because a hex escape takes in every hex digit that follows,
  // and `b` is one.
  auto v = read_all("\"a\xFF" "b\"");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, "a\xEF\xBF\xBD" "b");
}

TEST(StrictJson, SyntaxFaultsWithTheirPlaces) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"\"ab", "EOF while parsing a string at line 1 column 3"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"x", "expected value at line 1 column 1"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"[\n1\n,x]", "expected value at line 3 column 2"},
  };
  for (const auto& c : cases) {
    auto v = read_all(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().text(), c.error) << c.text;
  }
}

TEST(StrictJson, NestingLimit) {
  // 127 levels pass, the 128th is refused: arrays, objects and a mix.
  EXPECT_TRUE(read_all(nested(127, '[', ']')));
  auto deep = read_all(nested(128, '[', ']'));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
  // The place is the 128th opening bracket itself, not the end of the text.
  EXPECT_EQ(deep.error().column, 128u);

  std::string objects;
  for (int i = 0; i < 127; ++i) objects += "{\"a\":";
  objects += "1";
  objects += std::string(127, '}');
  EXPECT_TRUE(read_all(objects));
  // The 127 objects passed by themselves; one array around them makes 128 levels, so both kinds
  // must share one depth count.
  std::string deeper = "[" + objects + "]";
  ASSERT_FALSE(read_all(deeper));
  EXPECT_EQ(read_all(deeper).error().message, "recursion limit exceeded");

  // A reader's depth comes back after each closed value.
  Reader r("[[1],[2],[3]]", 3);
  // Four arrays are opened but no more than two at once. A depth that only grew would reach 4 at
  // `[3]`, past the 3 given to the reader.
  EXPECT_TRUE(r.value());
}

TEST(StrictJson, ValueLimitCountsWhatIsBuiltAndNotWhatIsSkipped) {
  // Each string (a key too), number, literal, array and object counts once.
  struct Case {
    std::string text;
    std::size_t values;  // what reading it takes
  };
  // In `{"a":1,"b":[{}]}` the outer object, key `a`, number, key `b`, array and inner object make
  // 6.
  const Case cases[] = {
      {"[null]", 2},
      {"[\"x\"]", 2},
      {"[[]]", 2},
      {"[1,true,null,\"s\"]", 5},
      {R"({"a":1,"b":[{}]})", 6},
      {"[[],[],[]]", 4},
  };
  // Each text is read twice: the exact count must be enough and one less must fail, which pins the
  // count from both sides. The message names the limit, not the number of values found.
  for (const auto& c : cases) {
    Reader fits(c.text);
    fits.limit_values(c.values);
    EXPECT_TRUE(fits.value()) << c.text;
    Reader over(c.text);
    over.limit_values(c.values - 1);
    auto refused = over.value();
    ASSERT_FALSE(refused) << c.text;
    EXPECT_EQ(refused.error().message, fmt::format("more than {} values", c.values - 1)) << c.text;
  }

  // The place is the value past the limit.
  Reader r("[1,2,3]");
  // The array takes 1 and the numbers `1` and `2` take the rest, so the number `3` at column 6 is
  // the fourth value.
  r.limit_values(3);
  auto third = r.value();
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().text(), "more than 3 values at line 1 column 6");

  // A record reader's own steps count too, what skip_any() passes over
  // does not: the value of an unknown key may be of any size.
  Reader rec(R"({"skip":[[],[],[],[],[]],"keep":"x"})");
  // The object is the first of the four. The skipped value holds six arrays, which alone would
  // break the limit if they were counted.
  rec.limit_values(4);
  ASSERT_TRUE(rec.begin_object());
  // The same variable goes to every next_key() call made for this object.
  bool first = true;
  auto key = rec.next_key(first);  // 2
  ASSERT_TRUE(key && *key);
  ASSERT_TRUE(rec.colon());
  ASSERT_TRUE(rec.skip_any());
  key = rec.next_key(first);  // 3
  ASSERT_TRUE(key && *key);
  ASSERT_TRUE(rec.colon());
  ASSERT_TRUE(rec.string());  // 4
  // The result has two layers: a failed result is a fault in the text, while a good one without a
  // key means that the object has ended.
  key = rec.next_key(first);
  ASSERT_TRUE(key);
  EXPECT_FALSE(*key);

  // Without a limit nothing is counted.
  std::string many = "[0";
  // With the leading 0 and the array itself this makes 20002 values.
  for (int i = 0; i < 20000; ++i) many += ",0";
  many += "]";
  EXPECT_TRUE(read_all(many));
}

TEST(StrictJson, DuplicateKeysKeepTheLastAndAreReported) {
  Reader r(R"({"a":1,"b":{"c":1,"c":2},"a":3,"b":4})");
  std::vector<std::string> dups;
  auto v = r.value(&dups);
  ASSERT_TRUE(v);
  // The last value replaces the earlier one whatever its kind: `b` first holds an object and ends
  // as 4.
  EXPECT_EQ(*v, Json({{"a", 3}, {"b", 4}}));
  EXPECT_EQ(dups, (std::vector<std::string>{"a", "b"}));  // nested repeats are not the object's own
}

TEST(StrictJson, DescribesValues) {
  // A float is written with the fewest digits that read back as the same number, which is why 2^64
  // ends in 2000 and not in 1616, and with `.0` when it is whole, so that it can't be taken for an
  // integer. Strings are quoted and escaped; arrays and objects show only their kind.
  const std::vector<std::pair<Json, std::string>> cases = {
      {nullptr, "null"},
      {true, "boolean `true`"},
      {5u, "integer `5`"},
      {-1, "integer `-1`"},
      {1.0, "floating point `1.0`"},
      {1.5, "floating point `1.5`"},
      {18446744073709551616.0, "floating point `18446744073709552000.0`"},
      {"a\"b\n", "string \"a\\\"b\\n\""},
      {Json::array(), "sequence"},
      {Json::object(), "map"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(describe(value), text);
}

// An integer outside the range is an invalid value, anything else an invalid type, even 3.0, which
// is whole. Signed or unsigned storage doesn't matter: a zero held as a signed integer converts to
// unsigned. The last argument only supplies the name shown in the message.
TEST(StrictJson, IntegerConversions) {
  EXPECT_EQ(*to_unsigned(Json(7u), 255, "u8"), 7u);
  EXPECT_EQ(*to_unsigned(Json(std::int64_t{0}), 255, "u8"), 0u);
  EXPECT_EQ(to_unsigned(Json(300u), 255, "u8").error().message, "invalid value: integer `300`, expected u8");
  EXPECT_EQ(to_unsigned(Json(-1), 255, "u8").error().message, "invalid value: integer `-1`, expected u8");
  EXPECT_EQ(to_unsigned(Json(3.0), 255, "u8").error().message, "invalid type: floating point `3.0`, expected u8");
  EXPECT_EQ(to_unsigned(Json("3"), 255, "u8").error().message, "invalid type: string \"3\", expected u8");
  EXPECT_EQ(*to_signed(Json(-8), -10, 10, "i32"), -8);
  EXPECT_EQ(to_signed(Json(11u), -10, 10, "i32").error().message, "invalid value: integer `11`, expected i32");
  EXPECT_EQ(to_signed(Json(1.5), -10, 10, "i32").error().message, "invalid type: floating point `1.5`, expected i32");
}

TEST(StrictJson, ErrorTextWithoutPosition) {
  EXPECT_EQ(ReadError::plain("missing field `id`").text(), "missing field `id`");
  EXPECT_EQ(ReadError("x", 2, 5).text(), "x at line 2 column 5");
}

}  // namespace
}  // namespace qn::strict_json
