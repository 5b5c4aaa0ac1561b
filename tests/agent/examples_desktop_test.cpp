// The desktop journeys of examples/ run with `journey run` on a real X11
// session (Xvfb, a private D-Bus session bus, the apps of this computer) and
// pass; nothing of the session's apps is left running afterwards. Skipped
// only where Xvfb or GTK's widget factory, the app the examples drive, is not
// installed (scripts/install-deps installs both).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <regex>

#include <nlohmann/json.hpp>

#include "agent/examples.hpp"
#include "support/child_process.hpp"
#include "support/desktop_agent.hpp"
#include "support/proc.hpp"
#include "support/temp_dir.hpp"
#include "support/x11_session.hpp"

namespace {

namespace fs = std::filesystem;
using qn::testing::on_path;
using qn::testing::read_text_file;

// The starts of lines a desktop example prints besides its summary, by file
// name (text recognition reads the rest as the fonts have it).
const std::map<std::string, std::vector<std::string>> kPrinted = {
    {"widget-factory.journey.toml", {"window: gtk3-widget-factory\n", "font button: Sans"}},
};

// Whether a process of the session runs the widget factory.
bool factory_running(const qn::testing::X11Session& session) {
  for (pid_t p : session.session_processes()) {
    std::error_code ec;
    if (fs::read_symlink("/proc/" + std::to_string(p) + "/exe", ec).filename() == "gtk3-widget-factory") return true;
  }
  return false;
}

TEST(ExampleJourneys, EveryDesktopExampleRunsAndPasses) {
  QN_SKIP_WITHOUT_DESKTOP_AGENT();
  if (!on_path("Xvfb") || !on_path("gtk3-widget-factory"))
    GTEST_SKIP() << "needs Xvfb and gtk3-widget-factory (scripts/install-deps installs them)";
  qn::testing::X11Session session;
  std::size_t ran = 0;
  for (const auto& example : qn::testing::example_journeys()) {
    if (!example.desktop) continue;
    ++ran;
    const std::string file_name = example.file.filename().string();
    SCOPED_TRACE(file_name);
    qn::testing::TempDir dir;
    const fs::path out = dir.path() / "result";
    qn::testing::AgentRun run;
    run.args = {"journey", "run", example.file.string(), "--out", out.string()};
    run.env = session.env();
    run.home = false;
    run.limits.limit = std::chrono::seconds(300);
    run.limits.expect_group_gone = true;
    run.program = qn::testing::DesktopAgent::get().program();
    const auto r = qn::testing::run_desktop_journey(run);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("(^|\n)" + example.name + ": passed in [0-9]+ ms \\(desktop, ")))
        << r.out;
    auto printed = kPrinted.find(file_name);
    ASSERT_NE(printed, kPrinted.end()) << "say here what the example prints";
    for (const auto& start : printed->second) EXPECT_NE(r.out.find("\n" + start), std::string::npos) << r.out;
    const auto report = nlohmann::json::parse(read_text_file(out / "result.json"));
    EXPECT_EQ(report["result"], "passed");
    // The app the journey started ends with the run.
    EXPECT_FALSE(factory_running(session));
  }
  EXPECT_GE(ran, 1u);
}

}  // namespace
