// `desktop apps --json` on a real X11 session (Xvfb and a private D-Bus
// session bus that starts the accessibility bus and its registry on demand):
// the standard output holds the JSON list and nothing else, while the
// registry runs, so a script can parse it. Skipped only where Xvfb is not
// installed (scripts/install-deps installs it).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "support/child_process.hpp"
#include "support/desktop_agent.hpp"
#include "support/x11_session.hpp"

namespace {

namespace fs = std::filesystem;
using qn::testing::on_path;

bool registry_running(const qn::testing::X11Session& session) {
  for (pid_t p : session.session_processes()) {
    std::error_code ec;
    if (fs::read_symlink("/proc/" + std::to_string(p) + "/exe", ec).filename() == "at-spi2-registryd") return true;
  }
  return false;
}

TEST(DesktopApps, JsonOnStandardOutputParsesWhileTheRegistryRuns) {
  QN_SKIP_WITHOUT_DESKTOP_AGENT();
  if (!on_path("Xvfb")) GTEST_SKIP() << "needs Xvfb (scripts/install-deps installs it)";
  qn::testing::X11Session session;
  // The first call starts the accessibility bus and its registry; the
  // second runs with them up.
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call);
    qn::testing::AgentRun run;
    run.args = {"desktop", "apps", "--json"};
    run.env = session.env();
    run.home = false;
    run.limits.limit = std::chrono::seconds(120);
    run.program = qn::testing::DesktopAgent::get().program();
    const auto r = qn::testing::run_agent(run);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const auto apps = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_TRUE(apps.is_array()) << r.out;
    ASSERT_FALSE(apps.empty()) << r.out;
    for (const auto& app : apps) {
      EXPECT_TRUE(app.is_object() && app.contains("name") && app["name"].is_string()) << app.dump();
    }
    EXPECT_EQ(r.out.find("SpiRegistry"), std::string::npos) << r.out;
  }
  EXPECT_TRUE(registry_running(session)) << "the registry was not started, so the test did not try what it says";
}

}  // namespace
