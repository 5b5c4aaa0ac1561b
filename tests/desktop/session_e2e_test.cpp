// The desktop worker that root starts in another account's session, as the
// runner service starts it in the desktop user's: that user may run anything
// besides, and none of her programs may reach into the worker, from its
// first instruction on. A throw-away account stands for her; a program of
// hers (tests/desktop/reach_catcher.cpp) tries to take each worker's pipes
// to the agent and to attach to it while it starts and once it has started.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/async_test_support.hpp"
#include "desktop/client.hpp"
#include "desktop/session.hpp"
#include "platform/session.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_account.hpp"

namespace qn::desktop {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using async::testing::run_main;

client::Timings timings() {
  client::Timings t;
  t.hello = 20s;
  t.request = 20s;
  return t;
}

TEST(WorkerInAnotherSession, ItsUsersProgramsCannotReachIntoItFromItsStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root starts the worker as another account (the desktop user's)";
  qn::testing::TestAccount account("qntcatcher");
  ASSERT_TRUE(account) << account.error();
  // The private copies of the worker's program, in a folder every account may enter.
  qn::testing::TempDir tmp("qn-reach");
  fs::permissions(tmp.path(), fs::perms(0711));
  const session::ProgramCopies copies{tmp.path() / "copies", {std::string(session::kDesktopModuleFile)}};
  const platform::session::SessionProvider sessions = [name = account.name()] {
    return std::vector<platform::session::RawSession>{{7, 0, name, std::nullopt, std::nullopt}};
  };

  qn::testing::ChildOptions options;
  options.argv = {QN_REACH_CATCHER, std::to_string(account.uid()), std::to_string(account.gid())};
  options.input_pipe = true;
  options.output_pipe = true;
  qn::testing::ChildProcess catcher(std::move(options));
  ASSERT_EQ(catcher.read_line(30s), std::optional<std::string>("ready"));

  constexpr int kStarts = 20;
  int safe = 0;
  std::vector<std::string> got;
  run_main([&]() -> asio::awaitable<void> {
    for (int i = 0; i < kStarts; ++i) {
      auto started = co_await session::start_worker_in_session(7, QN_TEST_WORKER, timings(), sessions, copies);
      EXPECT_TRUE(started) << (started ? "" : client::fmt_worker_error(started.error()));
      if (!started) continue;
      const std::string pid = std::to_string((*started)->pid());
      // Started and greeted: one last try on it, then its answer.
      EXPECT_TRUE(catcher.send("done " + pid + "\n"));
      for (;;) {
        const auto line = catcher.read_line(30s);
        if (!line) {
          ADD_FAILURE() << "the catcher did not answer for worker " << pid;
          break;
        }
        if (*line == "safe " + pid) {
          ++safe;
          break;
        }
        got.push_back(*line);
        if (line->rfind("got " + pid + " ", 0) == 0) break;
      }
    }
  });
  EXPECT_EQ(safe, kStarts);
  for (const auto& line : got) ADD_FAILURE() << "the desktop user's program reached a worker: " << line;

  // The agent's own program runs from its private copy and loads the
  // desktop's module from beside it: without a display, the module says so.
  run_main([&]() -> asio::awaitable<void> {
    auto started = co_await session::start_worker_in_session(7, QN_AGENT_EXE, timings(), sessions, copies);
    EXPECT_FALSE(started);
    if (!started) {
      EXPECT_EQ(client::fmt_worker_error(started.error()).rfind(
                    "desktop worker: desktop automation is not available on this system (no DISPLAY", 0),
                0u)
          << client::fmt_worker_error(started.error());
    }
  });
}

}  // namespace
}  // namespace qn::desktop
