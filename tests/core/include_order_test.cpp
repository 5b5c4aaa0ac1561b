// The include direction between modules: a file under src/<module>/ may
// include headers of its own module and of modules added before it in
// src/CMakeLists.txt, never of one added after it. The link lists keep the
// libraries in that order; this test keeps the headers in it too.
//
// The units of the tree (a header and the source of the same name count as
// one) include one another one way only: no unit reaches itself again through
// a chain of includes, neither across modules nor inside one.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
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

// The module folders under src/.
std::vector<std::string> tree_modules(const fs::path& src) {
  std::vector<std::string> modules;
  for (const auto& dir : fs::directory_iterator(src))
    if (dir.is_directory()) modules.push_back(dir.path().filename().string());
  return modules;
}

// Every C++ source and header under the module folders of src/, with paths
// relative to src/ ("server/records.cpp").
std::vector<SourceFile> source_tree(const fs::path& src) {
  std::vector<SourceFile> files;
  for (const auto& module : tree_modules(src)) {
    for (const auto& entry : fs::recursive_directory_iterator(src / module)) {
      const auto ext = entry.path().extension();
      if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp" && ext != ".h")) continue;
      files.push_back({module, fs::relative(entry.path(), src).generic_string(), read_text(entry.path())});
    }
  }
  return files;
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

  const auto files = source_tree(src);
  for (const auto& module : tree_modules(src)) {
    // Every module folder takes part in the order; a folder left out of it
    // would escape the check.
    EXPECT_NE(std::find(order.begin(), order.end(), module), order.end())
        << "src/" << module << " is not added by src/CMakeLists.txt";
  }
  ASSERT_GT(files.size(), order.size());
  const auto found = violations(order, files);
  std::string listed;
  for (const auto& v : found) listed += "\n  " + v;
  EXPECT_TRUE(found.empty()) << "includes of a module added later:" << listed;
}

// The records of a run and the journey API lie below the page driver and the
// surfaces that use them, and the script engine (SpiderMonkey) above both,
// so that neither can reach the engine, by an include or by a link.
TEST(IncludeOrder, RunRecordsLieBelowThePageDriverAndTheEngineAboveIt) {
  const fs::path src = fs::path(QN_SOURCE_DIR) / "src";
  const auto order = module_order(read_text(src / "CMakeLists.txt"));
  const auto rank = [&order](const std::string& module) {
    const auto it = std::find(order.begin(), order.end(), module);
    EXPECT_NE(it, order.end()) << module << " is not added by src/CMakeLists.txt";
    return it - order.begin();
  };
  for (const std::string low : {"run", "api"}) {
    for (const std::string high : {"page", "surface", "script"}) EXPECT_LT(rank(low), rank(high)) << low << ", " << high;
  }
  for (const std::string user : {"page", "surface"}) EXPECT_LT(rank(user), rank("script")) << user;
}

// ---------------------------------------------------------------------------
// Cycles among units.

// The unit of a path relative to src/: the path without its extension, so
// "server/records.hpp" and "server/records.cpp" are both "server/records".
std::string unit_of(std::string_view path) {
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return std::string(path);
  return std::string(path.substr(0, dot));
}

// The paths of every quoted include directive ("server/records.hpp"), read
// by hand rather than by a regular expression to keep the tree scan fast.
// Only a directive at the start of a line counts, as above.
std::vector<std::string> included_paths(std::string_view source) {
  std::vector<std::string> paths;
  std::size_t pos = 0;
  while (pos < source.size()) {
    auto end = source.find('\n', pos);
    if (end == std::string_view::npos) end = source.size();
    std::string_view line = source.substr(pos, end - pos);
    pos = end + 1;
    auto skip_blanks = [&line] {
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    };
    skip_blanks();
    if (line.empty() || line.front() != '#') continue;
    line.remove_prefix(1);
    skip_blanks();
    if (!line.starts_with("include")) continue;
    line.remove_prefix(7);
    skip_blanks();
    if (line.empty() || line.front() != '"') continue;
    line.remove_prefix(1);
    const auto close = line.find('"');
    if (close == std::string_view::npos || close == 0) continue;
    paths.emplace_back(line.substr(0, close));
  }
  return paths;
}

using UnitGraph = std::map<std::string, std::set<std::string>>;

// Unit -> the other units it includes. An include of a file outside the
// given files (a system or library header) is no edge, nor is one inside a
// unit (a source including its own header).
UnitGraph unit_graph(const std::vector<SourceFile>& files) {
  UnitGraph graph;
  for (const auto& f : files) graph[unit_of(f.path)];
  for (const auto& f : files) {
    const auto from = unit_of(f.path);
    for (const auto& path : included_paths(f.text)) {
      const auto to = unit_of(path);
      if (to != from && graph.contains(to)) graph[from].insert(to);
    }
  }
  return graph;
}

// One line per cycle, "a -> b -> a": for every group of units that reach
// each other, the shortest chain from its first unit (by name) back to it.
std::vector<std::string> unit_cycles(const UnitGraph& graph) {
  // Strongly connected components (Tarjan), visited in name order.
  std::map<std::string, int> index, low;
  std::vector<std::string> stack;
  std::set<std::string> on_stack;
  std::vector<std::set<std::string>> groups;
  int next = 0;
  std::function<void(const std::string&)> visit = [&](const std::string& v) {
    index[v] = low[v] = next++;
    stack.push_back(v);
    on_stack.insert(v);
    for (const auto& w : graph.at(v)) {
      if (!index.contains(w)) {
        visit(w);
        low[v] = std::min(low[v], low[w]);
      } else if (on_stack.contains(w)) {
        low[v] = std::min(low[v], index[w]);
      }
    }
    if (low[v] != index[v]) return;
    std::set<std::string> group;
    for (;;) {
      const auto w = stack.back();
      stack.pop_back();
      on_stack.erase(w);
      group.insert(w);
      if (w == v) break;
    }
    if (group.size() > 1) groups.push_back(std::move(group));
  };
  for (const auto& [unit, _] : graph)
    if (!index.contains(unit)) visit(unit);

  std::vector<std::string> cycles;
  for (const auto& group : groups) {
    // Breadth-first inside the group from its first unit back to it.
    const std::string& start = *group.begin();
    std::map<std::string, std::string> parent;
    std::vector<std::string> queue{start};
    std::string last;
    for (std::size_t i = 0; i < queue.size() && last.empty(); ++i) {
      for (const auto& w : graph.at(queue[i])) {
        if (!group.contains(w)) continue;
        if (w == start) {
          last = queue[i];
          break;
        }
        if (parent.emplace(w, queue[i]).second) queue.push_back(w);
      }
    }
    std::vector<std::string> chain{start};
    for (std::string u = last; u != start; u = parent.at(u)) chain.push_back(u);
    chain.push_back(start);
    std::reverse(chain.begin() + 1, chain.end() - 1);
    std::string line = chain.front();
    for (std::size_t i = 1; i < chain.size(); ++i) line += " -> " + chain[i];
    cycles.push_back(std::move(line));
  }
  std::sort(cycles.begin(), cycles.end());
  return cycles;
}

std::vector<std::string> unit_cycles(const std::vector<SourceFile>& files) { return unit_cycles(unit_graph(files)); }

TEST(IncludeOrder, ScannerFindsCyclesAmongUnits) {
  const std::vector<ScanCase> cases = {
      {"header_and_source_count_as_one_unit",
       {{"server", "server/kit.hpp", "#pragma once\n#include \"server/records.hpp\"\n"},
        {"server", "server/records.hpp", "#pragma once\n"},
        {"server", "server/records.cpp", "#include \"server/records.hpp\"\n#include \"server/kit.hpp\"\n"}},
       {"server/kit -> server/records -> server/kit"}},
      {"cycle_through_a_chain_across_modules",
       {{"core", "core/a.hpp", "#include \"page/b.hpp\"\n"},
        {"page", "page/b.cpp", "  #  include \"runner/c.hpp\"\n"},
        {"page", "page/b.hpp", "#pragma once\n"},
        {"runner", "runner/c.h", "#include \"core/a.hpp\"\n"}},
       {"core/a -> page/b -> runner/c -> core/a"}},
      {"shortest_chain_is_shown_and_separate_cycles_each_listed",
       {{"x", "x/a.hpp", "#include \"x/b.hpp\"\n#include \"x/c.hpp\"\n"},
        {"x", "x/b.hpp", "#include \"x/c.hpp\"\n"},
        {"x", "x/c.hpp", "#include \"x/a.hpp\"\n"},
        {"y", "y/p.hpp", "#include \"y/q.hpp\"\n"},
        {"y", "y/q.hpp", "#include \"y/p.hpp\"\n"}},
       {"x/a -> x/c -> x/a", "y/p -> y/q -> y/p"}},
      {"chain_and_diamond_without_cycle_pass",
       {{"x", "x/top.cpp", "#include \"x/top.hpp\"\n#include \"x/left.hpp\"\n#include \"x/right.hpp\"\n"},
        {"x", "x/top.hpp", "#pragma once\n#include \"x/left.hpp\"\n"},
        {"x", "x/left.hpp", "#include \"x/base.hpp\"\n"},
        {"x", "x/right.cpp", "#include \"x/right.hpp\"\n#include \"x/base.hpp\"\n"},
        {"x", "x/right.hpp", "#include \"x/base.hpp\"\n"},
        {"x", "x/base.hpp", "#pragma once\n"}},
       {}},
      {"self_include_is_no_cycle",
       {{"x", "x/a.cpp", "#include \"x/a.hpp\"\n"}, {"x", "x/a.hpp", "#pragma once\n#include \"x/a.hpp\"\n"}},
       {}},
      {"comments_angle_brackets_and_outside_files_ignored",
       {{"x", "x/a.hpp", "// #include \"x/b.hpp\"\n#include <x/b.hpp>\n#include \"boost/x/b.hpp\"\n"},
        {"x", "x/b.hpp", "#include \"x/a.hpp\"\nint y; // \"x/b.hpp\"\n"}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unit_cycles(c.files), c.expected);
  }
}

TEST(IncludeOrder, SourceTreeHasNoCyclesAmongUnits) {
  const fs::path src = fs::path(QN_SOURCE_DIR) / "src";
  const auto files = source_tree(src);
  const auto graph = unit_graph(files);
  // The scan sees the tree's includes: the records include the kit that
  // reads them, and more units than modules take part.
  ASSERT_TRUE(graph.contains("server/records"));
  EXPECT_TRUE(graph.at("server/records").contains("server/read_kit"));
  ASSERT_GT(graph.size(), tree_modules(src).size());
  const auto found = unit_cycles(graph);
  std::string listed;
  for (const auto& c : found) listed += "\n  " + c;
  EXPECT_TRUE(found.empty()) << "units that include each other:" << listed;
}

}  // namespace
