#pragma once
// The agent program for a test whose agent loads the real desktop module
// (a desktop worker of its own, `desktop apps`, a desktop journey). Root
// loads that module only where nobody else may change it, the way to it
// included (platform::check_root_program): a build folder in /tmp is no
// such place. So, for root, the program and its module are the build's
// where root may load them from there, and otherwise copies in a folder of
// root's alone (RootProgramDir) made once for the test program; where none
// can be had, why_not() says so and the test skips. For any other user the
// build's program serves as it is.
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "platform/own_folder.hpp"
#include "support/root_program_dir.hpp"

namespace qn::testing {

class DesktopAgent {
 public:
  // The one of this test program.
  static const DesktopAgent& get() {
    static const DesktopAgent agent;
    return agent;
  }

  const std::filesystem::path& program() const { return program_; }
  // Why root cannot run the agent with its desktop module ("" when it can).
  const std::string& why_not() const { return why_not_; }

 private:
  DesktopAgent() : program_(QN_AGENT_EXE) {
    if (::geteuid() != 0) return;
    const std::filesystem::path module = program_.parent_path() / "quarnel-desktop-x11.so";
    if (platform::check_root_program(module, "desktop module")) return;
    dir_ = std::make_unique<RootProgramDir>("qn-desktop-agent");
    if (!dir_->why_not().empty()) {
      why_not_ = "root loads the desktop module only from a folder of root's alone, and " + dir_->why_not();
      return;
    }
    std::error_code ec;
    const std::filesystem::path copy = dir_->path() / program_.filename();
    std::filesystem::copy_file(program_, copy, ec);
    if (!ec) std::filesystem::copy_file(module, dir_->path() / module.filename(), ec);
    if (ec) {
      why_not_ = "the agent cannot be copied to " + dir_->path().string() + ": " + ec.message();
      return;
    }
    ::chmod(copy.c_str(), 0755);
    ::chmod((dir_->path() / module.filename()).c_str(), 0644);
    program_ = copy;
  }

  std::filesystem::path program_;
  std::unique_ptr<RootProgramDir> dir_;
  std::string why_not_;
};

}  // namespace qn::testing

// Skips the test where root cannot run the agent with its desktop module.
#define QN_SKIP_WITHOUT_DESKTOP_AGENT()                                                               \
  if (const auto& desktop_agent_ = ::qn::testing::DesktopAgent::get(); !desktop_agent_.why_not().empty()) \
  GTEST_SKIP() << desktop_agent_.why_not()
