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
#include "support/fake_server/options.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qn::testing::ChildOptions;
using qn::testing::ChildProcess;
using qn::testing::TempDir;

// Starts fake-server with `server_args` and an agent's run against it in
// `dir`, until the server has told one report; then stops both and gives
// every line the server printed in `lines` and the enrollment token it
// handed out in `token`.
void serve_one_report(const TempDir& dir, std::vector<std::string> server_args, std::vector<std::string>& lines,
                      std::string& token) {
  ChildOptions so;
  so.argv = {QN_FAKE_SERVER_EXE};
  so.argv.insert(so.argv.end(), server_args.begin(), server_args.end());
  so.output_pipe = true;
  ChildProcess server(so);
  std::string url;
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
}

TEST(FakeServerProgram, HelpEndsWithALineEndAndZero) {
  ChildOptions o;
  o.argv = {QN_FAKE_SERVER_EXE, "--help"};
  const auto r = qn::testing::run_child(o);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.rfind("usage: fake-server ", 0), 0u) << r.out;
  EXPECT_EQ(r.out.back(), '\n');
  EXPECT_EQ(r.err, "");
  // One line for each option of the parser's table.
  for (const auto& option : qn::testing::fake_server_options()) {
    const std::string head = "\n  " + std::string(option.name) + (option.value.empty() ? "" : " " + std::string(option.value));
    EXPECT_NE(r.out.find(head), std::string::npos) << option.name << " is not in\n" << r.out;
  }
}

TEST(FakeServerProgram, ARefusedCommandLineSaysWhyWithCodeTwo) {
  ChildOptions o;
  o.argv = {QN_FAKE_SERVER_EXE, "--secrets", "secrets.toml"};
  const auto r = qn::testing::run_child(o);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: --secrets needs --journey\n(fake-server --help lists the options)\n");
}

TEST(FakeServerProgram, TellsEachRequestOfTheAgentWithoutItsTokensOrSecrets) {
  TempDir dir("qn-fake-server-e2e");
  // A desktop journey every second that this runner may not run: an error
  // report at each due time, without any browser or desktop.
  const fs::path config = dir.write(
      "config.json",
      R"J({"abi":1,"revision":1,"journeys":[{"name":"desk","interval":"1s","timeout":"10s","desktop":{"app":"Notepad"},)J"
      R"J("script":"app.step('a')","script_hash":"h","secrets":{"pw":"PW@v1"}}],"secrets":{"PW":"hunter22-secret"}})J");
  const fs::path reports = dir.path() / "reports.jsonl";
  std::vector<std::string> lines;
  std::string token;
  ASSERT_NO_FATAL_FAILURE(
      serve_one_report(dir, {"--config", config.string(), "--reports", reports.string()}, lines, token));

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
  EXPECT_TRUE(has("reports accepted: " + std::to_string(told))) << all;
  const std::string written = qn::testing::read_text_file(reports);
  std::vector<std::string> rows;
  for (std::size_t at = 0, end; (end = written.find('\n', at)) != std::string::npos; at = end + 1)
    rows.push_back(written.substr(at, end - at));
  EXPECT_EQ(rows.size(), told) << written;
  for (const auto& row : rows) {
    EXPECT_TRUE(std::regex_match(
        row, std::regex(R"(\{"run_id":"[0-9a-f-]{36}","journey":"desk","result":"error","started_at":"[0-9T:.-]+Z","duration_ms":[0-9]+,"skipped_since_last":[0-9]+\})")))
        << row;
  }
  for (const auto& l : lines) {
    EXPECT_EQ(l.find(token), std::string::npos) << l;
    EXPECT_EQ(l.find("qnr_"), std::string::npos) << l;
    EXPECT_EQ(l.find("hunter22"), std::string::npos) << l;
  }
}

TEST(FakeServerProgram, HandsOutAJourneyDocumentWithItsSecretsAndRecordsItsReports) {
  TempDir dir("qn-fake-server-e2e");
  // The journey document as journey run reads it: a desktop journey that
  // this runner cannot run, so that each due time makes an error report
  // without any browser or desktop; its secret from the secrets file.
  const fs::path journey = dir.write(
      "desk.toml",
      "apiVersion = \"v1alpha1\"\nkind = \"Journey\"\n[metadata]\nname = \"desk-doc\"\nowner = \"qa\"\n"
      "[spec]\ninterval = \"1h\"\ntimeout = \"10s\"\nselector = { matchLabels = { env = \"demo\" } }\n"
      "script = \"app.typeText(app.secret('pw'));\"\n[spec.desktop]\napp = \"gedit\"\n"
      "[spec.secrets]\npw = { secretRef = \"DESK_PW\" }\n");
  const fs::path secrets = dir.write("secrets.toml", "pw = \"hunter22-secret\"\n");
  const fs::path reports = dir.path() / "reports.jsonl";
  std::vector<std::string> lines;
  std::string token;
  ASSERT_NO_FATAL_FAILURE(serve_one_report(dir, {"--journey", journey.string(), "--secrets", secrets.string(),
                                                 "--interval", "1s", "--reports", reports.string()},
                                           lines, token));

  const std::string all = testing::PrintToString(lines);
  auto has = [&lines](const std::string& pattern) {
    for (const auto& l : lines)
      if (std::regex_match(l, std::regex(pattern))) return true;
    return false;
  };
  // The document's journey, with one secret, every second.
  EXPECT_TRUE(has(R"(config: revision 1, 1 journey, 1 secret \(200\))")) << all;
  // The agent ran it with the secret delivered: its error is the missing
  // desktop, not a secret that was withheld.
  EXPECT_TRUE(has(R"(report: "desk-doc" error in [0-9]+ ms: ".+")")) << all;
  EXPECT_FALSE(has(R"(.*not delivered.*)")) << all;
  const std::string written = qn::testing::read_text_file(reports);
  ASSERT_FALSE(written.empty());
  for (std::size_t at = 0, end; (end = written.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string row = written.substr(at, end - at);
    EXPECT_TRUE(std::regex_match(row, std::regex(R"(\{"run_id":"[0-9a-f-]{36}","journey":"desk-doc","result":"error",.*\})")))
        << row;
  }
  for (const auto& l : lines) EXPECT_EQ(l.find("hunter22"), std::string::npos) << l;
}

}  // namespace
