// scripts/clang-check, the clang pass of CI over a compile database: it
// fails on what clang 14 refuses and g++ accepts, names the file with clang's
// message, and accepts the commands g++'s build writes (options only g++
// knows included).
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace qn::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Both compilers accept it.
constexpr const char* kPlain = R"(#include <map>
#include <string>
int count(const std::map<std::string, int>& m) {
  int n = 0;
  for (const auto& [name, value] : m) n += value + static_cast<int>(name.size());
  return n;
}
)";
// g++ 12 accepts it; clang 14 refuses a lambda's capture of a structured binding.
constexpr const char* kBindingCaptured = R"(#include <utility>
int sum(std::pair<int, int> p) {
  auto [a, b] = p;
  return [&] { return a + b; }();
}
)";

// Two files that include <iomanip>, so that the files built with the same
// options share a precompiled header holding it.
constexpr const char* kIomanip = R"(#include <iomanip>
#include <sstream>
#include <string>
std::string shown(const std::string& s) {
  std::ostringstream out;
  out << std::quoted(s);
  return out.str();
}
)";
// Fine on its own; with <iomanip> included first, argument-dependent lookup
// finds std::quoted, a better match than its own, and the + no longer
// compiles. A file is judged by its own includes, so this one passes.
constexpr const char* kOwnQuoted = R"(#include <string>
#include <string_view>
namespace own {
std::string quoted(std::string_view v) { return "'" + std::string(v) + "'"; }
std::string label(const std::string& s) { return "string " + quoted(s); }
}  // namespace own
)";

struct File {
  std::string name;
  const char* text;
  bool as_arguments;  // the entry lists "arguments" rather than one "command"
};

ChildOutcome check(const TempDir& dir, const std::vector<File>& files) {
  nlohmann::json db = nlohmann::json::array();
  for (const File& f : files) {
    const std::string path = dir.write("src/" + f.name, f.text).string();
    // As g++'s build writes them; -Werror added so that a g++-only option
    // handed on to clang fails the pass.
    std::vector<std::string> args{"/usr/bin/c++", "-I" + (dir.path() / "src").string(),
                                  "-g", "-Wall", "-Wextra", "-Wno-mismatched-new-delete", "-Werror",
                                  "-std=c++20", "-o", "obj/" + f.name + ".o", "-c", path};
    nlohmann::json entry{{"directory", dir.path().string()}, {"file", path}};
    if (f.as_arguments) {
      entry["arguments"] = args;
    } else {
      std::string command;
      for (const auto& a : args) command += (command.empty() ? "" : " ") + a;
      entry["command"] = command;
    }
    db.push_back(entry);
  }
  dir.write("build/compile_commands.json", db.dump(2));
  ChildOptions options;
  options.argv = {QN_SOURCE_DIR "/scripts/clang-check", (dir.path() / "build").string(), "-j", "2"};
  options.merge_error = true;
  // A limit only for a pass that hangs: one takes some 5 s alone and many
  // times that on a busy machine.
  return run_child(options, RunLimits{std::chrono::seconds(600), {}, false});
}

struct Case {
  const char* what;
  std::vector<File> files;
  int code;
  std::vector<std::string> said;
  std::vector<std::string> not_said;
};

void expect_verdicts(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    TempDir dir("qn-clang-check");
    ChildOutcome r = check(dir, c.files);
    EXPECT_EQ(r.code, c.code) << c.what << "\n" << r.out;
    for (const auto& s : c.said) EXPECT_THAT(r.out, HasSubstr(s)) << c.what;
    for (const auto& s : c.not_said) EXPECT_THAT(r.out, Not(HasSubstr(s))) << c.what;
  }
}

TEST(ClangCheck, PassesOrFailsOnWhatClangSays) {
  expect_verdicts({
      {"accepted, both forms of entry",
       {{"plain.cpp", kPlain, false}, {"other.cpp", kPlain, true}},
       0,
       {"accepts all 2 files"},
       {"error", "warning"}},
      {"a structured binding captured by a lambda",
       {{"plain.cpp", kPlain, false}, {"captured.cpp", kBindingCaptured, false}},
       1,
       {"refuses 1 of 2 files", "captured.cpp:4:", "error:"},
       {"plain.cpp"}},
      {"refused in the arguments form too",
       {{"captured.cpp", kBindingCaptured, true}},
       1,
       {"refuses 1 of 1 files", "captured.cpp:4:"},
       {}},
  });
}

// Three or more files built with the same options share a precompiled header;
// the verdict stays the one of each file's own command.
TEST(ClangCheck, FilesWithTheSameOptionsShareAPrecompiledHeaderWithoutChangingTheVerdict) {
  expect_verdicts({
      {"refused while the others share a precompiled header",
       {{"plain.cpp", kPlain, false}, {"other.cpp", kPlain, false}, {"captured.cpp", kBindingCaptured, false}},
       1,
       {"refuses 1 of 3 files", "captured.cpp:4:"},
       {"plain.cpp", "other.cpp"}},
      {"a file that the shared header would break is checked with its own includes",
       {{"one.cpp", kIomanip, false}, {"two.cpp", kIomanip, true}, {"own.cpp", kOwnQuoted, false}},
       0,
       {"accepts all 3 files", "3 with a shared precompiled header, 1 of them checked again without it"},
       {"error"}},
  });
}

TEST(ClangCheck, WithoutADatabaseSaysHowToGetOne) {
  TempDir dir("qn-clang-check");
  ChildOptions options;
  options.argv = {QN_SOURCE_DIR "/scripts/clang-check", (dir.path() / "build").string()};
  options.merge_error = true;
  ChildOutcome r = run_child(options, RunLimits{std::chrono::seconds(60), {}, false});
  EXPECT_EQ(r.code, 2) << r.out;
  EXPECT_THAT(r.out, HasSubstr("configure the build first"));
}

}  // namespace
}  // namespace qn::testing
