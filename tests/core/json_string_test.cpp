/*
 * Checks writing text as a quoted JSON literal, with controls escaped and ill-formed UTF-8
 * replaced by U+FFFD. Each row is compared byte for byte, then the literal is parsed again to show
 * that a JSON reader accepts it.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json_string.hpp"
#include "core/utf8.hpp"

namespace qn {
namespace {

TEST(JsonString, EscapesControlsAndRepairsInvalidUtf8) {
  struct Row {
    std::string_view in, out, why;
  };
  using namespace std::string_view_literals;
  // A sequence cut short gives one U+FFFD, but ED A0 80 gives three, since A0 may not follow ED
  // and each byte is then bad by itself. The sv suffix keeps the full length, so the text does not
  // end at the NUL.
  const Row rows[] = {
      {"", R"("")", "empty"},
      {"plain text", R"("plain text")", "nothing to escape"},
      {"a\"b\\c/d", R"("a\"b\\c/d")", "quote and backslash; the slash stays"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")", "the short escapes"},
      {"\x01\x1f\x7f"sv, "\"\\u0001\\u001f\x7f\"", "other controls in lower-case hex; DEL stays"},
      {"a\0b"sv, R"("a\u0000b")", "a NUL inside the text"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"", "valid UTF-8 as it is"},
      {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\"", "a lone invalid byte"},
      {"a\x80", "\"a\xEF\xBF\xBD\"", "a lone continuation byte"},
      {"x\xE2\x82", "\"x\xEF\xBF\xBD\"", "a sequence cut at the end: one replacement"},
      {"\xE2\x82\n", "\"\xEF\xBF\xBD\\n\"", "a cut sequence before a control"},
      {"\xF0\x9F\x98", "\"\xEF\xBF\xBD\"", "a four-byte sequence cut short"},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"", "an encoded surrogate"},
      {"\xC0\xAF\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\\\"\"", "an overlong slash, then a quote"},
  };
  for (const auto& r : rows) {
    // Text already in the string shows that the literal is appended, not assigned; substr(7) below
    // skips it.
    std::string out = "prefix:";
    append_json_string(out, r.in);
    EXPECT_EQ(out, "prefix:" + std::string(r.out)) << r.why;
    const std::string literal = out.substr(7);
    EXPECT_TRUE(utf8::is_valid(literal)) << r.why;
    const auto parsed = nlohmann::json::parse(literal, nullptr, false);
    ASSERT_TRUE(parsed.is_string()) << r.why;
    // Repaired input cannot read back the same, as its bad bytes are now U+FFFD.
    if (utf8::is_valid(r.in)) {
      EXPECT_EQ(parsed.get<std::string>(), r.in) << r.why << ": reads back the same";
    }
  }
}

}  // namespace
}  // namespace qn
