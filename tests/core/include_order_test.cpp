// The include direction between modules: a file under src/<module>/ may
// include headers of its own module and of modules added before it in
// src/CMakeLists.txt, never of one added after it. The link lists keep the
// libraries in that order; this test keeps the headers in it too.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The modules in the order src/CMakeLists.txt adds them; commented-out lines
// do not count.
std::vector<std::string> module_order(const std::string& cmake_text) {
  static const std::regex add(R"(^\s*add_subdirectory\(\s*([A-Za-z0-9_]+)\s*\))");
  std::vector<std::string> order;
  std::istringstream in(cmake_text);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, add)) order.push_back(m[1]);
  }
  return order;
}

// The first folder of every quoted include ("page/guard.hpp" -> "page").
// Only a directive at the start of a line counts, so a commented-out include
// does not.
std::vector<std::string> included_modules(const std::string& source) {
  static const std::regex inc(R"re(^\s*#\s*include\s*"([A-Za-z0-9_]+)/)re");
  std::vector<std::string> modules;
  std::istringstream in(source);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, inc)) modules.push_back(m[1]);
  }
  return modules;
}

struct SourceFile {
  std::string module;  // the folder under src/
  std::string path;    // for the message
  std::string text;
};

// "path: module includes later" for each include that points up the order.
// Folders that are not modules (a system header with a slash) are ignored.
std::vector<std::string> violations(const std::vector<std::string>& order,
                                    const std::vector<SourceFile>& files) {
  std::map<std::string, std::size_t> rank;
  for (std::size_t i = 0; i < order.size(); ++i) rank.emplace(order[i], i);
  std::vector<std::string> found;
  for (const auto& f : files) {
    const auto own = rank.find(f.module);
    if (own == rank.end()) continue;
    for (const auto& target : included_modules(f.text)) {
      const auto other = rank.find(target);
      if (other != rank.end() && other->second > own->second)
        found.push_back(f.path + ": " + f.module + " includes " + target);
    }
  }
  return found;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

const std::string kOrder =
    "# modules\n"
    "#   add_subdirectory(runner)  (a comment, not an entry)\n"
    "add_subdirectory(core)\n"
    "  add_subdirectory( page )\n"
    "add_subdirectory(runner)\n";

TEST(IncludeOrder, ParsesTheOrderFromTheBuildFile) {
  EXPECT_EQ(module_order(kOrder), (std::vector<std::string>{"core", "page", "runner"}));
  EXPECT_TRUE(module_order("project(x)\n").empty());
}

struct ScanCase {
  const char* name;
  std::vector<SourceFile> files;
  std::vector<std::string> expected;
};

TEST(IncludeOrder, ScannerFindsIncludesUpTheOrder) {
  const auto order = module_order(kOrder);
  const std::vector<ScanCase> cases = {
      {"own_and_lower_modules_pass",
       {{"page", "page/a.cpp", "#include \"page/page.hpp\"\n#include \"core/error.hpp\"\n"},
        {"runner", "runner/b.cpp", "#include \"page/page.hpp\"\n#include \"core/async/task.hpp\"\n"}},
       {}},
      {"lower_module_including_higher_fails",
       {{"core", "core/x.hpp", "#pragma once\n#include \"runner/runner.hpp\"\n"}},
       {"core/x.hpp: core includes runner"}},
      {"every_offending_line_is_listed",
       {{"page", "page/y.cpp", "#include \"runner/a.hpp\"\n#include \"core/b.hpp\"\n  #  include \"runner/c.hpp\"\n"}},
       {"page/y.cpp: page includes runner", "page/y.cpp: page includes runner"}},
      {"comments_and_angle_brackets_ignored",
       {{"core", "core/z.cpp",
         "// #include \"runner/a.hpp\"\n#include <page/system.h>\nint x; // see \"page/b.hpp\"\n"}},
       {}},
      {"unknown_folders_ignored",
       {{"core", "core/w.cpp", "#include \"boost/asio.hpp\"\n"},
        {"tools", "tools/v.cpp", "#include \"runner/a.hpp\"\n"}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(violations(order, c.files), c.expected);
  }
}

TEST(IncludeOrder, SourceTreeIncludesOnlyDownTheOrder) {
  const fs::path src = fs::path(QN_SOURCE_DIR) / "src";
  const auto order = module_order(read_text(src / "CMakeLists.txt"));
  ASSERT_FALSE(order.empty()) << "no add_subdirectory in src/CMakeLists.txt";
  EXPECT_EQ(order.front(), "core");

  std::vector<SourceFile> files;
  for (const auto& dir : fs::directory_iterator(src)) {
    if (!dir.is_directory()) continue;
    const std::string module = dir.path().filename().string();
    // Every module folder takes part in the order; a folder left out of it
    // would escape the check.
    EXPECT_NE(std::find(order.begin(), order.end(), module), order.end())
        << "src/" << module << " is not added by src/CMakeLists.txt";
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
      const auto ext = entry.path().extension();
      if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp" && ext != ".h")) continue;
      files.push_back({module, fs::relative(entry.path(), src).string(), read_text(entry.path())});
    }
  }
  ASSERT_GT(files.size(), order.size());
  const auto found = violations(order, files);
  std::string listed;
  for (const auto& v : found) listed += "\n  " + v;
  EXPECT_TRUE(found.empty()) << "includes of a module added later:" << listed;
}

}  // namespace
