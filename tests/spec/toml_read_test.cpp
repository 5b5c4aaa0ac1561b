// The TOML 1.1 reader: of a fault of the TOML library and a form 1.1 does
// not have, the first in the text is the one reported; and the library is
// included with the reader's settings everywhere.
#include "spec/toml_read.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace qn::spec {
namespace {

namespace fs = std::filesystem;

TEST(TomlRead, TheFirstFaultInTheTextIsReported) {
  struct Case {
    std::string name;
    std::string text;
    std::size_t line;
    std::size_t column;
    std::string description;  // its beginning
  };
  const std::string hex = "Error while parsing hexadecimal floating-point: TOML 1.1 has no";
  const std::string key = "Error while parsing key: a bare key holds only";
  const std::vector<Case> cases = {
      {"a key beyond 1.1 before a syntax error", "a = 1\n\xC3\xA9 = 2\nb = = 3\n", 2, 1, key},
      {"a syntax error before a key beyond 1.1", "a = = 1\n\xC3\xA9 = 2\n", 1, 5, "Error while parsing value"},
      {"a syntax error before a hexadecimal float", "a = \"\\q\"\nb = 0x1p4\n", 1, 7,
       "Error while parsing string: unknown escape sequence '\\q'"},
      {"a hexadecimal float before a key beyond 1.1", "x = 0x1p4\nk+ = 1\n", 1, 5, hex},
      {"a key beyond 1.1 before a hexadecimal float", "[a.b+c]\nx = 0x1p4\n", 1, 5, key},
      {"a hexadecimal float the library finds malformed", "x = 0xp4\n", 1, 5, hex},
      {"a key written twice after a key beyond 1.1", "\xC3\xA9 = 1\na = 1\na = 2\n", 1, 1, key},
      // The caller skips the byte order mark the file begins with.
      {"a second byte order mark", "\xEF\xBB\xBF" "a = 1\n", 1, 1,
       "Error while parsing root table: a second byte order mark"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = toml_read::read(c.text);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().line, c.line);
    EXPECT_EQ(read.error().column, c.column);
    EXPECT_EQ(read.error().description.rfind(c.description, 0), 0u) << read.error().description;
  }
  auto ok = toml_read::read("a = \"\\x41\\e\"\nt = { b = 1,\n}\n");
  ASSERT_TRUE(ok) << ok.error().description;
  EXPECT_EQ((*ok)["a"].value<std::string>(), "A\x1B");
}

std::string utf8_of(char32_t c) {
  std::string out;
  if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  }
  out += static_cast<char>(0x80 | (c & 0x3F));
  return out;
}

// Every character beyond ASCII of the basic plane where the reader asks
// whether it is white space: after a bare key, and after the line-ending
// backslash of a multi-line string, which skips white space (the reader's
// list of it) and keeps the first other character. No character makes the
// reader's answer undefined.
TEST(TomlRead, EveryCharacterBeyondAsciiIsAskedAboutAlike) {
  const std::u32string spaces = U"\u00A0\u1680\u180E\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009"
                                U"\u200A\u200B\u202F\u205F\u2060\u3000\uFEFF";
  std::size_t wrong = 0;
  for (char32_t c = 0xA0; c <= 0xFFFF && wrong < 10; ++c) {
    if ((c >= 0xD800 && c <= 0xDFFF) || c == 0x2028 || c == 0x2029) continue;
    const std::string ch = utf8_of(c);
    const bool space = spaces.find(c) != std::u32string::npos;
    // After a line-ending backslash the reader skips white space up to the
    // first other character, which the string keeps.
    auto kept = toml_read::read("s = \"\"\"\\\n  " + ch + "x\"\"\"\n");
    const bool kept_right = kept && (*kept)["s"].value<std::string>() == (space ? "x" : ch + "x");
    // After a bare key: refused where it stands (as white space the reader
    // names, as a character of a bare key TOML 1.1 does not have, or where
    // the = belongs).
    auto after_key = toml_read::read("a" + ch + " = 1\n");
    const bool after_key_right = !after_key && after_key.error().line == 1 && after_key.error().column == 2;
    if (!kept_right || !after_key_right) {
      ++wrong;
      ADD_FAILURE() << "U+" << std::hex << static_cast<std::uint32_t>(c) << ": "
                    << (kept ? (*kept)["s"].value_or(std::string("?")) : kept.error().description) << " / "
                    << (after_key ? std::string("read") : after_key.error().description);
    }
  }
}

// Every translation unit that includes toml++ must see the settings the
// library is compiled with: the reader's header gives them, and nothing else
// includes the library.
TEST(TomlRead, OnlyTheReadersHeaderIncludesTheLibrary) {
  static const std::regex include(R"re(^\s*#\s*include\s*[<"]toml\+\+/)re");
  const fs::path root = QN_SOURCE_DIR;
  std::set<std::string> including;
  std::size_t sources = 0;
  for (const char* folder : {"src", "tests", "fuzz"}) {
    for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
      const auto ext = entry.path().extension();
      if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp" && ext != ".h")) continue;
      ++sources;
      std::ifstream in(entry.path(), std::ios::binary);
      for (std::string line; std::getline(in, line);) {
        if (line.find("toml++") != std::string::npos && std::regex_search(line, include))
          including.insert(fs::relative(entry.path(), root).generic_string());
      }
    }
  }
  EXPECT_GT(sources, 100u);
  EXPECT_EQ(including, std::set<std::string>{"src/spec/toml_read.hpp"});
}

}  // namespace
}  // namespace qn::spec
