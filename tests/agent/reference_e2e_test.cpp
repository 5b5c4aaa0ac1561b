// What the reference shows of a run is what the program does: the journey
// of docs/app-api.md whose start URL never answers runs with `journey run`
// on a server that takes connections and answers none, and prints the lines
// and writes the report the reference shows, the figures of time aside.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "support/child_process.hpp"
#include "support/root_chromium.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qn::testing::read_text_file;

// The fenced blocks of the given kind in the section under `heading`.
std::vector<std::string> blocks_under(const std::string& text, const std::string& heading, const std::string& kind) {
  std::vector<std::string> out;
  std::istringstream in(text);
  bool in_section = false;
  bool inside = false;
  std::string block;
  for (std::string line; std::getline(in, line);) {
    if (!inside && line.rfind("#", 0) == 0) in_section = line == heading;
    if (!in_section) continue;
    if (!inside && line == "```" + kind) {
      inside = true;
      block.clear();
    } else if (inside && line == "```") {
      inside = false;
      out.push_back(block);
    } else if (inside) {
      block += line + "\n";
    }
  }
  return out;
}

// A loopback port that takes connections (the system's backlog) and never
// answers: nothing accepts them.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), size) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
      ADD_FAILURE() << "no loopback port";
      return;
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The line as a pattern: figures before " ms" may be any, and so may the
// blanks that pad them.
std::regex line_pattern(const std::string& line) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  std::string pattern = std::regex_replace(line, special, R"(\$&)");
  pattern = std::regex_replace(pattern, std::regex("[0-9]+ ms"), "[0-9]+ ms");
  pattern = std::regex_replace(pattern, std::regex(" +"), " +");
  return std::regex(pattern);
}

// Every member of `shown` is in `actual` with the same value, numbers aside
// (a number there).
void expect_shown(const json& shown, const json& actual, const std::string& where) {
  if (shown.is_number()) {
    EXPECT_TRUE(actual.is_number()) << where << ": " << actual.dump();
  } else if (shown.is_object()) {
    ASSERT_TRUE(actual.is_object()) << where;
    for (const auto& [key, value] : shown.items()) {
      ASSERT_TRUE(actual.contains(key)) << where << "." << key;
      expect_shown(value, actual[key], where + "." + key);
    }
  } else if (shown.is_array() && where.size() > 9 && where.compare(where.size() - 9, 9, ".evidence") == 0) {
    // A step's screenshot is skipped, and the log says why, when the page
    // drew nothing by the end of the run (a busy machine can cut the start
    // page's load off at its commit); its snapshot is always there.
    ASSERT_TRUE(actual.is_array()) << where;
    EXPECT_LE(actual.size(), shown.size()) << where << ": " << actual.dump();
    if (!shown.empty()) {
      EXPECT_GE(actual.size(), 1u) << where << ": " << actual.dump();
    }
  } else if (shown.is_array()) {
    ASSERT_TRUE(actual.is_array()) << where;
    ASSERT_EQ(shown.size(), actual.size()) << where << ": " << actual.dump();
    for (std::size_t i = 0; i < shown.size(); ++i) expect_shown(shown[i], actual[i], where + "[" + std::to_string(i) + "]");
  } else {
    EXPECT_EQ(shown, actual) << where;
  }
}

TEST(ReferenceRuns, AStartUrlThatNeverAnswersEndsAsTheReferenceShows) {
  const std::string text = read_text_file(fs::path(QN_SOURCE_DIR) / "docs" / "app-api.md");
  const std::string heading = "### A start URL that never answers";
  const auto documents = blocks_under(text, heading, "toml");
  const auto printed = blocks_under(text, heading, "text");
  const auto reports = blocks_under(text, heading, "json");
  ASSERT_EQ(documents.size(), 1u) << "docs/app-api.md has no journey under \"" << heading << "\"";
  ASSERT_EQ(printed.size(), 1u);
  ASSERT_EQ(reports.size(), 1u);

  SilentServer silent;
  std::string document = documents.front();
  const std::string fixed = "http://127.0.0.1:8791/";
  const std::size_t at = document.find(fixed);
  ASSERT_NE(at, std::string::npos) << document;
  document.replace(at, fixed.size(), silent.url());
  qn::testing::TempDir dir;
  const fs::path file = dir.write("silent.journey.toml", document);
  const fs::path out = dir.path() / "result";

  qn::testing::AgentRun run;
  run.args = {"journey", "run", file.string(), "--out", out.string()};
  if (::geteuid() == 0) run.args.push_back("--no-sandbox");
  run.limits.limit = std::chrono::seconds(120);
  run.limits.expect_group_gone = true;
  const auto r = qn::testing::run_agent(run);
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_EQ(qn::testing::without_run_as_lines(r.err), "");

  // The lines shown, in their order, the evidence folder being this test's.
  std::vector<std::string> lines;
  {
    std::istringstream in(qn::testing::without_run_as_lines(r.out));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  std::istringstream shown(printed.front());
  std::size_t next = 0;
  for (std::string line; std::getline(shown, line);) {
    if (line == "evidence: result") line = "evidence: " + out.string();
    const std::regex pattern = line_pattern(line);
    while (next < lines.size() && !std::regex_match(lines[next], pattern)) ++next;
    EXPECT_LT(next, lines.size()) << "\"" << line << "\" is not printed:\n" << r.out;
    if (next < lines.size()) ++next;
  }

  const json shown_report = json::parse(reports.front());
  const json report = json::parse(read_text_file(out / "result.json"));
  expect_shown(shown_report, report, "result.json");
  // The step `start` begins once the run's time is up.
  std::smatch timeout;
  ASSERT_TRUE(std::regex_search(document, timeout, std::regex(R"(\ntimeout = "([0-9]+)s")"))) << document;
  const std::int64_t limit_ms = std::stoll(timeout[1].str()) * 1000;
  ASSERT_TRUE(report["steps"].is_array() && !report["steps"].empty());
  EXPECT_GE(report["steps"][0]["offset_ms"].get<std::int64_t>(), limit_ms) << report.dump();
  EXPECT_GE(report["duration_ms"].get<std::int64_t>(), limit_ms) << report.dump();
}

}  // namespace
