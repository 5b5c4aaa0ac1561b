// agent.toml, journey documents and secrets files are read as TOML 1.1: the
// forms 1.1 adds to 1.0 are read, each then meeting the file's own rules as
// any other value does, and what 1.1 does not have (which the TOML library
// would take in its pre-release mode) is a TOML error at its place in each.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/config.hpp"
#include "agent/file_config.hpp"
#include "agent/local.hpp"
#include "spec/file.hpp"

namespace {

using qn::agent::FileConfig;

// A journey document with `line` as the last line of its metadata (line 7).
std::string journey_with(const std::string& line) {
  return "apiVersion = \"v1alpha1\"\n"
         "kind = \"Journey\"\n"
         "\n"
         "[metadata]\n"
         "name = \"t\"\n"
         "owner = \"demo\"\n" +
         line +
         "\n"
         "\n"
         "[spec]\n"
         "interval = \"5m\"\n"
         "timeout = \"30s\"\n"
         "selector = {}\n"
         "script = \"app.step('a');\"\n"
         "browser = { startUrl = \"http://127.0.0.1:8765/\", allowHosts = [\"127.0.0.1\"] }\n";
}
constexpr std::uint32_t kJourneyLine = 7;

auto journey(const std::string& text) { return qn::spec::file::parse_spec_file("journeys/t.toml", text); }

// The message's last line: where agent.toml's reader says the fault.
std::string last_line(const std::string& m) { return m.substr(m.rfind('\n') + 1); }

// Each form as the value of a string key of each file: desktop_user in
// agent.toml, a secret of the secrets file, the journey's description. A
// string is read into each; anything else meets the key's type.
TEST(TomlOneOne, EachFileReadsTheFormsItAdds) {
  struct Case {
    std::string name;
    std::string value;    // a TOML value
    std::string text;     // the string read; empty when the value is not a string
    std::string agent{};    // else: agent.toml's complaint
    std::string secrets{};  // the secrets file's
    std::string journey{};  // the journey document's
  };
  const std::string not_a_string = "invalid type for `password`, expected a string";
  const std::vector<Case> cases = {
      {"\\x escape", "\"caf\\xe9\"", "caf\xC3\xA9"},
      {"\\x escape in capitals, and of a control character", "\"\\xC9\\x00\\x7F\"",
       std::string("\xC3\x89\0\x7F", 4)},
      {"\\x in a multi-line string", "\"\"\"\nl\\x31\"\"\"", "l1"},
      {"\\e escape", "\"\\e[1m\"", "\x1B[1m"},
      {"inline table over lines, with a comment and a trailing comma",
       "{\n  user = \"ann\", # a comment\n  site = \"shop\",\n}", "", "invalid type: map, expected a string",
       not_a_string, "metadata: invalid type: map, expected a string"},
      {"time without seconds", "07:32", "", "invalid type: map, expected a string", not_a_string,
       "datetime 07:32:00 is not supported; quote it as a string"},
      {"date and time without seconds", "1979-05-27 07:32", "", "invalid type: map, expected a string",
       not_a_string, "datetime 1979-05-27T07:32:00 is not supported; quote it as a string"},
      {"date and time at an offset without seconds", "1979-05-27T07:32Z", "",
       "invalid type: map, expected a string", not_a_string,
       "datetime 1979-05-27T07:32:00Z is not supported; quote it as a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.value);
    auto cfg = FileConfig::from_toml("concurrency = 2\ndesktop_user = " + c.value + "\nexplore = true\n");
    auto secrets = qn::agent::local::read_secrets_text("user = \"ann\"\npassword = " + c.value + "\n");
    auto doc = journey(journey_with("description = " + c.value));
    if (!c.text.empty()) {
      ASSERT_TRUE(cfg) << cfg.error().message;
      EXPECT_EQ(cfg->desktop_user, c.text);
      EXPECT_EQ(cfg->concurrency, 2u);
      EXPECT_EQ(cfg->explore, true);
      ASSERT_TRUE(secrets) << secrets.error().message;
      EXPECT_EQ(secrets->at("password"), c.text);
      ASSERT_TRUE(doc) << doc.error().front().message;
      EXPECT_EQ(doc->document.metadata.description, c.text);
      continue;
    }
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().message.rfind("TOML parse error at line 2, column 16\n", 0), 0u) << cfg.error().message;
    EXPECT_EQ(last_line(cfg.error().message), c.agent) << cfg.error().message;
    ASSERT_FALSE(secrets);
    EXPECT_EQ(secrets.error().message, "TOML parse error at line 2, column 12: " + c.secrets);
    ASSERT_FALSE(doc);
    ASSERT_EQ(doc.error().size(), 1u);
    EXPECT_NE(doc.error().front().message.find(c.journey), std::string::npos) << doc.error().front().message;
  }
}

// What a string of a new form holds is judged as the same text written any
// other way.
TEST(TomlOneOne, ATextOfANewFormMeetsTheFilesRules) {
  // agent.toml: the server's address.
  auto cfg = FileConfig::from_toml("server_url = \"\\x66tp://q.example\"\n");
  ASSERT_TRUE(cfg) << cfg.error().message;
  auto resolved = qn::agent::resolve_config(*cfg, {});
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().message, "server_url must be an http(s) URL");

  // A journey's name.
  const std::string text = journey_with("description = \"d\"");
  std::string escaped = text;
  escaped.replace(escaped.find("name = \"t\""), 10, "name = \"T\\x21\"");
  std::string plain = text;
  plain.replace(plain.find("name = \"t\""), 10, "name = \"T!\"");
  auto from_escaped = journey(escaped);
  auto from_plain = journey(plain);
  ASSERT_FALSE(from_escaped);
  ASSERT_FALSE(from_plain);
  EXPECT_EQ(from_escaped.error(), from_plain.error());
  EXPECT_EQ(from_escaped.error().front().code, "spec.invalid_name");

  // A journey's browser table written over lines reads as on one line.
  std::string over_lines = text;
  over_lines.replace(over_lines.find("browser = {"), std::string::npos,
                     "browser = {\n"
                     "  startUrl = \"http://127.0.0.1:8765/\", # where it starts\n"
                     "  allowHosts = [\"127.0.0.1\"],\n"
                     "}\n");
  auto one_line = journey(text);
  auto lines = journey(over_lines);
  ASSERT_TRUE(one_line) << one_line.error().front().message;
  ASSERT_TRUE(lines) << lines.error().front().message;
  EXPECT_EQ(lines->document, one_line->document);
  EXPECT_EQ(lines->canonical, one_line->canonical);
}

// What TOML 1.1 does not have, and faults in the forms it adds, on line 2 of
// agent.toml and of a secrets file and on line 7 of a journey document: a
// TOML error at the fault's column. agent.toml and a journey document give
// the reader's words (agent.toml without what it saw), a secrets file, whose
// every line may hold a secret, its sentence of ours.
TEST(TomlOneOne, WhatItDoesNotHaveIsATomlErrorInEveryFile) {
  struct Case {
    std::string name;
    std::string line;
    std::size_t column;
    std::string reader;    // in the message of agent.toml and of the journey document
    std::string sentence;  // in the secrets file's
  };
  const std::string hex = "TOML 1.1 has no hexadecimal floating-point numbers";
  const std::string hex_sentence =
      "a hexadecimal floating-point number, which TOML 1.1 does not have: write the number in decimal; a value "
      "meant as text is written in double quotes";
  const std::string key = "a bare key holds only the letters A to Z and a to z, the digits 0 to 9, _ and -";
  const std::string key_sentence =
      "a malformed key: a key is a bare word of the letters A to Z and a to z, digits, _ and -, or a quoted string";
  const std::string x_sentence =
      "a malformed escape in a string: x after a backslash names a character by 2 hexadecimal digits";
  const std::string comma_sentence = "a comma with no key = value before it in an inline table";
  const std::string time_sentence = "a malformed date or time; a value meant as text is written in double quotes";
  const std::vector<Case> cases = {
      {"hexadecimal float", "x = 0x1p4", 5, hex, hex_sentence},
      {"signed hexadecimal float with a fraction", "x = -0x1.8P-1", 5, hex, hex_sentence},
      {"hexadecimal float in an array", "x = [1.5, 0x10p0]", 11, hex, hex_sentence},
      {"hexadecimal float before a fault of another kind", "x = { a = 0xAp1 } \xC3\xA9", 11, hex, hex_sentence},
      {"a letter beyond ASCII", "\xC3\xA9 = \"x\"", 1, key, key_sentence},
      {"a letter beyond ASCII inside a key", "caf\xC3\xA9 = \"x\"", 4, key, key_sentence},
      {"a letter beyond ASCII in a table header", "[t\xC3\xA2" "ble]", 3, key, key_sentence},
      {"a letter beyond ASCII in an inline table", "x = { a = 1, \xC3\xBC = 1 }", 14, key, key_sentence},
      {"a letter beyond ASCII after a dot", "\"quoted\".\xC3\x9F = 1", 10, key, key_sentence},
      {"a digit beyond ASCII", "x\xC2\xB2 = 1", 2, key, key_sentence},
      {"a plus sign inside a key", "a+b = 1", 2, key, key_sentence},
      {"a plus sign beginning a key", "+a = 1", 1, key, key_sentence},
      {"a plus sign in a table header", "[a.+]", 4, key, key_sentence},
      {"a header key beginning with no key character", "[!]", 2, "expected bare key starting character",
       key_sentence},
      {"a non-breaking space after a key", "a\xC2\xA0= 1", 2, "expected space or tab", key_sentence},
      {"\\x escape cut short", "x = \"\\x4\"", 9, "expected hex digit", x_sentence},
      {"\\x escape with a letter beyond F", "x = \"\\xZ1\"", 8, "expected hex digit", x_sentence},
      {"a \\u escape still takes 4 digits", "x = \"\\u00e\"", 11, "expected hex digit",
       "a malformed \\u or \\U escape in a string: it names a character by 4 or 8 hexadecimal digits"},
      {"two commas in an inline table", "x = { a = 1,, }", 13, "saw comma", comma_sentence},
      {"a comma alone in an inline table", "x = { , }", 7, "saw comma", comma_sentence},
      {"no comma between the entries of an inline table", "x = { a = 1 b = 2 }", 13,
       "expected comma or closing '}'", "expected , or } after a value in an inline table"},
      {"a line end between a key and its = in an inline table", "x = { a\n = 1 }", 8, "expected '='",
       "expected = after the key"},
      {"a fraction without seconds", "x = 07:32.5", 10, "expected ':'", time_sentence},
      {"minutes of one digit", "x = 07:3", 9, "", time_sentence},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.line);
    const std::string column = std::to_string(c.column);

    auto cfg = FileConfig::from_toml("concurrency = 2\n" + c.line + "\nexplore = true\n");
    ASSERT_FALSE(cfg);
    const std::string& m = cfg.error().message;
    EXPECT_EQ(m.rfind("TOML parse error at line 2, column " + column + "\n", 0), 0u) << m;
    EXPECT_NE(last_line(m).find(c.reader), std::string::npos) << m;

    auto doc = journey(journey_with(c.line));
    ASSERT_FALSE(doc);
    ASSERT_EQ(doc.error().size(), 1u);
    const qn::spec::Diagnostic d = doc.error().front();
    EXPECT_EQ(d.code, "spec.syntax");
    EXPECT_EQ(d.line, kJourneyLine);
    EXPECT_EQ(d.message.rfind("column " + column + ": ", 0), 0u) << d.message;
    EXPECT_NE(d.message.find(c.reader), std::string::npos) << d.message;

    auto secrets = qn::agent::local::read_secrets_text("user = \"ann\"\n" + c.line + "\n");
    ASSERT_FALSE(secrets);
    const std::string& s = secrets.error().message;
    EXPECT_EQ(s, "TOML parse error at line 2, column " + column + ": " + c.sentence +
                     " (a secrets file is TOML: a line name = \"value\" for each secret)");
  }
}

// A file may begin with a byte order mark, which is skipped; one more is a
// fault at the text's first place in each file.
TEST(TomlOneOne, OneByteOrderMarkMayBeginAFile) {
  const std::string mark = "\xEF\xBB\xBF";
  auto cfg = FileConfig::from_toml(mark + "concurrency = 3\n");
  ASSERT_TRUE(cfg) << cfg.error().message;
  EXPECT_EQ(cfg->concurrency, 3u);
  auto secrets = qn::agent::local::read_secrets_text(mark + "password = \"p\"\n");
  ASSERT_TRUE(secrets) << secrets.error().message;
  EXPECT_EQ(secrets->at("password"), "p");
  auto doc = journey(mark + journey_with("description = \"d\""));
  ASSERT_TRUE(doc) << doc.error().front().message;

  for (const std::string& marks : {mark + mark, mark + mark + mark}) {
    auto two = FileConfig::from_toml(marks + "concurrency = 3\n");
    ASSERT_FALSE(two);
    EXPECT_EQ(two.error().message.rfind("TOML parse error at line 1, column 1\n", 0), 0u) << two.error().message;
    auto two_secrets = qn::agent::local::read_secrets_text(marks + "password = \"p\"\n");
    ASSERT_FALSE(two_secrets);
    EXPECT_EQ(two_secrets.error().message.rfind("TOML parse error at line 1, column 1: ", 0), 0u)
        << two_secrets.error().message;
    auto two_doc = journey(marks + journey_with("description = \"d\""));
    ASSERT_FALSE(two_doc);
    EXPECT_EQ(two_doc.error().front().code, "spec.syntax");
    EXPECT_EQ(two_doc.error().front().line, 1u);
  }
}

// Keys nested absurdly deep are refused before the TOML reader builds them,
// also when a fault or a form the scanner reads leniently comes before or
// after them: the reader would build them and overflow the stack freeing them.
TEST(TomlOneOne, KeysNestedTooDeepAreRefusedWhateverSurroundsThem) {
  std::string deep;
  for (int i = 0; i < 60'000; ++i) deep += "k.";
  deep += "k = 1\n";
  for (const std::string& text : {deep + "!!!\n", "\xC3\xA9 = 1\n" + deep, "a+b = 1\n" + deep + "x = 0x1p4\n"}) {
    auto cfg = FileConfig::from_toml(text);
    ASSERT_FALSE(cfg);
    EXPECT_EQ(last_line(cfg.error().message), "nesting deeper than 128");
    auto secrets = qn::agent::local::read_secrets_text(text);
    ASSERT_FALSE(secrets);
    EXPECT_EQ(secrets.error().message, "nesting deeper than 128");
    auto doc = journey(text);
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().front().message, "nesting deeper than 32");
  }
}

}  // namespace
