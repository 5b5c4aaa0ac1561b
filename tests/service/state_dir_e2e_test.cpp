// `quarnel-agent run` against the fake server with a state folder that
// someone else could have written: a configuration planted there with the
// server's own artifact id would be run and its reports uploaded, so such a
// folder is refused before anything starts, with the path and the mend, and
// the server hears nothing.
#include "server/state.hpp"

#include "support/child_process.hpp"
#include "support/fake_server/fake_server.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qn::testing::TempDir;

// A desktop journey every second: without a desktop each due time yields an
// error report at once, with no browser needed.
constexpr const char* kConfig = R"J({"abi":1,"revision":1,"journeys":[{"name":"planted","interval":"1s",
  "timeout":"10s","desktop":{"app":"Notepad"},"script":"app.step('a')","script_hash":"h"}]})J";

struct Planted {
  TempDir dir{"qn-state-e2e"};
  fs::path state = dir.path() / "state";
  qn::testing::FakeServer fake;

  Planted() {
    fake.assign_config("art", std::string(kConfig));
    fs::create_directory(state);
    fs::permissions(state, fs::perms(0700));
    // What another user planted: the configuration the server names, so the
    // runner has no reason to pull it again.
    qn::server::Applied planted;
    planted.artifact = "art";
    qn::server::HelperJourney j;
    j.name = "planted";
    j.interval = "1s";
    j.timeout = "10s";
    j.desktop = nlohmann::json::parse(R"({"app":"Notepad"})");
    j.script = "app.step('a')";
    j.script_hash = "h";
    planted.config.abi = 1;
    planted.config.revision = 1;
    planted.config.journeys.push_back(j);
    EXPECT_TRUE(qn::server::state::save_applied(state, planted));
  }

  qn::testing::ChildOutcome run(const std::string& stop_when = "") {
    qn::testing::AgentRun r;
    r.args = {"run",        "--state-dir",      state.string(),           "--server-url",
              fake.url(),   "--enrollment-token", fake.enrollment_token(), "--chromium",
              (dir.path() / "no-chromium").string()};
    r.env = {{"NO_COLOR", "1"}};
    r.limits.limit = 60s;
    r.limits.stop_when = stop_when;
    return qn::testing::run_agent(r);
  }
};

void expect_refused(Planted& s, const std::string& message) {
  const auto r = s.run();
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_EQ(r.err, "error: " + message + "\n");
  EXPECT_TRUE(s.fake.requests().empty()) << "nothing enrolled, checked in or uploaded";
}

TEST(StateFolderProcess, AFolderOthersCouldWriteOrALinkInItIsRefusedBeforeAnythingStarts) {
  struct Case {
    std::string name;
    std::function<void(Planted&)> spoil;
    std::function<std::string(const Planted&)> message;
  };
  const std::vector<Case> cases = {
      {"writable by others", [](Planted& s) { fs::permissions(s.state, fs::perms(0777)); },
       [](const Planted& s) {
         return "state folder " + s.state.string() + " is writable by others (mode 0777); make it owner-only: chmod 700 " +
                s.state.string();
       }},
      {"results is a link",
       [](Planted& s) {
         fs::create_directory(s.dir.path() / "elsewhere");
         fs::create_directory_symlink(s.dir.path() / "elsewhere", s.state / "results");
       },
       [](const Planted& s) {
         const auto p = (s.state / "results").string();
         return p + " in the state folder is a symbolic link, which the agent does not follow; put the folder itself "
                    "there, or remove the link: rm " + p;
       }},
      {"state.json is a link",
       [](Planted& s) {
         ASSERT_TRUE(qn::server::state::save_state(s.dir.path() / "other", {s.fake.url(), "planted", "qnr_planted"}));
         fs::create_symlink(s.dir.path() / "other" / "state.json", s.state / "state.json");
       },
       [](const Planted& s) {
         const auto p = (s.state / "state.json").string();
         return p + " in the state folder is a symbolic link, which the agent does not follow; put the file itself "
                    "there, or remove the link: rm " + p;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Planted s;
    c.spoil(s);
    expect_refused(s, c.message(s));
    if (fs::exists(s.dir.path() / "elsewhere")) {
      EXPECT_TRUE(fs::is_empty(s.dir.path() / "elsewhere")) << "nothing written through the link";
    }
  }

  // The same folder, this user's alone: the runner starts and enrolls.
  Planted s;
  const auto r = s.run("INFO quarnel_agent::service: enrolled");
  EXPECT_NE(r.out.find("enrolled"), std::string::npos) << r.out << r.err;
  EXPECT_FALSE(s.fake.requests().empty());
}

TEST(StateFolderProcess, FilesOfAnotherUserAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving the state folder to another user (uid 65534) needs root";
  {
    SCOPED_TRACE("the folder belongs to another user");
    Planted s;
    ASSERT_EQ(::chown(s.state.c_str(), 65534, 65534), 0);
    const auto p = s.state.string();
    expect_refused(s, "state folder " + p + " is owned by uid 65534, not by this user (0); check what is in it, then "
                      "remove it (rm -r " + p + ") or give it to this user (chown -R 0 " + p + ")");
  }
  {
    SCOPED_TRACE("config.json planted by another user");
    Planted s;
    const auto p = (s.state / "config.json").string();
    ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    expect_refused(s, p + " in the state folder is owned by uid 65534, not by this user (0); check it, then remove it "
                          "(rm " + p + ") or give it to this user (chown 0 " + p + ")");
  }
}

}  // namespace
