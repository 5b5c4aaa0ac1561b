// Worker answer records: written keys, the object and array forms read back,
// and the reading errors callers show as "unexpected answer: {}".
#include <gtest/gtest.h>

#include <string>

#include "desktop/protocol.hpp"
#include "desktop/records.hpp"

namespace qn::desktop {
namespace {

Node node_of(std::string role, std::optional<std::string> name = std::nullopt) {
  Node n;
  n.role = std::move(role);
  n.name = std::move(name);
  return n;
}

Json parse(std::string_view text) {
  strict_json::Reader r(text);
  auto v = r.value();
  EXPECT_TRUE(v) << text;
  return v ? *v : Json();
}

TEST(Records, WrittenWithKeysInByteOrder) {
  const Hello hello{1, "1.0.0-rc.2", 2, "CORP\\op", true, Rect{-8, 0, 800, 600}, std::nullopt};
  EXPECT_EQ(hello.to_value().dump(),
            R"({"interactive":true,"protocol":1,"screen":{"height":600,"width":800,"x":-8,"y":0},"session":2,)"
            R"("user":"CORP\\op","version":"1.0.0-rc.2"})");
  const Window window{"Untitled", 42, "C:\\notepad.exe", Rect{1, 2, 3, 4}};
  EXPECT_EQ(window.to_value().dump(),
            R"({"bounds":{"height":4,"width":3,"x":1,"y":2},"process":"C:\\notepad.exe","process_id":42,"title":"Untitled"})");
  const App app{"notepad", "Notepad", {}, "exe", "C:\\n.exe"};
  EXPECT_EQ(app.to_value().dump(), R"({"aliases":[],"kind":"exe","name":"notepad","target":"C:\\n.exe","title":"Notepad"})");
  const Image image{"AAAA", "image/png", 1, 2};
  EXPECT_EQ(image.to_value().dump(), R"({"data":"AAAA","height":2,"media_type":"image/png","width":1})");

  // Optional element fields are left out when empty or absent.
  Element element{1, "button", "Close", "", "", std::nullopt, true, true, Rect{-120, 40, 75, 32}, "Settings"};
  EXPECT_EQ(element.to_value().dump(),
            R"({"bounds":{"height":32,"width":75,"x":-120,"y":40},"enabled":true,"id":1,"name":"Close","role":"button",)"
            R"("visible":true,"window":"Settings"})");
  element.automation_id = "Close";
  element.class_name = "Btn";
  element.value = "";
  EXPECT_EQ(element.to_value().dump(),
            R"({"automationId":"Close","bounds":{"height":32,"width":75,"x":-120,"y":40},"className":"Btn","enabled":true,)"
            R"("id":1,"name":"Close","role":"button","value":"","visible":true,"window":"Settings"})");

  Node leaf = node_of("button");
  EXPECT_EQ(leaf.to_value().dump(), R"({"role":"button"})");
  Node tree{"window", "Main", "v", "id", "mixed", false, true, true, false, {leaf}};
  EXPECT_EQ(tree.to_value().dump(),
            R"({"automationId":"id","checked":"mixed","children":[{"role":"button"}],"disabled":false,"expanded":true,)"
            R"("focused":true,"name":"Main","role":"window","selected":false,"value":"v"})");
}

TEST(Records, ReadBackWhatWasWritten) {
  // The tray field is left out when the worker does not say, and kept either way when it does.
  for (const std::optional<bool> tray : {std::optional<bool>(), std::optional<bool>(false), std::optional<bool>(true)}) {
    const Hello hello{1, "1.0.0-rc.2", 2, "op", false, Rect{-1, -2, 3, 4}, tray};
    EXPECT_EQ(hello.to_value().contains("tray"), tray.has_value());
    EXPECT_EQ(*Hello::from_value(hello.to_value()), hello);
  }
  const Element element{3, "edit", "Name", "", "", std::nullopt, true, false, Rect{}, "W"};
  EXPECT_EQ(*Element::from_value(element.to_value()), element);
  const Node tree{"window", "Main", std::nullopt, std::nullopt, "true", std::nullopt, std::nullopt, std::nullopt,
                  std::nullopt, {node_of("button"), node_of("text", "x")}};
  EXPECT_EQ(*Node::from_value(tree.to_value()), tree);
  const App app{"calc", "Calculator", {"calculator", "calc.exe"}, "packaged", "Microsoft.Calc"};
  EXPECT_EQ(*App::from_value(app.to_value()), app);
  const Image image{"AAAA", "image/jpeg", 640, 480};
  EXPECT_EQ(*Image::from_value(image.to_value()), image);
}

TEST(Records, ObjectAndArrayForms) {
  auto hello = Hello::from_value(parse(R"([1,"1.0.0-rc.2",2,"",true,[0,0,1920,1080]])"));
  ASSERT_TRUE(hello);
  EXPECT_EQ(*hello, (Hello{1, "1.0.0-rc.2", 2, "", true, Rect{0, 0, 1920, 1080}, std::nullopt}));

  // Unknown keys are skipped; a key repeated in the answer keeps its last value.
  auto rect = Rect::from_value(parse(R"({"y":2,"x":1,"width":3,"height":4,"depth":[{}],"x":-5})"));
  ASSERT_TRUE(rect);
  EXPECT_EQ(*rect, (Rect{-5, 2, 3, 4}));

  // Optional fields: absent, or null where null is allowed.
  auto element = Element::from_value(parse(
      R"({"id":1,"role":"button","name":"OK","value":null,"visible":true,"enabled":true,"bounds":[0,0,1,1],"window":"W"})"));
  ASSERT_TRUE(element);
  EXPECT_EQ(element->automation_id, "");
  EXPECT_EQ(element->class_name, "");
  EXPECT_FALSE(element->value);
  auto node = Node::from_value(parse(R"({"role":"button","name":null,"disabled":null})"));
  ASSERT_TRUE(node);
  EXPECT_EQ(*node, node_of("button"));
  auto short_node = Node::from_value(parse(R"(["button","OK"])"));
  ASSERT_TRUE(short_node);
  EXPECT_EQ(short_node->name, "OK");

  auto apps = App::read_list(parse("[]"));
  ASSERT_TRUE(apps);
  EXPECT_TRUE(apps->empty());
  auto windows = Window::read_list(parse(R"([{"title":"a","process_id":1,"process":"","bounds":[0,0,0,0]}])"));
  ASSERT_TRUE(windows);
  ASSERT_EQ(windows->size(), 1u);
  EXPECT_EQ((*windows)[0].title, "a");
}

TEST(Records, ReadingErrors) {
  struct Case {
    std::string what;
    std::string json;
    std::string error;
  };
  auto read = [](const std::string& what, const Json& v) -> std::string {
    auto text = [](auto r) { return r ? std::string("ok") : r.error().text(); };
    if (what == "Hello") return text(Hello::from_value(v));
    if (what == "Rect") return text(Rect::from_value(v));
    if (what == "App") return text(App::from_value(v));
    if (what == "Apps") return text(App::read_list(v));
    if (what == "Window") return text(Window::from_value(v));
    if (what == "Windows") return text(Window::read_list(v));
    if (what == "Element") return text(Element::from_value(v));
    if (what == "Node") return text(Node::from_value(v));
    return text(Image::from_value(v));
  };
  const std::string bounds = R"("bounds":[0,0,0,0])";
  const std::vector<Case> cases = {
      {"Hello", R"({"protocol":1.0,"version":"","session":0,"user":"","interactive":true,"screen":[0,0,0,0]})",
       "invalid type: floating point `1.0`, expected u32"},
      {"Hello", R"({"protocol":4294967296,"version":"","session":0,"user":"","interactive":true,"screen":[0,0,0,0]})",
       "invalid value: integer `4294967296`, expected u32"},
      {"Hello", R"({"version":"","session":0,"user":"","interactive":true,"screen":[0,0,0,0]})",
       "missing field `protocol`"},
      {"Hello", R"([1,"1.0.0-rc.2"])", "invalid length 2, expected struct Hello with 7 elements"},
      {"Hello", R"([1,"v",2,"",true,[0,0,1,1],7])", "invalid type: integer `7`, expected a boolean"},
      {"Hello", R"([1,"v",2,"",true,[0,0,1,1],true,7])", "invalid length 8, expected fewer elements in array"},
      {"Hello", R"("text")", "invalid type: string \"text\", expected struct Hello"},
      {"Hello", R"({"protocol":1,"version":"","session":0,"user":"","interactive":1,"screen":[0,0,0,0]})",
       "invalid type: integer `1`, expected a boolean"},
      {"Rect", R"({"x":1.5,"y":0,"width":0,"height":0})", "invalid type: floating point `1.5`, expected i32"},
      {"Rect", R"({"x":-2147483649,"y":0,"width":0,"height":0})", "invalid value: integer `-2147483649`, expected i32"},
      {"Rect", "null", "invalid type: null, expected struct Rect"},
      {"Window", R"({"title":"t","process_id":4294967296,"process":"",)" + bounds + "}",
       "invalid value: integer `4294967296`, expected u32"},
      {"Window", R"({"title":"t","process_id":1,"process":"","bounds":{"x":0}})", "missing field `y`"},
      {"Windows", R"({"title":"t"})", "invalid type: map, expected a sequence"},
      {"Windows", R"([{"title":5}])", "invalid type: integer `5`, expected a string"},
      {"App", R"({"name":"a","title":"b","kind":"exe","target":"t"})", "missing field `aliases`"},
      {"App", R"({"name":"a","title":"b","aliases":[1],"kind":"exe","target":"t"})",
       "invalid type: integer `1`, expected a string"},
      {"Apps", "{}", "invalid type: map, expected a sequence"},
      {"Element",
       R"({"id":1,"role":"r","name":"n","automationId":null,"visible":true,"enabled":true,)" + bounds + R"(,"window":"w"})",
       "invalid type: null, expected a string"},
      {"Element", "[]", "invalid length 0, expected struct Element with 10 elements"},
      {"Element", R"([1,"r","n"])", "invalid length 6, expected struct Element with 10 elements"},
      {"Element", R"([1,"r","n","","",null,true,true,[0,0,0,0]])", "invalid length 9, expected struct Element with 10 elements"},
      {"Element", R"([1,"r","n","","",null,true,true,[0,0,0,0],"w",1])",
       "invalid length 11, expected fewer elements in array"},
      {"Node", R"({"role":"button","children":null})", "invalid type: null, expected a sequence"},
      {"Node", R"({"role":"button","children":[{"name":"x"}]})", "missing field `role`"},
      {"Node", R"({"name":"x"})", "missing field `role`"},
      {"Node", "[]", "invalid length 0, expected struct Node with 10 elements"},
      {"Image", R"({"data":"","media_type":"image/png","width":-1,"height":0})",
       "invalid value: integer `-1`, expected u32"},
      {"Image", "true", "invalid type: boolean `true`, expected struct Image"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read(c.what, parse(c.json)), c.error) << c.what << " " << c.json;
  }
}

TEST(Records, PrettyAppList) {
  std::string out;
  App::write_pretty({}, out);
  EXPECT_EQ(out, "[]");

  const std::vector<App> apps = {
      App{"notepad", "Notepad", {}, "exe", "C:\\Windows\\notepad.exe"},
      App{"calc", "Calc \"x\"", {"calculator", "c"}, "packaged", "Calc!App"},
  };
  out.clear();
  App::write_pretty(apps, out);
  EXPECT_EQ(out,
            "[\n"
            "  {\n"
            "    \"name\": \"notepad\",\n"
            "    \"title\": \"Notepad\",\n"
            "    \"aliases\": [],\n"
            "    \"kind\": \"exe\",\n"
            "    \"target\": \"C:\\\\Windows\\\\notepad.exe\"\n"
            "  },\n"
            "  {\n"
            "    \"name\": \"calc\",\n"
            "    \"title\": \"Calc \\\"x\\\"\",\n"
            "    \"aliases\": [\n"
            "      \"calculator\",\n"
            "      \"c\"\n"
            "    ],\n"
            "    \"kind\": \"packaged\",\n"
            "    \"target\": \"Calc!App\"\n"
            "  }\n"
            "]");
}

}  // namespace
}  // namespace qn::desktop
