// The fake server program as a person trying the agent by hand runs it: its
// help, and one line for each request the agent sends it, without the
// tokens and secrets that pass.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qn::testing::ChildOptions;
using qn::testing::ChildProcess;
using qn::testing::TempDir;

TEST(FakeServerProgram, HelpEndsWithALineEndAndZero) {
  ChildOptions o;
  o.argv = {QN_FAKE_SERVER_EXE, "--help"};
  const auto r = qn::testing::run_child(o);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.rfind("usage: fake-server ", 0), 0u) << r.out;
  EXPECT_EQ(r.out.back(), '\n');
  EXPECT_EQ(r.err, "");
}

TEST(FakeServerProgram, TellsEachRequestOfTheAgentWithoutItsTokensOrSecrets) {
  TempDir dir("qn-fake-server-e2e");
  // A desktop journey every second that this runner may not run: an error
  // report at each due time, without any browser or desktop.
  const fs::path config = dir.write(
      "config.json",
      R"J({"abi":1,"revision":1,"journeys":[{"name":"desk","interval":"1s","timeout":"10s","desktop":{"app":"Notepad"},)J"
      R"J("script":"app.step('a')","script_hash":"h","secrets":{"pw":"PW@v1"}}],"secrets":{"PW":"hunter22-secret"}})J");
  ChildOptions so;
  const fs::path reports = dir.path() / "reports.jsonl";
  so.argv = {QN_FAKE_SERVER_EXE, "--config", config.string(), "--reports", reports.string()};
  so.output_pipe = true;
  ChildProcess server(so);
  std::string url, token;
  for (int i = 0; i < 2; ++i) {
    const auto line = server.read_line(20s);
    ASSERT_TRUE(line) << server.err();
    std::smatch m;
    if (std::regex_match(*line, m, std::regex("server_url = \"(.*)\""))) url = m[1];
    if (std::regex_match(*line, m, std::regex("enrollment_token = \"(.*)\""))) token = m[1];
  }
  ASSERT_FALSE(url.empty());
  ASSERT_FALSE(token.empty());

  ChildOptions ao;
  ao.argv = {QN_AGENT_EXE, "run", "--state-dir", (dir.path() / "state").string(), "--server-url", url,
             "--enrollment-token", token, "--chromium", (dir.path() / "no-chromium").string()};
  ao.env = std::vector<std::string>{"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + dir.path().string()};
  ChildProcess agent(ao);
  std::vector<std::string> lines;
  while (lines.empty() || lines.back().rfind("results: ", 0) != 0) {
    const auto line = server.read_line(60s);
    ASSERT_TRUE(line) << "no report came; lines so far: " << testing::PrintToString(lines);
    lines.push_back(*line);
  }
  agent.signal(SIGTERM);
  EXPECT_TRUE(agent.wait(30s));
  server.signal(SIGINT);
  for (auto line = server.read_line(10s); line; line = server.read_line(10s)) lines.push_back(*line);
  EXPECT_TRUE(server.wait(10s));

  auto has = [&lines](const std::string& pattern) {
    for (const auto& l : lines)
      if (std::regex_match(l, std::regex(pattern))) return true;
    return false;
  };
  const std::string all = testing::PrintToString(lines);
  EXPECT_TRUE(has(R"(enroll with an enrollment token, host ".*", version ".*" \(200\): runner ".+")")) << all;
  EXPECT_TRUE(has(R"(check-in: health "[a-z]+", applied .* \(200, desired "artifact-1"\))")) << all;
  EXPECT_TRUE(has(R"(config: revision 1, 1 journey, 1 secret \(200\))")) << all;
  EXPECT_TRUE(has(R"(report: "desk" error in [0-9]+ ms: ".+")")) << all;
  EXPECT_TRUE(has(R"(results: [0-9]+ reports?, 0 files of evidence \(200\))")) << all;
  EXPECT_TRUE(has(R"(requests served: [0-9]+)")) << all;
  // Each report told is counted and written to the reports file, one line
  // each, with its timing and without its text.
  std::size_t told = 0;
  for (const auto& l : lines) told += l.rfind("report: ", 0) == 0 ? 1 : 0;
  EXPECT_TRUE(has("reports received: " + std::to_string(told))) << all;
  const std::string written = qn::testing::read_text_file(reports);
  std::vector<std::string> rows;
  for (std::size_t at = 0, end; (end = written.find('\n', at)) != std::string::npos; at = end + 1)
    rows.push_back(written.substr(at, end - at));
  EXPECT_EQ(rows.size(), told) << written;
  for (const auto& row : rows) {
    EXPECT_TRUE(std::regex_match(
        row, std::regex(R"(\{"journey":"desk","result":"error","started_at":"[0-9T:.-]+Z","duration_ms":[0-9]+,"skipped_since_last":[0-9]+\})")))
        << row;
  }
  for (const auto& l : lines) {
    EXPECT_EQ(l.find(token), std::string::npos) << l;
    EXPECT_EQ(l.find("qnr_"), std::string::npos) << l;
    EXPECT_EQ(l.find("hunter22"), std::string::npos) << l;
  }
}

}  // namespace
