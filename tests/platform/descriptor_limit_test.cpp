// The agent's limit of open descriptors: raised from its soft limit to the
// hard one at start, while the children it starts get the soft limit it had.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <sstream>
#include <string>

#include "platform/descriptor_limit.hpp"
#include "platform/process.hpp"
#include "support/proc.hpp"

namespace {

// "soft hard" of the "Max open files" line of /proc/<pid>/limits.
std::string open_files_limits(long pid) {
  std::istringstream in(qn::testing::read_proc_file("/proc/" + std::to_string(pid) + "/limits"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(14));
    std::string soft, hard;
    fields >> soft >> hard;
    return soft + " " + hard;
  }
  return "(none)";
}

TEST(DescriptorLimit, TheSoftLimitIsRaisedToTheHardOneAndChildrenGetTheOldOne) {
  rlimit start{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &start), 0);
  constexpr rlim_t kOld = 200;
  if (start.rlim_max <= kOld) GTEST_SKIP() << "the hard limit here (" << start.rlim_max << ") leaves nothing to raise";
  rlimit lowered = start;
  lowered.rlim_cur = kOld;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

  const auto raised = qn::platform::raise_descriptor_limit();
  ASSERT_TRUE(raised) << raised.error().text();
  EXPECT_EQ(raised->before, kOld);
  EXPECT_EQ(raised->now, start.rlim_max);
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, start.rlim_max);

  qn::platform::ProcessOptions options;
  options.program = "/bin/sleep";
  options.args = {"30"};
  options.stdout_mode = qn::platform::Stdio::null;
  options.stderr_mode = qn::platform::Stdio::null;
  auto child = qn::platform::spawn(options);
  ASSERT_TRUE(child) << child.error().message;
  // The child has run its program when spawn returns.
  EXPECT_EQ(open_files_limits(child->pid()), std::to_string(kOld) + " " + std::to_string(start.rlim_max));
  (void)child->kill();
  (void)child->reap();

  // Again: nothing left to raise.
  const auto again = qn::platform::raise_descriptor_limit();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->before, start.rlim_max);
  EXPECT_EQ(again->now, start.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &start);
}

}  // namespace
