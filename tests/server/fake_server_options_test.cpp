// The fake server program's command line: its help lists every option of
// the parser's table, one line each, and the parser takes each of them.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/fake_server/options.hpp"

namespace {

using qn::testing::FakeServerOptions;
using qn::testing::parse_fake_server_args;

// A final line break adds no empty line: "a\nb\n" gives "a" and "b".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Checks both ways: each table entry has its help line, and the help lists no option that the
// table lacks.
TEST(FakeServerOptions, HelpListsEveryOptionOfTheTableOnOneLine) {
  const std::string help = qn::testing::fake_server_help();
  ASSERT_EQ(help.rfind("usage: fake-server ", 0), 0u) << help;
  std::vector<std::string> listed;  // the option names that begin a help line
  for (const auto& line : lines_of(help)) {
    // rfind with position 0 tests for a prefix; lines that don't start with an option are passed
    // over.
    if (line.rfind("  --", 0) != 0) continue;
    // Takes the name from after the indent to the next space: in "  --port ..." that space is at
    // 8, so 6 characters from 2 give "--port".
    listed.push_back(line.substr(2, line.find(' ', 2) - 2));
  }
  std::vector<std::string> table;
  for (const auto& o : qn::testing::fake_server_options()) {
    table.emplace_back(o.name);
    EXPECT_FALSE(o.help.empty()) << o.name;
    // The search below looks at single lines, so a help text with a line break in it could never
    // be found.
    EXPECT_EQ(o.help.find('\n'), std::string_view::npos) << o.name;
    // Its line names the value it takes and says what it does.
    const std::string head = o.value.empty() ? std::string(o.name) : std::string(o.name) + " " + std::string(o.value);
    bool found = false;
    for (const auto& line : lines_of(help)) {
      // The space after the head stops an option from matching a longer one that begins with the
      // same text.
      if (line.rfind("  " + head + " ", 0) == 0 && line.find(o.help) != std::string::npos) found = true;
    }
    EXPECT_TRUE(found) << "no help line for " << head << " in\n" << help;
  }
  // Compares order and repeats as well as names.
  EXPECT_EQ(listed, table) << help;
  EXPECT_NE(std::find(table.begin(), table.end(), "--help"), table.end());
}

// Runs the parser once for each option in the table, then checks one long command line field by
// field.
TEST(FakeServerOptions, TheParserTakesEveryOptionOfTheTable) {
  // A valid value for each option that takes one; an option of the table
  // missing here fails the test, so a new option needs its case.
  const std::vector<std::pair<std::string, std::string>> values = {
      {"--mode", "mtls"},           {"--port", "8443"},         {"--dir", "/tmp/pki"},
      {"--pairing-code", "qpc_1"},  {"--journey", "a.toml"},    {"--secrets", "s.toml"},
      {"--interval", "20s"},        {"--artifact", "art-2"},    {"--reports", "r.jsonl"},
      {"--config", "c.json"},
  };
  std::set<std::string> covered;
  for (const auto& o : qn::testing::fake_server_options()) {
    const std::string name(o.name);
    SCOPED_TRACE(name);
    // An option without a value is expected to ask for help. A flag that does something else would
    // need its own branch here.
    if (o.value.empty()) {
      const auto parsed = parse_fake_server_args({name});
      // The message is evaluated only if the check fails, so error is dereferenced only when it is
      // set.
      EXPECT_FALSE(parsed.error) << *parsed.error;
      EXPECT_TRUE(parsed.help);
      covered.insert(name);
      continue;
    }
    const auto it = std::find_if(values.begin(), values.end(), [&](const auto& v) { return v.first == name; });
    // Must stop the test, since the next step dereferences the iterator.
    ASSERT_NE(it, values.end()) << "no case for the table's option " << name;
    // --secrets and --interval go with --journey only.
    std::vector<std::string> args = {name, it->second};
    if (name == "--secrets" || name == "--interval") args.insert(args.end(), {"--journey", "a.toml"});
    const auto parsed = parse_fake_server_args(args);
    EXPECT_FALSE(parsed.error) << *parsed.error;
    EXPECT_FALSE(parsed.help);
    covered.insert(name);
  }
  // Each pass adds its name to the set, so the sizes differ only if the table holds a name twice.
  EXPECT_EQ(covered.size(), qn::testing::fake_server_options().size());

  // Where each value lands.
  const auto all = parse_fake_server_args({"--mode", "https", "--port", "65535", "--dir", "/d", "--pairing-code", "qpc_x",
                                           "--journey", "a.toml", "--secrets", "s.toml", "--journey", "b.toml",
                                           "--interval", "1m", "--artifact", "art", "--reports", "r"});
  ASSERT_FALSE(all.error) << *all.error;
  const FakeServerOptions& o = all.options;
  EXPECT_EQ(o.mode, "https");
  // The highest port taken; 65536 is refused in the test below.
  EXPECT_EQ(o.port, 65535);
  EXPECT_EQ(o.dir, "/d");
  EXPECT_EQ(o.pairing_code, "qpc_x");
  // --journey may be repeated and keeps its order, even with --secrets in between.
  EXPECT_EQ(o.journeys, (std::vector<std::string>{"a.toml", "b.toml"}));
  EXPECT_EQ(o.secrets, "s.toml");
  EXPECT_EQ(o.interval, "1m");
  EXPECT_EQ(o.artifact, "art");
  EXPECT_EQ(o.reports, "r");
  // Parsed apart from the long command line because --config excludes --journey.
  EXPECT_EQ(parse_fake_server_args({"--config", "c.json"}).options.config, "c.json");
  // -h is the short form of --help and also works after other options.
  EXPECT_TRUE(parse_fake_server_args({"--port", "1", "-h"}).help);
}

TEST(FakeServerOptions, RefusedCommandLinesSayWhy) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // A bare word is refused like an unknown option, with the same message. A missing value and an
  // empty one differ: "--mode" at the end needs a value, while "--port" with "" has one that is
  // not a number, so that message ends after the space. "80x" shows that the whole value must be a
  // number, not just its start. --reports may be given only once, unlike --journey.
  const std::vector<Case> cases = {
      {{"--nope"}, "unknown option --nope"},
      {{"journey.toml"}, "unknown option journey.toml"},
      {{"--mode"}, "--mode needs a value (MODE)"},
      {{"--mode", "ftp"}, "--mode: unknown mode ftp"},
      {{"--port", "65536"}, "--port: not a port number: 65536"},
      {{"--port", "-1"}, "--port: not a port number: -1"},
      {{"--port", "80x"}, "--port: not a port number: 80x"},
      {{"--port", ""}, "--port: not a port number: "},
      {{"--reports", "a", "--reports", "b"}, "--reports given twice"},
      {{"--config", "c.json", "--journey", "a.toml"}, "--config and --journey exclude each other"},
      {{"--secrets", "s.toml"}, "--secrets needs --journey"},
      {{"--interval", "20s"}, "--interval needs --journey"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const auto parsed = parse_fake_server_args(c.args);
    // Stops the test when no error is set, because the next line dereferences it.
    ASSERT_TRUE(parsed.error);
    EXPECT_EQ(*parsed.error, c.error);
    EXPECT_FALSE(parsed.help);
  }
}

}  // namespace
