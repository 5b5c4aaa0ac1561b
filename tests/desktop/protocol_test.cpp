// Worker requests and answers: exact bytes written, and what the readers of
// both sides accept and refuse.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "desktop/protocol.hpp"

namespace qn::desktop {
namespace {

std::string line_of(const Request& r) {
  std::string out;
  r.serialize(out);
  return out;
}

std::string line_of(const Response& r) {
  std::string out;
  r.serialize(out);
  return out;
}

TEST(RequestWrite, EveryOperation) {
  Query role_window;
  role_window.role = "button";
  role_window.window = "Settings";
  Query all;
  all.role = "r";
  all.name = "n";
  all.text = "t";
  all.automation_id = "a";
  all.class_name = "c";
  all.ocr = "o";
  all.window = "w";
  const std::vector<std::pair<Request, std::string>> cases = {
      {{1, op::Hello{}}, R"({"id":1,"op":"hello"})"},
      {{2, op::Apps{}}, R"({"id":2,"op":"apps"})"},
      {{3, op::Open{"notepad", std::nullopt}}, R"({"id":3,"op":"open","app":"notepad"})"},
      {{3, op::Open{"notepad", "journey x"}}, R"({"id":3,"op":"open","app":"notepad","context":"journey x"})"},
      {{3, op::Open{"notepad", "journey x", std::vector<std::string>{"q-calc", "*", "\""}}},
       R"({"id":3,"op":"open","app":"notepad","context":"journey x","allowed":["q-calc","*","\""]})"},
      {{3, op::Open{"notepad", std::nullopt, std::vector<std::string>{}}}, R"({"id":3,"op":"open","app":"notepad","allowed":[]})"},
      {{4, op::Close{}}, R"({"id":4,"op":"close"})"},
      {{8, op::Find{Query{}}}, R"({"id":8,"op":"find","query":{}})"},
      {{8, op::Find{role_window}}, R"({"id":8,"op":"find","query":{"role":"button","window":"Settings"}})"},
      {{8, op::Find{all}},
       R"({"id":8,"op":"find","query":{"role":"r","name":"n","text":"t","automationId":"a","className":"c","ocr":"o","window":"w"}})"},
      {{5, op::Windows{}}, R"({"id":5,"op":"windows"})"},
      {{9, op::Click{3, 1}}, R"({"id":9,"op":"click","element":3,"count":1})"},
      {{10, op::ClickAt{1, 2.5, 2}}, R"({"id":10,"op":"click_at","x":1.0,"y":2.5,"count":2})"},
      {{10, op::ClickAt{-0.0, 1e21, 1}}, R"({"id":10,"op":"click_at","x":-0.0,"y":1e21,"count":1})"},
      {{10, op::ClickAt{std::nan(""), std::numeric_limits<double>::infinity(), 1}},
       R"({"id":10,"op":"click_at","x":null,"y":null,"count":1})"},
      {{11, op::Drag{4, 5}}, R"({"id":11,"op":"drag","from":4,"to":5})"},
      {{12, op::Fill{6, "v"}}, R"({"id":12,"op":"fill","element":6,"value":"v"})"},
      {{13, op::Clear{7}}, R"({"id":13,"op":"clear","element":7})"},
      {{14, op::Press{"Ctrl+A"}}, R"({"id":14,"op":"press","key":"Ctrl+A"})"},
      {{15, op::Type{"hi"}}, R"({"id":15,"op":"type","text":"hi"})"},
      {{12, op::Screenshot{}}, R"({"id":12,"op":"screenshot","jpeg_quality":null})"},
      {{12, op::Screenshot{80}}, R"({"id":12,"op":"screenshot","jpeg_quality":80})"},
      {{16, op::Snapshot{}}, R"({"id":16,"op":"snapshot"})"},
      {{17, op::ReadText{}}, R"({"id":17,"op":"read_text","element":null})"},
      {{17, op::ReadText{2}}, R"({"id":17,"op":"read_text","element":2})"},
      {{18446744073709551615u, op::Hello{}}, R"({"id":18446744073709551615,"op":"hello"})"},
  };
  std::set<std::size_t> operations;
  for (const auto& [request, line] : cases) {
    operations.insert(request.op.index());
    EXPECT_EQ(line_of(request), line);
    if (line.find("\"x\":null") != std::string::npos) continue;  // no JSON form for NaN and infinity
    // What the agent writes, the worker reads back as the same request
    // (apart from values that have no JSON form).
    auto back = read_request_line(line);
    ASSERT_TRUE(back) << line << ": " << back.error().error.text();
    EXPECT_EQ(*back, request) << line;
  }
  // Every operation has its line here.
  EXPECT_EQ(operations.size(), std::variant_size_v<Op>);
}

TEST(RequestWrite, StringsAreEscapedOnOneLine) {
  const Request r{1, op::Type{"a\"b\\c\nd\x01\x1f\x7f\b\f\r\t\xC3\xA9\xE2\x82\xAC"}};
  EXPECT_EQ(line_of(r), "{\"id\":1,\"op\":\"type\",\"text\":\"a\\\"b\\\\c\\nd\\u0001\\u001f\x7f\\b\\f\\r\\t\xC3\xA9\xE2\x82\xAC\"}");
  // Text that is not UTF-8 is repaired, never passed on broken.
  EXPECT_EQ(line_of(Request{1, op::Type{"a\xFF"}}), "{\"id\":1,\"op\":\"type\",\"text\":\"a\xEF\xBF\xBD\"}");
}

TEST(RequestRead, Accepted) {
  Query two;
  two.role = "button";
  two.name = "OK";
  const std::vector<std::pair<std::string, Request>> cases = {
      {R"({"op":"hello","id":1})", {1, op::Hello{}}},
      {R"({"id":1,"op":"hello","element":5,"extra":[1,{"a":null}],"extra":2})", {1, op::Hello{}}},
      {R"({"id":1,"op":"open","app":"x","context":null})", {1, op::Open{"x", std::nullopt}}},
      {R"({"id":1,"op":2,"app":"x"})", {1, op::Open{"x", std::nullopt}}},
      {R"({"id":1,"op":"open","allowed":null,"app":"x"})", {1, op::Open{"x", std::nullopt}}},
      {R"({"id":1,"op":"open","allowed":["a",""],"app":"x"})", {1, op::Open{"x", std::nullopt, std::vector<std::string>{"a", ""}}}},
      {R"({"id":1,"op":15})", {1, op::ReadText{}}},
      {R"({"id":1,"op":"screenshot","jpeg_quality":null})", {1, op::Screenshot{}}},
      {R"({"id":1,"op":"screenshot"})", {1, op::Screenshot{}}},
      {R"({"id":1,"op":"screenshot","jpeg_quality":255})", {1, op::Screenshot{255}}},
      {R"({"id":1,"op":"click_at","x":10,"y":-2,"count":1})", {1, op::ClickAt{10.0, -2.0, 1}}},
      {R"({"id":1,"op":"find","query":{}})", {1, op::Find{Query{}}}},
      {R"({"id":1,"op":"find","query":["button","OK"]})", {1, op::Find{two}}},
      {R"({"id":1,"op":"find","query":{"name":"OK","role":"button","text":null,"other":1,"other":2}})",
       {1, op::Find{two}}},
      {" \t{\"id\":0,\"op\":\"close\"} \r\n", {0, op::Close{}}},
  };
  for (const auto& [line, expected] : cases) {
    auto r = read_request_line(line);
    ASSERT_TRUE(r) << line << ": " << r.error().error.text();
    EXPECT_EQ(*r, expected) << line;
  }
}

TEST(RequestRead, RefusedWithMessageAndPlace) {
  const std::string tags =
      "one of `hello`, `apps`, `open`, `close`, `find`, `windows`, `click`, `click_at`, `drag`, `fill`, `clear`, "
      "`press`, `type`, `screenshot`, `snapshot`, `read_text`";
  struct Case {
    std::string line;
    std::string error;
    std::optional<std::uint64_t> id;  // the id the answer can still name
  };
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0", std::nullopt},
      {"[1]", "invalid type: sequence, expected struct Request at line 1 column 1", std::nullopt},
      {"5", "invalid type: integer `5`, expected struct Request at line 1 column 1", std::nullopt},
      {R"({"op":"hello"})", "missing field `id` at line 1 column 14", std::nullopt},
      {R"({"id":1,"id":2,"op":"hello"})", "duplicate field `id` at line 1 column 12", std::nullopt},
      {R"({"id":-1,"op":"hello"})", "invalid value: integer `-1`, expected u64 at line 1 column 8", std::nullopt},
      {R"({"id":1.5,"op":"hello"})", "invalid type: floating point `1.5`, expected u64 at line 1 column 9",
       std::nullopt},
      {R"({"id":"7","op":"hello"})", "invalid type: string \"7\", expected u64 at line 1 column 9", std::nullopt},
      {R"({"id":7})", "missing field `op` at line 1 column 8", 7},
      {R"({"id":7,"op":"hello","op":"apps"})", "duplicate field `op` at line 1 column 33", 7},
      {R"({"id":7,"op":"Hello"})", "unknown variant `Hello`, expected " + tags + " at line 1 column 21", 7},
      {R"({"id":1,"op":16})", "invalid value: integer `16`, expected variant index 0 <= i < 16 at line 1 column 16",
       1},
      {R"({"id":1,"op":-1})", "invalid type: integer `-1`, expected variant identifier at line 1 column 16", 1},
      {R"({"id":1,"op":null})", "invalid type: null, expected variant identifier at line 1 column 18", 1},
      {R"({"id":1,"op":"click","element":3})", "missing field `count` at line 1 column 33", 1},
      {R"({"id":1,"op":"open","app":"a","app":"b"})", "duplicate field `app` at line 1 column 40", 1},
      {R"({"id":1,"op":"screenshot","jpeg_quality":300})",
       "invalid value: integer `300`, expected u8 at line 1 column 45", 1},
      {R"({"id":1,"op":"screenshot","jpeg_quality":-1})",
       "invalid value: integer `-1`, expected u8 at line 1 column 44", 1},
      {R"({"id":1,"op":"click","element":4294967296,"count":1})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 52", 1},
      {R"({"id":1,"op":"click","element":3.0,"count":1})",
       "invalid type: floating point `3.0`, expected u32 at line 1 column 45", 1},
      {R"({"id":1,"op":"click_at","x":"1","y":2,"count":1})",
       "invalid type: string \"1\", expected f64 at line 1 column 48", 1},
      {R"({"id":1,"op":"type","text":5})", "invalid type: integer `5`, expected a string at line 1 column 29", 1},
      {R"({"id":1,"op":"open","app":"x","allowed":"q-calc"})",
       "invalid type: string \"q-calc\", expected a sequence at line 1 column 49", 1},
      {R"({"id":1,"op":"open","app":"x","allowed":[1]})", "invalid type: integer `1`, expected a string at line 1 column 44", 1},
      {R"({"id":1,"op":"find","query":5})", "invalid type: integer `5`, expected struct Query at line 1 column 30",
       1},
      {R"({"id":1,"op":"find","query":["a","b","c","d","e","f","g","h"]})",
       "invalid length 8, expected 7 elements in sequence at line 1 column 62", 1},
      {R"({"id":1,"op":"find","query":{"role":"a","role":"b"}})",
       "duplicate field `role` at line 1 column 52", 1},
      // The first fault in the order: the tag before the fields.
      {R"({"id":1,"element":"x","op":"click"})", "invalid type: string \"x\", expected u32 at line 1 column 35", 1},
      {R"({"id":1,"op":"hello"} x)", "trailing characters at line 1 column 23", 1},
      {std::string(R"({"id":1,"op":"hello","x":)") + std::string(127, '[') + std::string(127, ']') + "}",
       "recursion limit exceeded at line 1 column 152", 1},
      {R"({"id":1,"op":"hello")", "EOF while parsing an object at line 1 column 20", 1},
  };
  for (const auto& c : cases) {
    auto r = read_request_line(c.line);
    ASSERT_FALSE(r) << c.line;
    EXPECT_EQ(r.error().error.text(), c.error) << c.line;
    EXPECT_EQ(r.error().id, c.id) << c.line;
  }
}

TEST(RequestRead, UnreadableAnswerEchoesTheIdWhenItCanBeRead) {
  auto named = read_request_line(R"({"id":42,"op":"nope"})");
  ASSERT_FALSE(named);
  const auto answer = Response::unreadable(named.error());
  EXPECT_EQ(answer.id, 42u);
  ASSERT_TRUE(answer.err);
  EXPECT_EQ(answer.err->kind, Failure::Kind::error);
  EXPECT_EQ(answer.err->message.rfind("unreadable request: unknown variant `nope`", 0), 0u);

  auto anonymous = read_request_line("garbage");
  ASSERT_FALSE(anonymous);
  EXPECT_EQ(line_of(Response::unreadable(anonymous.error())),
            R"({"id":0,"err":{"kind":"error","message":"unreadable request: expected value at line 1 column 1"}})");
}

TEST(RequestRead, BlankLines) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {" \t\r", true},
      {"\x0B\x0C", true},                     // vertical tab, form feed
      {"\xC2\xA0\xE3\x80\x80", true},         // no-break space, ideographic space
      {"\xC2\x85\xE2\x80\xA8\xE2\x80\xA9", true},  // next line, line and paragraph separators
      {" x", false},
      {"\xE2\x80\x8B", false},               // a zero-width space is no white space
      {"\x1C", false},                        // nor is an information separator
      {" \xA0 ", false},                      // a lone byte that is not UTF-8 reads as U+FFFD
      {"\xC2", false},                        // nor is a cut sequence
      {" {}", false},
  };
  for (const auto& [line, blank] : cases) EXPECT_EQ(is_blank_line(line), blank) << ::testing::PrintToString(line);
}

TEST(ResponseWrite, Envelope) {
  Response ok{4, Json(nullptr), std::nullopt};
  EXPECT_EQ(line_of(ok), R"({"id":4,"ok":null})");
  Response value{3, Json({{"method", "invoke"}, {"b", 1}, {"a", "\x01"}}), std::nullopt};
  EXPECT_EQ(line_of(value), R"({"id":3,"ok":{"a":"\u0001","b":1,"method":"invoke"}})");
  Response failed{5, std::nullopt, Failure::fail("the element is no longer there")};
  EXPECT_EQ(line_of(failed), R"({"id":5,"err":{"kind":"fail","message":"the element is no longer there"}})");
  Response neither{6, std::nullopt, std::nullopt};
  EXPECT_EQ(line_of(neither), R"({"id":6})");
}

TEST(ResponseRead, Accepted) {
  struct Case {
    std::string line;
    Response expected;
  };
  const std::vector<Case> cases = {
      {R"({"id":10,"ok":null})", {10, std::nullopt, std::nullopt}},
      {R"({"id":10})", {10, std::nullopt, std::nullopt}},
      {R"({"ok":{"method":"invoke"},"id":9,"later":[1,2]})", {9, Json({{"method", "invoke"}}), std::nullopt}},
      {R"({"id":5,"err":{"message":"gone","kind":"fail","x":1}})", {5, std::nullopt, Failure::fail("gone")}},
      {R"({"id":5,"ok":1,"err":{"kind":"error","message":"m"}})", {5, Json(1), Failure::error("m")}},
      {R"({"id":5,"err":null})", {5, std::nullopt, std::nullopt}},
      {R"({"id":5,"err":["fail","m"]})", {5, std::nullopt, Failure::fail("m")}},
      {R"([7])", {7, std::nullopt, std::nullopt}},
      {R"([7,"x"])", {7, Json("x"), std::nullopt}},
      {R"([7,null,{"kind":"fail","message":"m"}])", {7, std::nullopt, Failure::fail("m")}},
      {R"({"id":1,"ok":{"a":1,"a":2}})", {1, Json({{"a", 2}}), std::nullopt}},
      {"{\"id\":2,\"ok\":\"\\u00e9\"}  ", {2, Json("\xC3\xA9"), std::nullopt}},
  };
  for (const auto& c : cases) {
    auto r = Response::deserialize(c.line);
    ASSERT_TRUE(r) << c.line << ": " << r.error().error.text();
    EXPECT_EQ(*r, c.expected) << c.line;
  }
}

TEST(ResponseRead, RefusedWithMessagePlaceAndNamedId) {
  struct Case {
    std::string line;
    std::string error;
    std::optional<std::uint64_t> id;
  };
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0", std::nullopt},
      {"garbage", "expected value at line 1 column 1", std::nullopt},
      {R"({"ok":1})", "missing field `id` at line 1 column 8", std::nullopt},
      {R"({"id":1,"id":1})", "duplicate field `id` at line 1 column 12", std::nullopt},
      {R"({"id":-3})", "invalid value: integer `-3`, expected u64 at line 1 column 8", std::nullopt},
      {R"({"id":2.5})", "invalid type: floating point `2.5`, expected u64 at line 1 column 9", std::nullopt},
      {R"("x")", "invalid type: string \"x\", expected struct Response at line 1 column 3", std::nullopt},
      {R"([])", "invalid length 0, expected struct Response with 3 elements at line 1 column 2", std::nullopt},
      {R"([1,null,null,4])", "trailing characters at line 1 column 14", 1},
      {R"([1,null,null,])", "trailing comma at line 1 column 14", 1},
      {R"({"id":1} x)", "trailing characters at line 1 column 10", 1},
      {R"({"id":4,"ok":1,"ok":2})", "duplicate field `ok` at line 1 column 19", 4},
      {R"({"id":4,"err":{"kind":"Fail","message":"m"}})",
       "unknown variant `Fail`, expected `fail` or `error` at line 1 column 28", 4},
      {R"({"id":4,"err":{"kind":"fail"}})", "missing field `message` at line 1 column 29", 4},
      {R"({"id":4,"err":{"message":"m"}})", "missing field `kind` at line 1 column 29", 4},
      {R"({"id":4,"err":{"kind":"fail","kind":"fail","message":"m"}})",
       "duplicate field `kind` at line 1 column 35", 4},
      {R"({"id":4,"err":{"kind":"fail","message":5}})",
       "invalid type: integer `5`, expected a string at line 1 column 40", 4},
      {R"({"id":4,"err":"boom"})", "invalid type: string \"boom\", expected adjacently tagged enum Failure at line 1 column 20",
       4},
      {R"({"id":4,"err":["fail"]})", "invalid length 1, expected adjacently tagged enum Failure at line 1 column 22", 4},
      {R"({"id":4,"err":["fail","m","x"]})", "trailing characters at line 1 column 27", 4},
      {R"({"id":4,"ok":[1,2)", "EOF while parsing a list at line 1 column 17", 4},
  };
  for (const auto& c : cases) {
    auto r = Response::deserialize(c.line);
    ASSERT_FALSE(r) << c.line;
    EXPECT_EQ(r.error().error.text(), c.error) << c.line;
    EXPECT_EQ(r.error().id, c.id) << c.line;
  }
}

TEST(ResponseRead, NestingLimitCountsTheAnswerObject) {
  // The answer object is level 1: 126 more levels inside "ok" are read, 127 are not.
  auto line = [](std::size_t depth) {
    return std::string(R"({"id":1,"ok":)") + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  EXPECT_TRUE(Response::deserialize(line(126)));
  auto deep = Response::deserialize(line(127));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().error.message, "recursion limit exceeded");
  EXPECT_EQ(deep.error().id, 1u);
}

TEST(AnswerBound, SizesAsMessagesGiveThem) {
  const std::vector<std::pair<std::size_t, std::string>> cases = {
      {kMaxAnswerBytes, "48 MiB"}, {std::size_t{1} << 20, "1 MiB"}, {64 * 1024, "64 KiB"},
      {(std::size_t{1} << 20) + 1024, "1025 KiB"}, {1000, "1000 bytes"}, {1025, "1025 bytes"}, {0, "0 bytes"}};
  for (const auto& [bytes, text] : cases) EXPECT_EQ(size_text(bytes), text) << bytes;
  EXPECT_LT(kMaxImageText, kMaxAnswerBytes);
}

}  // namespace
}  // namespace qn::desktop
