// The TOML literal of a text: the form each rule picks, its escapes, and that
// a TOML reader gives the text back.
#include <gtest/gtest.h>

#include "spec/toml_read.hpp"

#include "host/toml_string.hpp"

namespace {

using qn::host::toml_string;

struct Case {
  std::string text;
  std::string literal;
};

TEST(TomlString, EachRuleAndItsEscapes) {
  const std::vector<Case> cases = {
      // 1: plain text in double quotes; a tab is the only change.
      {"https://q.example/agent", "\"https://q.example/agent\""},
      {"", "\"\""},
      {"a\tb", "\"a\\tb\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      // 2: a backslash or a double quote, no apostrophe: a literal string.
      {"C:\\ProgramData\\quarnel-agent\\enrollment-token", "'C:\\ProgramData\\quarnel-agent\\enrollment-token'"},
      {"CORP\\alice", "'CORP\\alice'"},
      {"say \"hi\"", "'say \"hi\"'"},
      // 3: an apostrophe and a double quote, no backslash: multi-line basic.
      {"it's \"x\"", "\"\"\"it's \"x\"\"\"\""},
      {"two\nlines \"q\"", "\"\"\"\ntwo\nlines \"q\"\"\"\""},
      // 4: a control byte: a basic string with escapes.
      {"a\x01z", "\"a\\u0001z\""},
      {std::string("bell\x07\x7F"), "\"bell\\u0007\\u007F\""},
      {"cr\rlf", "\"cr\\rlf\""},
      {"\b\f", "\"\\b\\f\""},
      {"q\"\\\x02", "\"q\\\"\\\\\\u0002\""},
      {"line\n\x03", "\"\"\"\nline\n\\u0003\"\"\""},
      {"three ''' and \\", "\"three ''' and \\\\\""},
      {"x\"\"\"y\x01", "\"x\\\"\\\"\\\"y\\u0001\""},
      {"m\"\"\"\n\x01", "\"\"\"\nm\"\"\\\"\n\\u0001\"\"\""},
      // 5: a backslash with an apostrophe, or three double quotes in a row.
      {"C:\\it's", "'''C:\\it's'''"},
      {"a\"\"\"b'c", "'''a\"\"\"b'c'''"},
      {"l1\nC:\\x", "'''\nl1\nC:\\x'''"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string literal = toml_string(c.text);
    EXPECT_EQ(literal, c.literal);
    // Whatever the form, the agent's reader gives the text back.
    auto table = qn::spec::toml_read::read("v = " + literal + "\n");
    ASSERT_TRUE(table) << table.error().description;
    ASSERT_TRUE((*table)["v"].is_string()) << literal;
    EXPECT_EQ((*table)["v"].value<std::string>().value(), c.text);
  }
}

TEST(TomlString, EveryByteValueRoundTrips) {
  // One text per byte below 0x80 in three positions, read back by the agent's reader.
  for (int b = 0; b < 0x80; ++b) {
    const char c = static_cast<char>(b);
    for (const std::string& text : {std::string(1, c), "a" + std::string(1, c) + "b", std::string(3, c)}) {
      const std::string literal = toml_string(text);
      auto table = qn::spec::toml_read::read("v = " + literal + "\n");
      ASSERT_TRUE(table) << b << " " << literal;
      ASSERT_TRUE((*table)["v"].is_string()) << b << " " << literal;
      EXPECT_EQ((*table)["v"].value<std::string>().value(), text) << b << " " << literal;
    }
  }
}

}  // namespace
