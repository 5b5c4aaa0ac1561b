// The web journeys of examples/ run with `journey run` against the example
// site (served here on a port of the test's choice, the journeys' start
// address moved to it) with the example secrets, and pass; what each prints
// is what its comments promise, and no secret value reaches the console or
// the result folder. The desktop examples: examples_desktop_test.cpp.
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <regex>

#include <nlohmann/json.hpp>

#include "agent/local.hpp"
#include "support/child_process.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"
#include "agent/examples.hpp"

namespace {

namespace fs = std::filesystem;
using qn::testing::read_text_file;

std::string content_type(const fs::path& file) {
  const std::string ext = file.extension().string();
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".json") return "application/json";
  return "application/octet-stream";
}

// Lines a web example prints besides its summary, by file name.
const std::map<std::string, std::vector<std::string>> kPrinted = {
    {"login.journey.toml", {"greeting: Welcome, demo"}},
    {"orders.journey.toml",
     {"found: A-1002: Tea sampler, 18.50",
      // The chat widget of another host name, refused by the host guard.
      "host guard blocked requests to: localhost"}},
};

TEST(ExampleJourneys, EveryWebExampleRunsAndPasses) {
  qn::testing::HttpServer site;
  for (const auto& entry : fs::recursive_directory_iterator(qn::testing::examples_dir() / "site")) {
    if (!entry.is_regular_file()) continue;
    const std::string path = "/" + fs::relative(entry.path(), qn::testing::examples_dir() / "site").generic_string();
    site.page(path, qn::testing::HttpServer::Response{200, content_type(entry.path()), read_text_file(entry.path()), {}, {}});
  }
  const fs::path secrets = qn::testing::examples_dir() / "secrets.toml";
  auto values = qn::agent::local::read_secrets_text(read_text_file(secrets));
  ASSERT_TRUE(values) << values.error().message;
  ASSERT_FALSE(values->empty());

  std::size_t ran = 0;
  for (const auto& example : qn::testing::example_journeys()) {
    if (example.desktop) continue;
    ++ran;
    const std::string file_name = example.file.filename().string();
    SCOPED_TRACE(file_name);
    // The site's fixed address in the document becomes the test server's.
    std::string doc = example.text;
    const std::string fixed = "http://127.0.0.1:8765/";
    const auto at = doc.find(fixed);
    ASSERT_NE(at, std::string::npos) << "a web example starts on the example site";
    doc.replace(at, fixed.size(), site.url("/"));
    qn::testing::TempDir dir;
    const fs::path moved = dir.write(file_name, doc);
    const fs::path out = dir.path() / "result";
    // An owner-only copy, as the demo takes: one that others may read is
    // warned about on standard error.
    const fs::path private_secrets = dir.write("secrets.toml", read_text_file(secrets));
    fs::permissions(private_secrets, fs::perms::owner_read | fs::perms::owner_write);

    qn::testing::AgentRun run;
    run.args = {"journey", "run", moved.string(), "--secrets", private_secrets.string(), "--out", out.string()};
    if (::geteuid() == 0) run.args.push_back("--no-sandbox");
    run.limits.limit = std::chrono::seconds(120);
    run.limits.expect_group_gone = true;
    const auto r = qn::testing::run_agent(run);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(std::regex_search(r.out, std::regex("(^|\n)" + example.name + ": passed in [0-9]+ ms \\(Chromium, ")))
        << r.out;
    auto printed = kPrinted.find(file_name);
    ASSERT_NE(printed, kPrinted.end()) << "say here what the example prints";
    for (const auto& line : printed->second) EXPECT_NE(r.out.find("\n" + line + "\n"), std::string::npos) << r.out;

    const auto report = nlohmann::json::parse(read_text_file(out / "result.json"));
    EXPECT_EQ(report["result"], "passed");
    EXPECT_EQ(report["journey"], example.name);
    for (const auto& [name, value] : *values) {
      EXPECT_EQ(r.out.find(value), std::string::npos) << name;
      for (const auto& f : fs::directory_iterator(out))
        EXPECT_EQ(read_text_file(f.path()).find(value), std::string::npos) << name << " in " << f.path();
    }
  }
  EXPECT_GE(ran, 2u);
}

}  // namespace
