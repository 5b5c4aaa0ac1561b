/*
 * Pins how JSON text becomes a selector, which inputs are refused with which exact message, and
 * how a selector is written out as text. Two parameterized suites take one table each: a case's
 * JSON text goes through json::parse, then api::parse_selector, and the result is compared with
 * the expected selector or error text. api::describe_selector words the failure messages there and
 * is tested itself at the end, on selectors built directly. The cases share no mutable state, so
 * they can run in any order.
 */
#include "api/selector.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "support/case_name.hpp"

namespace qn::api {
namespace {

using json = nlohmann::json;
using D = Selector::Desktop;

// One accepted input. The name labels failures, and want is compared as a whole value, so a field
// that should stay unset must be std::nullopt here and not an empty string.
struct SelectorCase {
  const char* name;
  std::string input;  // JSON text
  Selector want;
};

// Accepted and refused inputs need a fixture each, because a TEST_P body runs for every value of
// its own suite and the two parameter types differ.
class ParseSelector : public ::testing::TestWithParam<SelectorCase> {};

TEST_P(ParseSelector, Parses) {
  const auto& c = GetParam();
  auto r = api::parse_selector(json::parse(c.input));
  // This has to be an ASSERT: it leaves the test on an error, so *r below is read only when a
  // selector is there.
  ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().text();
  EXPECT_EQ(*r, c.want) << c.name << ": got " << api::describe_selector(*r);
}

// Builds the desktop form from its fields in order; the trailing four may be left out and are then
// unset.
D desktop(std::optional<std::string> role, std::optional<std::string> name, std::optional<std::string> text,
          std::optional<std::string> automation_id = {}, std::optional<std::string> class_name = {},
          std::optional<std::string> ocr = {}, std::optional<std::string> window = {}) {
  // The initialization is positional and the seven values have one type, so a swapped pair would
  // still compile. The order must stay that of Desktop's members.
  return D{role, name, text, automation_id, class_name, ocr, window};
}

// A null field counts as absent, yet a null window still selects the desktop form, giving an empty
// D. Name with text is also desktop, though neither alone is. An object with both selector and tag
// is unwrapped repeatedly and its other fields are ignored: the nested case drops tag "a", then
// tag "div", and ends at Text "x".
INSTANTIATE_TEST_SUITE_P(
    Api, ParseSelector,
    ::testing::Values(
        SelectorCase{"string is css", R"("#login")", {Selector::Css{"#login"}}},
        SelectorCase{"role and name", R"({"role":"button","name":"Sign in"})", {Selector::RoleName{"button", "Sign in"}}},
        SelectorCase{"role only", R"({"role":"button"})", {Selector::RoleName{"button", std::nullopt}}},
        SelectorCase{"name only", R"({"name":"OK"})", {Selector::RoleName{std::nullopt, "OK"}}},
        SelectorCase{"name null", R"({"role":"button","name":null})", {Selector::RoleName{"button", std::nullopt}}},
        SelectorCase{"empty texts are values", R"({"name":""})", {Selector::RoleName{std::nullopt, ""}}},
        SelectorCase{"text", R"({"text":"Weiter"})", {Selector::Text{"Weiter"}}},
        SelectorCase{"xpath", R"({"xpath":"//a"})", {Selector::XPath{"//a"}}},
        SelectorCase{"pierce", R"({"pierce":"x-a button"})", {Selector::Pierce{"x-a button"}}},
        SelectorCase{"css beside null text", R"({"css":"a","text":null})", {Selector::Css{"a"}}},
        SelectorCase{"name and text is desktop", R"({"name":"n","text":"t"})", {desktop(std::nullopt, "n", "t")}},
        SelectorCase{"window and ocr", R"({"window":"W","ocr":"Total"})",
                     {desktop(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "Total", "W")}},
        SelectorCase{"window null only", R"({"window":null})", {D{}}},
        SelectorCase{"all desktop fields", R"({"role":"r","name":"n","text":"t","automationId":"a","className":"c","window":"w"})",
                     {desktop("r", "n", "t", "a", "c", std::nullopt, "w")}},
        SelectorCase{"wrapper", R"({"selector":"#a","tag":"button","text":"x"})", {Selector::Css{"#a"}}},
        SelectorCase{"nested wrapper", R"({"selector":{"selector":{"text":"x"},"tag":"div"},"tag":"a"})",
                     {Selector::Text{"x"}}},
        SelectorCase{"texts kept exactly", R"({"text":"  A b\n"})", {Selector::Text{"  A b\n"}}}),
    qn::testing::NamedCase());

// One refused input with its complete error text, so rewording a message in the parser means
// changing it here too.
struct ErrorCase {
  const char* name;
  std::string input;
  std::string error;
};

class ParseSelectorError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ParseSelectorError, Fails) {
  const auto& c = GetParam();
  auto r = api::parse_selector(json::parse(c.input));
  // The streamed part is evaluated only when the assertion fails, which is when r holds a
  // selector, so *r is valid there.
  ASSERT_FALSE(r.has_value()) << c.name << ": got " << api::describe_selector(*r);
  EXPECT_EQ(r.error().text(), c.error) << c.name;
}

const std::string kOneOf = "a selector is one of { role, name }, { text }, { css }, { xpath }, { pierce }";
// Begins with a space because it is appended to the quoted field name. It lists neither selector
// nor tag, which are accepted just as a pair.
const std::string kKnown = " (known: role, name, text, css, xpath, pierce, automationId, className, window, ocr)";

// Several inputs hold two faults and fix which one is reported. With role 1 and text 2, text is
// named, so the check does not follow the input's order. Among unknown keys "Zz" comes before
// "zz", as Z is the smaller byte. Beside a desktop field even a null css is refused, unlike css
// null alone, which is an empty selector.
INSTANTIATE_TEST_SUITE_P(
    Api, ParseSelectorError,
    ::testing::Values(
        ErrorCase{"empty string", R"("")", R"(invalid selector "")"},
        ErrorCase{"null", "null", "invalid selector null"},
        ErrorCase{"number", "42", "invalid selector 42"},
        ErrorCase{"boolean", "true", "invalid selector true"},
        ErrorCase{"array", R"(["a", 1])", R"(invalid selector ["a",1])"},
        ErrorCase{"text and css", R"({"text":"a","css":"b"})", kOneOf},
        ErrorCase{"role and css", R"({"role":"a","css":"b"})", kOneOf},
        ErrorCase{"name and xpath", R"({"name":"a","xpath":"b"})", kOneOf},
        ErrorCase{"empty object", "{}", "empty selector"},
        ErrorCase{"css null only", R"({"css":null})", "empty selector"},
        ErrorCase{"regex name", R"({"name":{}})", "selector field name must be a string; regular expressions are not supported"},
        ErrorCase{"number name", R"({"name":5})", "selector field name must be a string"},
        ErrorCase{"array text", R"({"text":["a"]})", "selector field text must be a string"},
        ErrorCase{"field errors before one-of", R"({"text":"a","css":"b","role":1})", "selector field role must be a string"},
        ErrorCase{"first field error in order", R"({"role":1,"text":2})", "selector field text must be a string"},
        ErrorCase{"desktop with css", R"({"automationId":"a","css":null})", "css does not combine with desktop selector fields"},
        ErrorCase{"desktop with xpath and pierce", R"({"window":"w","pierce":"p","xpath":"x"})",
                  "xpath does not combine with desktop selector fields"},
        ErrorCase{"desktop field error", R"({"className":true})", "selector field className must be a string"},
        ErrorCase{"desktop regex", R"({"ocr":"a","window":{}})",
                  "selector field window must be a string; regular expressions are not supported"},
        ErrorCase{"ocr and role", R"({"ocr":"Total","role":"button"})", "an ocr selector takes only window besides the text"},
        ErrorCase{"capital key", R"({"Role":"button"})", R"(unknown selector field "Role")" + kKnown},
        ErrorCase{"first unknown in byte order", R"({"zz":1,"Zz":1,"role":"a"})", R"(unknown selector field "Zz")" + kKnown},
        ErrorCase{"selector without tag", R"({"selector":"#a"})", R"(unknown selector field "selector")" + kKnown},
        ErrorCase{"tag without selector", R"({"tag":"a","text":"x"})", R"(unknown selector field "tag")" + kKnown},
        ErrorCase{"key quoted with escapes", R"({"a\"b\\c\td\u0001":1})",
                  R"(unknown selector field "a\"b\\c\td\u{1}")" + kKnown},
        ErrorCase{"wrapper of a number", R"({"selector":5,"tag":"a"})", "invalid selector 5"}),
    qn::testing::NamedCase());

// Set fields are written in a fixed order and unset ones are left out, so an empty D leaves just
// the two spaces between the braces.
TEST(Api, DescribeSelector) {
  struct Case {
    Selector selector;
    std::string text;
  };
  const Case cases[] = {
      {{Selector::RoleName{"button", "OK"}}, R"({ role: "button", name: "OK" })"},
      {{Selector::RoleName{std::nullopt, "OK"}}, R"({ name: "OK" })"},
      {{Selector::RoleName{"link", std::nullopt}}, R"({ role: "link" })"},
      {{Selector::Text{"Weiter"}}, R"({ text: "Weiter" })"},
      {{Selector::Css{"a[href=\"/x\"]"}}, R"({ css: "a[href=\"/x\"]" })"},
      {{Selector::XPath{"//a"}}, R"({ xpath: "//a" })"},
      {{Selector::Pierce{"b"}}, R"({ pierce: "b" })"},
      {{D{}}, "{  }"},
      {{desktop("r", "n", "t", "a", "c", "o", "w")},
       R"({ role: "r", name: "n", text: "t", automationId: "a", className: "c", ocr: "o", window: "w" })"},
      {{desktop(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "o", "w")},
       R"({ ocr: "o", window: "w" })"},
      {{Selector::Text{"a\\b\b\t\n\f\r\x01\x1f\x7f é/"}}, R"({ text: "a\\b\b\t\n\f\r\u0001\u001f)"
                                                          "\x7f"
                                                          R"( é/" })"},
  };
  for (const auto& c : cases) EXPECT_EQ(api::describe_selector(c.selector), c.text);
}

TEST(Api, DescribedSelectorParsesBackThroughJson) {
  // The description's values are JSON string literals: reading one back gives the text.
  Selector s{Selector::Text{std::string("q\"\\\x02\nz", 6)}};
  // The length 6 counts q, the quote, the backslash, 0x02, the newline and z.
  const std::string d = api::describe_selector(s);
  // Cuts out the quoted value: 8 characters of "{ text: " are skipped, and the length is reduced
  // by 10, those 8 plus the closing " }". The quotes stay, since json::parse needs them.
  const std::string literal = d.substr(std::string("{ text: ").size(), d.size() - std::string("{ text:  }").size());
  EXPECT_EQ(json::parse(literal).get<std::string>(), std::get<Selector::Text>(s.value).text);
}

}  // namespace
}  // namespace qn::api
