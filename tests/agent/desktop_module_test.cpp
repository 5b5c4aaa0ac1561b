// Loading the desktop's module: the opener a desktop worker gets refuses a
// missing module, one of another build and one without an opener, each with
// a text that names the file, and otherwise opens through the module.
#include "agent/desktop_module.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/root_program_dir.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUnavailable = "desktop automation is not available on this system (its module ";

// Where the fixture modules are loaded from: the build folder, or, for root
// (which loads only a module that nobody else may change), copies in a
// folder of root's alone.
class Modules {
 public:
  Modules() {
    if (::geteuid() != 0) return;
    dir_.emplace("qn-modules");
    if (!dir_->why_not().empty()) return;
    for (const char* file : {QN_FIXTURE_MODULE, QN_FIXTURE_OTHER_BUILD, QN_FIXTURE_NO_OPENER, QN_FIXTURE_MARKING}) {
      fs::copy_file(file, dir_->path() / fs::path(file).filename());
      ::chmod((dir_->path() / fs::path(file).filename()).c_str(), 0644);
    }
  }
  // Why root cannot load from here ("" when it can).
  std::string why_not() const { return dir_ ? dir_->why_not() : std::string(); }
  std::string operator()(const char* file) const {
    return dir_ ? (dir_->path() / fs::path(file).filename()).string() : std::string(file);
  }
  const fs::path& folder() const { return dir_->path(); }

 private:
  std::optional<qn::testing::RootProgramDir> dir_;
};

TEST(DesktopModule, OpensThroughTheModuleOrSaysWhyNot) {
  const Modules modules;
  if (!modules.why_not().empty()) GTEST_SKIP() << "root loads only a module of root's: " << modules.why_not();
  struct Case {
    std::string file;
    std::string build;
    std::string expected;  // after "... (its module <file> "
  };
  const std::string missing = modules(QN_FIXTURE_DIR "/no-such-module.so");
  const Case cases[] = {
      {modules(QN_FIXTURE_MODULE), "tests-build", ""},
      {modules(QN_FIXTURE_MODULE), "the-agents-build",
       "is from another build (tests-build instead of the-agents-build))"},
      {modules(QN_FIXTURE_OTHER_BUILD), "tests-build", "is from another build (another-build instead of tests-build))"},
      {modules(QN_FIXTURE_NO_OPENER), "tests-build", "has no opener)"},
      {missing, "tests-build", "cannot be loaded: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " for " + c.build);
    auto open = qn::agent::desktop_module_opener(c.file, c.build);
    // A second call gives the same answer from the module loaded once.
    for (int call = 0; call < 2; ++call) {
      auto opened = open();
      ASSERT_FALSE(opened.has_value());
      if (c.expected.empty()) {
        EXPECT_EQ(opened.error(), "the fixture module answered");
        continue;
      }
      const std::string head = std::string(kUnavailable) + c.file + " ";
      EXPECT_EQ(opened.error().rfind(head + c.expected, 0), 0u) << opened.error();
    }
  }
}

// Root runs a module's code as root, from its constructors on: it loads
// only a module that nobody else may change, the folders on its way
// included, and refuses any other naming the file and what is wrong (its
// owner, a folder others may write) before anything of it runs. A module of
// root's in a folder of root's alone still loads.
TEST(DesktopModule, RootLoadsOnlyAModuleNobodyElseMayChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root's loading of a module is checked";
  const qn::testing::TempDir marks("qn-module-mark");
  const fs::path mark = marks.path() / "loaded";
  const qn::testing::ScopedEnv marking("QN_FIXTURE_MARK", mark.c_str());
  const Modules modules;

  // A folder another user may write, in the temporary folder (itself one
  // that others may add to) or in one of root's alone.
  const qn::testing::TempDir temp("qn-module");
  const fs::path open_folder = (modules.why_not().empty() ? modules.folder() : temp.path()) / "open";
  fs::create_directories(open_folder);
  ASSERT_EQ(::chmod(open_folder.c_str(), 0777), 0);
  const fs::path in_open_folder = open_folder / "quarnel-desktop-x11.so";
  fs::copy_file(QN_FIXTURE_MARKING, in_open_folder);
  ASSERT_EQ(::chmod(in_open_folder.c_str(), 0644), 0);
  struct Case {
    std::string name;
    fs::path file;
    std::string refusal;  // after "(desktop module <file> is refused: "
  };
  std::vector<Case> cases = {{"in a folder others may write", in_open_folder, "the folder "}};
  if (modules.why_not().empty()) {
    cases.back().refusal = "the folder " + open_folder.string() + " on its way is writable by others (mode 0777)";
    // Another user's, in a folder of root's alone.
    const fs::path hers = modules.folder() / "hers" / "quarnel-desktop-x11.so";
    fs::create_directories(hers.parent_path());
    fs::copy_file(QN_FIXTURE_MARKING, hers);
    EXPECT_EQ(::chown(hers.c_str(), 4242, 4242), 0);
    cases.push_back({"owned by another user", hers, "it is owned by uid 4242"});
    // Root's, but others may write it.
    const fs::path writable = modules.folder() / "writable" / "quarnel-desktop-x11.so";
    fs::create_directories(writable.parent_path());
    fs::copy_file(QN_FIXTURE_MARKING, writable);
    EXPECT_EQ(::chmod(writable.c_str(), 0666), 0);
    cases.push_back({"writable by others", writable, "it is writable by others (mode 0666)"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto open = qn::agent::desktop_module_opener(c.file, "tests-build");
    for (int call = 0; call < 2; ++call) {
      auto opened = open();
      ASSERT_FALSE(opened.has_value());
      const std::string head = "desktop automation is not available on this system (desktop module " +
                               c.file.string() + " is refused: " + c.refusal;
      EXPECT_EQ(opened.error().rfind(head, 0), 0u) << opened.error();
    }
    EXPECT_FALSE(fs::exists(mark)) << "the refused module ran as root";
  }

  if (!modules.why_not().empty()) {
    GTEST_SKIP() << "a module cannot be placed where root may load it: " << modules.why_not();
  }
  auto open = qn::agent::desktop_module_opener(modules(QN_FIXTURE_MARKING), "tests-build");
  auto opened = open();
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), "the fixture module answered");
  EXPECT_TRUE(fs::exists(mark));
}

TEST(DesktopModule, ItsPlaceIsBesideTheRunningProgram) {
  const auto file = qn::agent::desktop_module_beside_agent();
  EXPECT_EQ(file.filename(), "quarnel-desktop-x11.so");
  EXPECT_EQ(file.parent_path(), std::filesystem::read_symlink("/proc/self/exe").parent_path());
}

}  // namespace
