// The TOML 1.1 reader: of a fault of the TOML library and a form 1.1 does
// not have, the first in the text is the one reported; and the library is
// included with the reader's settings everywhere.
#include "spec/toml_read.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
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
      {"a byte order mark is not a column", "\xEF\xBB\xBF" "a+b = 1\n", 1, 2, key},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = toml_read::read(c.text);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().line, c.line);
    EXPECT_EQ(read.error().column, c.column);
    EXPECT_EQ(read.error().description.rfind(c.description, 0), 0u) << read.error().description;
  }
  auto ok = toml_read::read("\xEF\xBB\xBF" "a = \"\\x41\\e\"\nt = { b = 1,\n}\n");
  ASSERT_TRUE(ok) << ok.error().description;
  EXPECT_EQ((*ok)["a"].value<std::string>(), "A\x1B");
}

// Every translation unit that includes toml++ must see the settings the
// library is compiled with: the reader's header gives them, and nothing else
// includes the library.
TEST(TomlRead, OnlyTheReadersHeaderIncludesTheLibrary) {
  static const std::regex include(R"re(^\s*#\s*include\s*[<"]toml\+\+/)re");
  const fs::path root = QN_SOURCE_DIR;
  std::vector<std::string> including;
  std::size_t sources = 0;
  for (const char* folder : {"src", "tests", "fuzz"}) {
    for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
      const auto ext = entry.path().extension();
      if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp" && ext != ".h")) continue;
      ++sources;
      std::ifstream in(entry.path(), std::ios::binary);
      for (std::string line; std::getline(in, line);) {
        if (line.find("toml++") != std::string::npos && std::regex_search(line, include))
          including.push_back(fs::relative(entry.path(), root).generic_string());
      }
    }
  }
  EXPECT_GT(sources, 100u);
  EXPECT_EQ(including, std::vector<std::string>{"src/spec/toml_read.hpp"});
}

}  // namespace
}  // namespace qn::spec
