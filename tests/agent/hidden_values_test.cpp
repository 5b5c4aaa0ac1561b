// The readers whose errors never show a line, since it may hold a secret:
// agent.toml on a token's line, the secrets file of `journey run`, the
// enrollment token file. Whatever the value's form, and however it is
// broken, the error keeps its place and the kind of fault and holds no part
// of the value.
#include "support/temp_dir.hpp"
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent/config.hpp"
#include "agent/file_config.hpp"
#include "agent/local.hpp"

namespace {

namespace fs = std::filesystem;
using qn::testing::TempDir;

struct Form {
  std::string name;
  std::string value;  // written after "key = "
  std::string kind;   // what the error says in each reader that parses it
  int line = 2;       // where the reader stops: a value that goes on stops later
};

// Each value holds runs of digits or capitals that no message holds on its
// own ("9876", "ZQXV"), so a part of one in a message is the value's.
const std::vector<Form>& forms() {
  static const std::vector<Form> f = {
      // Integers of every base, and broken.
      {"decimal integer", "9876543", "expected a string"},
      {"signed decimal integer", "+98765", "expected a string"},
      {"hexadecimal integer", "0x9876ABCD", "expected a string"},
      {"octal integer", "0o76543210", "expected a string"},
      {"binary integer", "0b1011001110001111", "expected a string"},
      {"decimal integer too large", "9876543210987654321098765", "a number too large"},
      {"negative integer too large", "-9876543210987654321098765", "a number too large"},
      {"hexadecimal integer too large", "0x98765432109876543210ABCD", "a number too large"},
      {"octal integer too large", "0o765432107654321076543210", "a number too large"},
      {"binary integer too large", "0b10110011100011110000111110000011111100000011111110000000111111110",
       "a number too large"},
      {"too large with underscores", "1_000_000_000_987_654_321_987", "a number too large"},
      {"underscore at the end", "98_76_", "a malformed number"},
      {"two underscores", "98__76", "a malformed number"},
      {"underscore after the base", "0x_9876", "a malformed number"},
      {"leading underscore", "_9876", "a value of no TOML kind"},
      {"leading zero", "09876", "a malformed number"},
      {"hexadecimal digit out of range", "0x9876ABCDEFGH", "a malformed number"},
      {"octal digit out of range", "0o76549876", "a malformed number"},
      {"binary digit out of range", "0b10129876", "a malformed number"},
      {"letters after the digits", "98765ABCD", "a malformed number"},
      // Floats.
      {"float", "9876.5432", "expected a string"},
      {"float with an exponent", "-9876.5e+32", "expected a string"},
      {"infinity", "-inf", "expected a string"},
      {"not a number", "nan", "expected a string"},
      {"hexadecimal floating-point", "0x9876p12", "a hexadecimal floating-point number"},
      {"signed hexadecimal floating-point", "-0xABCD.9876p-3", "a hexadecimal floating-point number"},
      {"exponent out of range", "1e9876", "a number out of range"},
      {"fraction and exponent out of range", "9876.5e99999", "a number out of range"},
      {"no digit after the point", "9876.", "a malformed number"},
      {"no digit before the point", ".9876", "a malformed number"},
      {"no exponent digit", "9876.5E", "a malformed number"},
      {"two points", "9876.5432.1", "a malformed number"},
      {"point in the exponent", "9876e5.4", "a malformed number"},
      {"letters after infinity", "infX9876", "a malformed number"},
      {"letters after nan", "nanQ9876", "a malformed number"},
      // Dates and times.
      {"date", "9876-05-27", "expected a string"},
      {"date and time", "9876-05-27T07:32:00Z", "expected a string"},
      {"date and time with an offset", "9876-05-27 07:32:00.987654-07:00", "expected a string"},
      {"time", "19:48:56", "expected a string"},
      {"month out of range", "9876-13-27", "a malformed date or time"},
      {"day out of range", "9876-05-32", "a malformed date or time"},
      {"hour out of range", "9876-05-27T25:32:00", "a malformed date or time"},
      {"minute out of range", "9876-05-27T07:61:00", "a malformed date or time"},
      {"offset out of range", "9876-05-27T07:32:00+25:00", "a malformed date or time"},
      {"date without its day", "9876-05", "a malformed date or time"},
      {"date and time without seconds", "9876-05-27 19:48", "expected a string"},
      {"time without seconds", "19:48", "expected a string"},
      {"minutes of one digit", "9876-05-27 19:4", "a malformed date or time"},
      {"a fraction without seconds", "19:48.9876", "a malformed date or time"},
      {"time with a fourth part", "19:48:56:9876", "a malformed date or time"},
      {"letter between date and time", "9876-05-27X07:32:00", "a value of no TOML kind"},
      // Booleans.
      {"true", "true", "expected a string"},
      {"false", "false", "expected a string"},
      {"misspelt true", "tru9876", "a malformed boolean"},
      {"true in capitals", "TRUE", "a malformed boolean"},
      {"false cut short", "fals", "a malformed boolean"},
      {"letters after false", "false9876", "a malformed boolean"},
      // Bare words.
      {"bare word", "ZQXV9876", "a value of no TOML kind"},
      {"token without quotes", "qet_ZQXV9876", "a value of no TOML kind"},
      {"sign alone", "+ZQXV", "a value of no TOML kind"},
      // Strings.
      {"basic string left open", "\"ZQXV9876", "the string is not closed"},
      {"literal string left open", "'ZQXV9876", "the string is not closed"},
      {"multi-line string left open", "\"\"\"ZQXV9876", "the string is not closed", 3},
      {"multi-line literal string left open", "'''ZQXV9876", "the string is not closed", 3},
      {"unknown escape", "\"ZQXV\\q9876\"", "an escape sequence TOML does not know"},
      {"malformed unicode escape", "\"ZQXV\\uQ9876\"", "a malformed \\u or \\U escape"},
      {"malformed \\x escape", "\"ZQXV\\xQ9876\"", "x after a backslash names a character by 2 hexadecimal digits"},
      {"\\x escape cut short", "\"ZQXV9876\\x9\"",
       "x after a backslash names a character by 2 hexadecimal digits"},
      {"surrogate escape", "\"ZQXV\\uD876\"", "a malformed \\u or \\U escape"},
      {"control character", "\"ZQXV\x01" "9876\"", "a control character in a string"},
      {"text after a basic string", "\"ZQXV9876\" QWZX", "more text after the value"},
      {"quote after a basic string", "\"ZQXV9876\"\"", "more text after the value"},
      {"text after a literal string", "'ZQXV9876' QWZX", "more text after the value"},
      {"text after a multi-line string", "\"\"\"ZQXV\n9876\"\"\" QWZX", "more text after the value", 3},
      {"no value", "", "a key without a value"},
      // Arrays and inline tables, left open and broken.
      {"array left open", "[\"ZQXV9876\"", "in an array", 3},
      {"array left open on a number", "[9876543", "in an array", 3},
      {"array without a comma", "[\"ZQXV9876\" \"QWZX\"]", "after a value in an array"},
      {"array with a bare word", "[\"ZQXV\", QWZX9876]", "a value of no TOML kind"},
      {"array with an empty place", "[\"ZQXV9876\",,]", "a comma with no value before it in an array"},
      {"inline table left open", "{ a = \"ZQXV9876\"", "after a value in an inline table", 3},
      {"inline table without a comma", "{ a = \"ZQXV9876\" b = 1 }", "after a value in an inline table"},
      {"inline table with a trailing comma", "{ a = \"ZQXV9876\", }", "expected a string"},
      {"inline table with two commas", "{ a = \"ZQXV9876\",, }", "a comma with no key = value before it"},
      {"inline table with a bare word", "{ a = ZQXV9876 }", "a value of no TOML kind"},
      {"inline table over lines", "{\n  a = \"ZQXV9876\", # QWZX\n  b = 1,\n}", "expected a string"},
      {"inline table over lines, broken on its second line", "{ a = \"ZQXV\",\n  b = QWZX9876 }",
       "a value of no TOML kind", 3},
      {"inline table with a key beyond ASCII", "{ ZQXV\xC3\xA9""9876 = 1 }", "a malformed key"},
      {"inline table with a plus sign in a key", "{ ZQXV+9876 = 1 }", "a malformed key"},
  };
  return f;
}

// Every 4-character part of the value's runs of letters, digits and the
// signs numbers and dates are written with (the underscores taken out, as
// the TOML reader quotes a number) that holds a digit or a capital: none may
// appear in a message. Parts of lower-case letters alone are English
// ("true") and may.
std::vector<std::string> parts_of(const std::string& value) {
  std::vector<std::string> runs(1);
  for (char c : value) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (alnum || c == '.' || c == ':' || c == '-' || c == '+') runs.back() += c;
    else if (c != '_') runs.emplace_back();
  }
  std::vector<std::string> out;
  for (const std::string& run : runs) {
    for (std::size_t i = 0; i + 4 <= run.size(); ++i) {
      const std::string part = run.substr(i, 4);
      if (part.find_first_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string::npos) out.push_back(part);
    }
  }
  return out;
}

void expect_no_part(const std::string& message, const std::string& value) {
  for (const std::string& part : parts_of(value)) {
    EXPECT_EQ(message.find(part), std::string::npos) << "\"" << part << "\" in:\n" << message;
  }
}

// The message's last line: where the readers say the fault.
std::string last_line(const std::string& m) { return m.substr(m.rfind('\n') + 1); }

TEST(HiddenValues, NoReaderShowsAPartOfAValueInAnyForm) {
  TempDir dir;
  for (const Form& f : forms()) {
    SCOPED_TRACE(f.name + ": " + f.value);
    // The test's own check finds what it must: every value has parts to look for.
    ASSERT_TRUE(f.value.empty() || f.value == "-inf" || f.value == "nan" || f.value == "true" ||
                f.value == "false" || f.value == "fals" || !parts_of(f.value).empty());

    // agent.toml, the value on the token's line.
    {
      auto cfg = qn::agent::FileConfig::from_toml("server_url = \"https://q.example\"\nenrollment_token = " +
                                                  f.value + "\nconcurrency = 2\n");
      ASSERT_FALSE(cfg);
      const std::string& m = cfg.error().message;
      expect_no_part(m, f.value);
      const std::string line = std::to_string(f.line);
      EXPECT_EQ(m.rfind("TOML parse error at line " + line + ", column ", 0), 0u) << m;
      EXPECT_NE(m.find("\n" + line + " | (not shown: the line may hold a token)\n"), std::string::npos) << m;
      EXPECT_NE(last_line(m).find(f.kind), std::string::npos) << m;
      EXPECT_EQ(m.find("Error while parsing"), std::string::npos) << m;
    }

    // The secrets file of `journey run`: every line may hold a secret.
    {
      auto secrets = qn::agent::local::read_secrets_text("user = \"ann\"\npassword = " + f.value + "\nsite = \"shop\"\n");
      ASSERT_FALSE(secrets);
      const std::string& m = secrets.error().message;
      expect_no_part(m, f.value);
      EXPECT_EQ(m.rfind("TOML parse error at line " + std::to_string(f.line) + ", column ", 0), 0u) << m;
      EXPECT_NE(m.find(f.kind), std::string::npos) << m;
      EXPECT_EQ(m.find("Error while parsing"), std::string::npos) << m;
    }

    // The enrollment token file is read whole, not parsed: one that is not
    // UTF-8 is refused without a part of it.
    {
      const fs::path file = dir.write("token", "key = " + f.value + "\xFF\n");
      fs::permissions(file, fs::perms(0600));
      qn::agent::FileConfig config;
      config.server_url = "https://q.example";
      config.enrollment_token_file = file;
      config.state_dir = dir.path() / "state";
      auto resolved = qn::agent::resolve_config(config, {});
      ASSERT_FALSE(resolved);
      const std::string& m = resolved.error().message;
      expect_no_part(m, f.value);
      EXPECT_EQ(m, file.string() + ": " + std::string(qn::agent::kNotUtf8));
    }
  }
}

// The same values on a line that is shown keep the reader's own words: only
// a line that may hold a token says the fault in the agent's.
TEST(HiddenValues, AShownLineKeepsTheReadersWords) {
  auto cfg = qn::agent::FileConfig::from_toml("concurrency = 98765432109876543210\n");
  ASSERT_FALSE(cfg);
  EXPECT_EQ(last_line(cfg.error().message),
            "Error while parsing decimal integer: '98765432109876543210' is not representable in 64 bits")
      << cfg.error().message;
  auto typed = qn::agent::FileConfig::from_toml("desktop_user = 9876\n");
  ASSERT_FALSE(typed);
  EXPECT_EQ(last_line(typed.error().message), "invalid type: integer `9876`, expected a string");
}

}  // namespace
