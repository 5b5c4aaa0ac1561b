// Lossy reading of JSON text: lone surrogate escapes and ill-formed UTF-8
// become U+FFFD; ids of unreadable DevTools answers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json_mend.hpp"

namespace {

using qn::json_mend::leading_id;
using qn::json_mend::mend;

TEST(JsonMend, ReplacesLoneSurrogatesAndBadBytes) {
  struct Case {
    std::string text;
    std::optional<std::string> mended;  // nullopt: nothing to change
  };
  const std::vector<Case> cases = {
      {R"({"a":"plain"})", std::nullopt},
      {R"({"a":"\ud83d\ude00 pair"})", std::nullopt},
      {R"({"a":"\\udc00 escaped backslash"})", std::nullopt},
      {R"({"a":"\u00e9\n\""})", std::nullopt},
      {R"({"a":"t\udc00"})", R"({"a":"t\ufffd"})"},
      {R"({"a":"\ud800"})", R"({"a":"\ufffd"})"},
      {R"({"a":"\uD800\uD800\uDC00"})", R"({"a":"\ufffd\uD800\uDC00"})"},  // a high one before a pair
      {R"({"a":"\ude00\ud83d"})", R"({"a":"\ufffd\ufffd"})"},              // the wrong order
      {R"({"a":"\\\udfff"})", R"({"a":"\\\ufffd"})"},
      {R"({"\udc00":1})", R"({"\ufffd":1})"},  // keys too
      {"{\"a\":\"x\xff\"}", "{\"a\":\"x\xEF\xBF\xBD\"}"},
      {"{\"a\":\"\xC3\"}", "{\"a\":\"\xEF\xBF\xBD\"}"},
      {R"({"a":"\u12"})", std::nullopt},  // a short escape is the reader's to refuse
      {"\\", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(mend(c.text), c.mended);
    if (c.mended && c.text.find("\\u12") == std::string::npos) {
      // What was refused before reads now, as UTF-8 with U+FFFD.
      EXPECT_TRUE(nlohmann::json::parse(c.text, nullptr, false).is_discarded());
      const auto value = nlohmann::json::parse(*c.mended, nullptr, false);
      EXPECT_FALSE(value.is_discarded());
      EXPECT_NE(value.dump(), "");
    }
  }
}

TEST(JsonMend, LeadingIdOfAnUnreadableAnswer) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> id;
  };
  const std::vector<Case> cases = {
      {R"({"id":7,"result":{"x":NaN}})", 7},
      {R"( { "id" : 18446744073709551615 } )", 18446744073709551615ull},
      {R"({"id":12 ,"result":[1,2)", 12},
      {R"({"id":-1,"result":1})", std::nullopt},
      {R"({"id":7.5,"result":1})", std::nullopt},
      {R"({"id":"7","result":1})", std::nullopt},
      {R"({"method":"Page.x","id":7})", std::nullopt},  // not first: an event's text cannot be trusted
      {R"({"id":18446744073709551616})", std::nullopt},
      {R"({"id":)", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(leading_id(c.text), c.id);
  }
}

}  // namespace
