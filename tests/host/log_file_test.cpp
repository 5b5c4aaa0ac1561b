// The service log: moved aside when the service opens it and while it runs,
// at the exact length limit.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/log.hpp"
#include "host/log_file.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using qn::host::kLogRotateLimit;
using qn::host::RotatingLog;
using qn::testing::TempDir;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A sparse file of `size` bytes.
void make_file(const fs::path& p, std::uintmax_t size) {
  std::ofstream(p, std::ios::binary) << "";
  fs::resize_file(p, size);
}

TEST(ServiceLog, OpeningMovesALogLongerThan16MiB) {
  struct Case {
    std::uintmax_t size;
    bool moved;
  };
  for (const Case& c : {Case{kLogRotateLimit - 1, false}, Case{kLogRotateLimit, false},
                        Case{kLogRotateLimit + 1, true}, Case{0, false}}) {
    SCOPED_TRACE(c.size);
    TempDir dir;
    const fs::path log = dir.path() / "agent.log";
    make_file(log, c.size);
    dir.write("agent.log.1", "older generation\n");
    auto opened = RotatingLog::open(log);
    ASSERT_TRUE(opened);
    (*opened)->write_line("first line\n");
    if (c.moved) {
      EXPECT_EQ(fs::file_size(dir.path() / "agent.log.1"), c.size);  // replaced by the long log
      EXPECT_EQ(slurp(log), "first line\n");
    } else {
      EXPECT_EQ(slurp(dir.path() / "agent.log.1"), "older generation\n");
      EXPECT_EQ(fs::file_size(log), c.size + 11);  // appended to
    }
  }
}

TEST(ServiceLog, AnOldGenerationThatCannotBeReplacedKeepsTheLogInUse) {
  TempDir dir;
  const fs::path log = dir.path() / "agent.log";
  make_file(log, kLogRotateLimit + 1);
  dir.write("agent.log.1/keep", "a folder that is not empty cannot be replaced by a file");
  auto opened = RotatingLog::open(log);
  ASSERT_TRUE(opened);
  (*opened)->write_line("still here\n");
  EXPECT_EQ(fs::file_size(log), kLogRotateLimit + 1 + 11);
  EXPECT_TRUE(fs::is_directory(dir.path() / "agent.log.1"));
}

TEST(ServiceLog, GrowsPastTheLimitWhileRunningAndIsMovedAside) {
  TempDir dir;
  const fs::path log = dir.path() / "agent.log";
  // A small limit stands for 16 MiB: the rule is the same.
  auto opened = RotatingLog::open(log, 20);
  ASSERT_TRUE(opened);
  auto& w = **opened;
  w.write_line("0123456789\n");  // 11 bytes
  w.write_line("abcdefghij\n");  // 22: past the limit, still in this file
  EXPECT_FALSE(fs::exists(dir.path() / "agent.log.1"));
  EXPECT_EQ(fs::file_size(log), 22u);
  w.write_line("next\n");  // checked before the line: moved aside first
  EXPECT_EQ(slurp(dir.path() / "agent.log.1"), "0123456789\nabcdefghij\n");
  EXPECT_EQ(slurp(log), "next\n");
  for (int i = 0; i < 10; ++i) w.write_line("0123456789\n");
  // Never more than the limit and one line in the current file; only one
  // older generation.
  EXPECT_LE(fs::file_size(log), 20u + 11u);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 2u);
}

TEST(ServiceLog, ALogExactlyAtTheLimitIsAppendedToThenMovedBeforeTheNextLine) {
  TempDir dir;
  const fs::path log = dir.path() / "agent.log";
  make_file(log, 30);
  auto opened = RotatingLog::open(log, 30);
  ASSERT_TRUE(opened);
  (*opened)->write_line("x\n");
  EXPECT_EQ(fs::file_size(log), 32u);
  (*opened)->write_line("y\n");
  EXPECT_EQ(fs::file_size(dir.path() / "agent.log.1"), 32u);
  EXPECT_EQ(slurp(log), "y\n");
}

TEST(ServiceLog, OpenServiceLogMakesTheFolderAndTakesTheEvents) {
  TempDir dir;
  ASSERT_TRUE(qn::host::open_service_log(dir.path() / "state"));
  qn::log::info("quarnel_agent::winsvc", "hello", {{"n", 1}});
  qn::log::shutdown();
  const std::string text = slurp(dir.path() / "state" / "logs" / "agent.log");
  EXPECT_NE(text.find(" INFO quarnel_agent::winsvc: hello n=1\n"), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  // The folders it makes are private.
  EXPECT_EQ(fs::status(dir.path() / "state").permissions(), fs::perms(0700));
  EXPECT_EQ(fs::status(dir.path() / "state" / "logs").permissions(), fs::perms(0700));
  // No log when the folder cannot be made: a file stands where it would be.
  dir.write("blocked", "");
  EXPECT_FALSE(qn::host::open_service_log(dir.path() / "blocked"));
  // Nor through a logs folder that is a link.
  fs::create_directories(dir.path() / "linked");
  fs::create_directory(dir.path() / "elsewhere");
  fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "linked" / "logs");
  EXPECT_FALSE(qn::host::open_service_log(dir.path() / "linked"));
  EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));
}

}  // namespace
