// Loading the desktop's module: the opener a desktop worker gets refuses a
// missing module, one of another build and one without an opener, each with
// a text that names the file, and otherwise opens through the module.
#include "agent/desktop_module.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr std::string_view kUnavailable = "desktop automation is not available on this system (its module ";

TEST(DesktopModule, OpensThroughTheModuleOrSaysWhyNot) {
  struct Case {
    const char* file;
    std::string build;
    std::string expected;  // after "... (its module <file> "
  };
  const std::string missing = std::string(QN_FIXTURE_DIR) + "/no-such-module.so";
  const Case cases[] = {
      {QN_FIXTURE_MODULE, "tests-build", ""},
      {QN_FIXTURE_MODULE, "the-agents-build", "is from another build (tests-build instead of the-agents-build))"},
      {QN_FIXTURE_OTHER_BUILD, "tests-build", "is from another build (another-build instead of tests-build))"},
      {QN_FIXTURE_NO_OPENER, "tests-build", "has no opener)"},
      {missing.c_str(), "tests-build", "cannot be loaded: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " for " + c.build);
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

TEST(DesktopModule, ItsPlaceIsBesideTheRunningProgram) {
  const auto file = qn::agent::desktop_module_beside_agent();
  EXPECT_EQ(file.filename(), "quarnel-desktop-x11.so");
  EXPECT_EQ(file.parent_path(), std::filesystem::read_symlink("/proc/self/exe").parent_path());
}

}  // namespace
