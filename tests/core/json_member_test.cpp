/*
 * Checks looking up values in parsed JSON by a slash-separated path, where a missing key or a step
 * through a non-object gives a null pointer instead of an exception. One table of paths drives the
 * value, text and text-or-empty lookups against the same message, and further checks cover the
 * empty path, pointer identity and roots that are not objects.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json_member.hpp"

namespace qn {
namespace {

using nlohmann::json;

TEST(JsonMember, ReadsMembersOfEveryShapeWithoutThrowing) {
  const json message = json::parse(R"({
    "id": 7,
    "result": {"value": "v", "objectId": "o-1", "nested": {"text": ""}, "number": 3, "list": ["a"]},
    "method": "Page.loadEventFired"
  })");
  struct Row {
    const char* path;
    const char* text;  // nullptr: no text there
    bool found;        // member_at finds a value
  };
  const Row rows[] = {
      {"/method", "Page.loadEventFired", true},
      {"/result/value", "v", true},
      {"/result/nested/text", "", true},  // an empty text is a text
      {"/result/number", nullptr, true},  // a number is no text
      {"/result/list", nullptr, true},
      {"/result/list/0", nullptr, false},  // arrays are not walked
      {"/result", nullptr, true},
      {"/id/value", nullptr, false},  // a step through a number
      {"/missing", nullptr, false},
      {"/result/missing/deeper", nullptr, false},
      {"/method/", nullptr, false},
  };
  for (const auto& r : rows) {
    const auto* v = member_at(message, r.path);
    // Being found and being text are separate: /result/number yields a value here but no text
    // below.
    EXPECT_EQ(v != nullptr, r.found) << r.path;
    const auto* t = text_at(message, r.path);
    if (r.text) {
      ASSERT_NE(t, nullptr) << r.path;
      EXPECT_EQ(*t, r.text) << r.path;
      EXPECT_EQ(text_or_empty(message, r.path), r.text) << r.path;
    } else {
      EXPECT_EQ(t, nullptr) << r.path;
      // The same empty string comes back for /result/nested/text, so this call alone cannot tell
      // absent text from empty text.
      EXPECT_EQ(text_or_empty(message, r.path), "") << r.path;
    }
  }
  EXPECT_EQ(member_at(message, ""), &message) << "the empty path is the value itself";
  EXPECT_EQ(text_at(message, "/result/value"), message["result"]["value"].get_ptr<const std::string*>())
      << "the text is read in place, not copied";
  for (const json& other : {json(), json("text"), json::array({"x"}), json(1.5)}) {
    EXPECT_EQ(member_at(other, "/method"), nullptr) << other.dump();
    EXPECT_EQ(text_or_empty(other, "/method"), "") << other.dump();
  }
}

}  // namespace
}  // namespace qn
