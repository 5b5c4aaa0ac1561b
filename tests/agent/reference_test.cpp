// The reference in docs/ stays whole: every member of the journey API (read
// from the table of operations the script check, the engine and the runner
// use) has its section in docs/app-api.md and its declaration in the
// TypeScript file for editors, with the parameters the table gives it; every
// key of agent.toml (read from the list the configuration reader uses) has
// its row in docs/agent-config.md; neither names a member or key that does
// not exist; the declaration file is where the script check's messages
// say it is; every member's section shows an example the script check
// accepts; the README and both references give Chromium's search order
// as the search follows it; the section of the operations page that the
// agent.toml install writes points at is there and lists every key; and the
// links between the pages land on a heading.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "agent/cli.hpp"
#include "agent/file_config.hpp"
#include "api/operations.hpp"
#include "browser/browser.hpp"
#include "host/install.hpp"
#include "script/check.hpp"
#include "support/child_process.hpp"

namespace {

namespace fs = std::filesystem;

fs::path docs() { return fs::path(QN_SOURCE_DIR) / "docs"; }

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The parameter names of an operation, as its table row gives them.
std::vector<std::string> table_params(const qn::api::Operation& op) {
  std::vector<std::string> out;
  for (const auto& p : op.params()) out.emplace_back(p.name);
  return out;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// Splits a parameter list at the commas outside brackets.
std::vector<std::string> split_params(const std::string& list) {
  std::vector<std::string> out;
  std::string current;
  int depth = 0;
  for (char c : list) {
    if (c == '(' || c == '{' || c == '[' || c == '<') ++depth;
    if (c == ')' || c == '}' || c == ']' || c == '>') --depth;
    if (c == ',' && depth == 0) {
      out.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  if (list.find_first_not_of(" \t") != std::string::npos) out.push_back(current);
  return out;
}

// "opts?: WaitForOptions | null" -> "opts".
std::string param_name(const std::string& declaration) {
  static const std::regex name(R"(^\s*(?:\.\.\.)?([A-Za-z_$][A-Za-z0-9_$]*))");
  std::smatch m;
  return std::regex_search(declaration, m, name) ? m[1].str() : declaration;
}

TEST(Reference, EveryMemberOfAppHasItsSectionWithItsParameters) {
  const std::string text = qn::testing::read_text_file(docs() / "app-api.md");
  ASSERT_FALSE(text.empty());
  // "### `app.waitFor(sel, opts)`"
  static const std::regex heading(R"(^### `app\.([A-Za-z]+)\(([^)]*)\)`$)");
  std::map<std::string, std::string> sections;  // member -> its parameters as written
  for (const auto& line : lines_of(text)) {
    std::smatch m;
    if (!std::regex_match(line, m, heading)) continue;
    EXPECT_TRUE(qn::api::find_operation(m[1].str()) != nullptr)
        << "the reference documents app." << m[1] << ", which app has not";
    EXPECT_TRUE(sections.emplace(m[1].str(), m[2].str()).second) << "two sections for app." << m[1];
  }
  for (const auto& op : qn::api::kOperations) {
    const std::string name(op.name);
    auto it = sections.find(name);
    if (it == sections.end()) {
      ADD_FAILURE() << "docs/app-api.md has no section \"### `app." << name << "(" << joined(table_params(op)) << ")`\"";
      continue;
    }
    EXPECT_EQ(it->second, joined(table_params(op))) << "the parameters of app." << name;
  }
}

TEST(Reference, TheDeclarationFileDeclaresEveryMemberWithItsParameters) {
  const std::string text = qn::testing::read_text_file(docs() / "catalog" / "journey" / "api.d.ts");
  ASSERT_FALSE(text.empty());
  // The members of `interface App`, one declaration a line (overloads too).
  static const std::regex member(R"(^\s+([A-Za-z]+)\((.*)\)\s*:.*;\s*$)");
  std::map<std::string, std::vector<std::vector<std::string>>> declared;
  bool inside = false;
  for (const auto& line : lines_of(text)) {
    if (line == "interface App {") {
      inside = true;
      continue;
    }
    if (inside && line == "}") break;
    std::smatch m;
    if (!inside || !std::regex_match(line, m, member)) continue;
    std::vector<std::string> names;
    for (const auto& p : split_params(m[2].str())) names.push_back(param_name(p));
    declared[m[1].str()].push_back(std::move(names));
  }
  ASSERT_TRUE(inside) << "api.d.ts declares no `interface App {`";
  for (const auto& [name, overloads] : declared)
    EXPECT_TRUE(qn::api::find_operation(name) != nullptr) << "api.d.ts declares app." << name << ", which app has not";
  for (const auto& op : qn::api::kOperations) {
    const std::string name(op.name);
    auto it = declared.find(name);
    if (it == declared.end()) {
      ADD_FAILURE() << "api.d.ts does not declare app." << name;
      continue;
    }
    for (const auto& names : it->second) EXPECT_EQ(joined(names), joined(table_params(op))) << "app." << name;
  }
}

TEST(Reference, EveryKeyOfAgentTomlHasItsRow) {
  const std::string text = qn::testing::read_text_file(docs() / "agent-config.md");
  ASSERT_FALSE(text.empty());
  // The rows of the key table: the table whose header begins "| key | type |".
  std::set<std::string> rows;
  bool inside = false;
  static const std::regex row(R"(^\| `([^`]+)` \|)");
  for (const auto& line : lines_of(text)) {
    if (line.rfind("| key | type |", 0) == 0) {
      inside = true;
      continue;
    }
    if (!inside) continue;
    if (line.rfind("|", 0) != 0) break;
    std::smatch m;
    if (std::regex_search(line, m, row)) {
      EXPECT_TRUE(rows.insert(m[1].str()).second) << "two rows for " << m[1];
    }
  }
  ASSERT_FALSE(rows.empty()) << "docs/agent-config.md has no table beginning \"| key | type |\"";
  const auto& keys = qn::agent::FileConfig::keys();
  for (const auto& key : keys) EXPECT_EQ(rows.count(std::string(key)), 1u) << "docs/agent-config.md has no row for " << key;
  for (const auto& r : rows)
    EXPECT_TRUE(std::find(keys.begin(), keys.end(), r) != keys.end())
        << "docs/agent-config.md documents " << r << ", which agent.toml does not take";
}

// The "## " headings of a Markdown text, without the marks.
std::vector<std::string> headings(const std::string& text, const std::string& marks = "## ") {
  std::vector<std::string> out;
  bool fenced = false;
  for (const auto& line : lines_of(text)) {
    if (line.rfind("```", 0) == 0) fenced = !fenced;
    if (!fenced && line.rfind(marks, 0) == 0 && line.size() > marks.size() && line[marks.size()] != '#')
      out.push_back(line.substr(marks.size()));
  }
  return out;
}

// The first line of the agent.toml that install writes names a numbered
// section of a page in docs/: the page has it, its sections are numbered
// 1, 2, ... in order (so the number finds it), it is the one about
// agent.toml, and its key table lists exactly the keys the file takes.
TEST(Reference, TheSectionTheInstalledAgentTomlNamesIsThere) {
  qn::host::InstallRequest request;
  request.server_url = "https://q.example";
  const auto written = qn::host::render_agent_toml(request, std::nullopt);
  ASSERT_TRUE(written);
  const std::string first = written->substr(0, written->find('\n'));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(first, m, std::regex(R"(\((docs/[A-Za-z0-9_./-]+\.md) §([0-9]+)\))"))) << first;
  const std::string page = m[1].str();
  const int number = std::stoi(m[2].str());
  const std::string text = qn::testing::read_text_file(fs::path(QN_SOURCE_DIR) / page);
  ASSERT_FALSE(text.empty()) << page << " is missing";

  const auto sections = headings(text);
  ASSERT_GE(sections.size(), static_cast<std::size_t>(number)) << page << " has no section " << number;
  for (std::size_t i = 0; i < sections.size(); ++i) {
    EXPECT_EQ(sections[i].rfind(std::to_string(i + 1) + ". ", 0), 0u)
        << page << ": section " << i + 1 << " is headed \"" << sections[i] << "\"";
  }
  const std::string& heading = sections[static_cast<std::size_t>(number) - 1];
  EXPECT_NE(heading.find("agent.toml"), std::string::npos) << page << " §" << number << " is \"" << heading << "\"";

  // The section's text, and the keys its table has rows for.
  const std::size_t from = text.find("\n## " + heading + "\n");
  ASSERT_NE(from, std::string::npos);
  std::string section = text.substr(from + 1);
  if (const auto next = section.find("\n## "); next != std::string::npos) section.resize(next);
  std::set<std::string> rows;
  static const std::regex row(R"(^\| `([a-z_]+)` \|)");
  for (const auto& line : lines_of(section)) {
    std::smatch r;
    if (std::regex_search(line, r, row)) {
      EXPECT_TRUE(rows.insert(r[1].str()).second) << "two rows for " << r[1];
    }
  }
  const auto& keys = qn::agent::FileConfig::keys();
  EXPECT_EQ(rows, std::set<std::string>(keys.begin(), keys.end())) << page << " §" << number;
  // It shows the first line as install writes it.
  EXPECT_NE(section.find("\n" + first + "\n"), std::string::npos) << page << " §" << number << " does not show " << first;
}

// The anchor a heading gets: lower case, blanks made hyphens, and nothing
// but letters, digits, hyphens and underscores kept.
std::string anchor_of(const std::string& heading) {
  std::string out;
  for (char c : heading) {
    if (c == ' ') {
      out += '-';
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') {
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  return out;
}

TEST(Reference, LinksBetweenThePagesLandOnAHeading) {
  std::map<std::string, std::set<std::string>> anchors;  // page name -> its anchors
  for (const auto& entry : fs::directory_iterator(docs())) {
    if (entry.path().extension() != ".md") continue;
    const std::string text = qn::testing::read_text_file(entry.path());
    auto& set = anchors[entry.path().filename().string()];
    for (const char* marks : {"# ", "## ", "### ", "#### "}) {
      for (const auto& h : headings(text, marks)) set.insert(anchor_of(h));
    }
  }
  ASSERT_TRUE(anchors.count("operations.md"));
  static const std::regex link(R"(\]\(([A-Za-z0-9_.-]*\.md)?(#[^)]*)?\))");
  for (const auto& [page, own] : anchors) {
    const std::string text = qn::testing::read_text_file(docs() / page);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), link); it != std::sregex_iterator(); ++it) {
      const std::string target = (*it)[1].matched ? (*it)[1].str() : page;
      if (!(*it)[1].matched && !(*it)[2].matched) continue;
      ASSERT_TRUE(anchors.count(target)) << page << " links " << (*it)[0] << ", a page docs/ does not have";
      if ((*it)[2].matched) {
        EXPECT_TRUE(anchors.at(target).count((*it)[2].str().substr(1)))
            << page << " links " << (*it)[0] << ", a heading " << target << " does not have";
      }
    }
  }
}

TEST(Reference, TheScriptCheckNamesTheDeclarationFile) {
  // Both messages that point to the declarations name the same path.
  for (const char* script : {"page.click('#a');", "await app.click('#a');"}) {
    const auto problems = qn::script::check::check_script(script);
    std::smatch m;
    std::string named;
    for (const auto& p : problems) {
      if (std::regex_search(p, m, std::regex(R"(see (/[^ )]+\.d\.ts)\))"))) named = m[1].str();
    }
    ASSERT_FALSE(named.empty()) << script;
    EXPECT_TRUE(fs::is_regular_file(docs() / named.substr(1))) << "docs" << named << " is missing";
  }
}

TEST(Reference, TheReadmeLinksTheReference) {
  const std::string readme = qn::testing::read_text_file(fs::path(QN_SOURCE_DIR) / "README.md");
  for (const auto& entry : fs::recursive_directory_iterator(docs())) {
    if (!entry.is_regular_file()) continue;
    const std::string path = "docs/" + fs::relative(entry.path(), docs()).generic_string();
    EXPECT_NE(readme.find("(" + path + ")"), std::string::npos) << "README.md does not link " << path;
  }
}

// What the README and the agent.toml reference say of the general help: the
// commands it leaves out are named, exactly those (each still accepted).
TEST(Reference, TheCommandsTheGeneralHelpLeavesOutAreNamed) {
  const auto exit_of = [](std::vector<std::string> args) {
    args.insert(args.begin(), "quarnel-agent");
    auto parsed = qn::agent::parse_args(args, [](std::string_view) { return std::optional<std::string>(); });
    const auto* exit = std::get_if<qn::agent::ParseExit>(&parsed);
    return exit ? *exit : qn::agent::ParseExit{-1, "", "parsed"};
  };
  const std::string general = exit_of({"--help"}).out;
  std::set<std::string> hidden;
  for (const char* command :
       {"run", "journey", "explore", "desktop", "desktop-worker", "install", "uninstall", "service"}) {
    ASSERT_EQ(exit_of({command, "--help"}).code, 0) << command;
    if (general.find(std::string("\n  ") + command + " ") == std::string::npos) hidden.insert(command);
  }
  ASSERT_FALSE(hidden.empty()) << general;
  const std::string lead = "`quarnel-agent --help` lists the commands (";
  for (const fs::path& file : {fs::path(QN_SOURCE_DIR) / "README.md", docs() / "agent-config.md"}) {
    const std::string text = qn::testing::read_text_file(file);
    const std::size_t at = text.find(lead);
    ASSERT_NE(at, std::string::npos) << file;
    const std::string said = text.substr(at + lead.size(), text.find(')', at) - at - lead.size());
    std::set<std::string> named;
    const std::regex quoted("`([a-z][a-z-]*)`");
    for (auto it = std::sregex_iterator(said.begin(), said.end(), quoted); it != std::sregex_iterator(); ++it) {
      named.insert((*it)[1].str());
    }
    EXPECT_EQ(named, hidden) << file << ": " << said;
  }
}

// The ```js blocks of a Markdown text, each with the heading it is under.
std::vector<std::pair<std::string, std::string>> js_blocks(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::string heading, block;
  bool inside = false;
  for (const auto& line : lines_of(text)) {
    if (!inside && line.rfind("#", 0) == 0) heading = line;
    if (!inside && line == "```js") {
      inside = true;
      block.clear();
    } else if (inside && line == "```") {
      inside = false;
      out.emplace_back(heading, block);
    } else if (inside) {
      block += line + "\n";
    }
  }
  return out;
}

TEST(Reference, EveryMemberOfAppShowsAnExampleTheScriptCheckAccepts) {
  const std::string text = qn::testing::read_text_file(docs() / "app-api.md");
  ASSERT_FALSE(text.empty());
  const auto blocks = js_blocks(text);
  ASSERT_FALSE(blocks.empty());
  // Every example is a script the check lets run.
  for (const auto& [heading, script] : blocks) {
    EXPECT_EQ(qn::script::check::check_script(script), std::vector<std::string>{}) << heading << "\n" << script;
  }
  // Each member's section has one that calls it.
  static const std::regex section(R"(^### `app\.([A-Za-z]+)\()");
  for (const auto& op : qn::api::kOperations) {
    const std::string name(op.name);
    bool shown = false;
    for (const auto& [heading, script] : blocks) {
      std::smatch m;
      if (std::regex_search(heading, m, section) && m[1] == name && script.find("app." + name + "(") != std::string::npos)
        shown = true;
    }
    EXPECT_TRUE(shown) << "the section of app." << name << " in docs/app-api.md shows no ```js example that calls it";
  }
}

// Where the README and the references say in which order Chromium is
// searched: the paragraph, or the table row, that names both CHROME_PATH
// and Debian's own binary.
std::string search_order_text(const std::string& text) {
  std::vector<std::string> units;
  std::string paragraph;
  const auto flush = [&] {
    if (!paragraph.empty()) units.push_back(paragraph);
    paragraph.clear();
  };
  for (const auto& line : lines_of(text)) {
    if (line.empty()) {
      flush();
    } else if (line.rfind("|", 0) == 0) {
      flush();
      units.push_back(line);  // a table's row stands alone
    } else {
      paragraph += line + " ";
    }
  }
  flush();
  std::string found;
  for (const auto& u : units) {
    if (u.find("`CHROME_PATH`") == std::string::npos || u.find("`/usr/lib/chromium/chromium`") == std::string::npos) continue;
    EXPECT_TRUE(found.empty()) << "the search order is told twice:\n" << found << "\n" << u;
    found = u;
  }
  return found;
}

TEST(Reference, ChromiumsSearchOrderIsTheOneTheSearchFollows) {
  // The order the search tries its candidates in, for a headless browser
  // with one folder on PATH.
  const std::string path_folder = "/qn-path-folder";
  std::vector<std::string> installs, path_names;
  const qn::browser::EnvGetter env = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "PATH") return path_folder;
    return std::nullopt;
  };
  const qn::browser::PathProbe probe = [&](const std::string& candidate, qn::browser::PathTest) {
    if (candidate.rfind(path_folder + "/", 0) == 0) {
      path_names.push_back(candidate.substr(path_folder.size() + 1));
    } else {
      installs.push_back(candidate);
    }
    return false;
  };
  EXPECT_FALSE(qn::browser::find_chromium_with(std::nullopt,
                                               qn::browser::Display::headless, env, probe));
  ASSERT_FALSE(installs.empty());
  ASSERT_FALSE(path_names.empty());

  for (const fs::path& file : {fs::path(QN_SOURCE_DIR) / "README.md", docs() / "journey-document.md", docs() / "agent-config.md"}) {
    SCOPED_TRACE(file.string());
    const std::string told = search_order_text(qn::testing::read_text_file(file));
    ASSERT_FALSE(told.empty()) << "no paragraph or row names both `CHROME_PATH` and `/usr/lib/chromium/chromium`";
    // The paths it names, and the names it looks for on PATH, in its order.
    std::vector<std::string> told_installs, told_names;
    const auto path_at = told.find("`PATH`");
    ASSERT_NE(path_at, std::string::npos) << told;
    static const std::regex quoted("`([^`]+)`");
    for (auto it = std::sregex_iterator(told.begin(), told.end(), quoted); it != std::sregex_iterator(); ++it) {
      const std::string token = (*it)[1].str();
      if (token.rfind("/", 0) == 0) told_installs.push_back(token);
      if (static_cast<std::size_t>(it->position(0)) > path_at &&
          std::find(path_names.begin(), path_names.end(), token) != path_names.end())
        told_names.push_back(token);
    }
    EXPECT_EQ(told_installs, installs) << told;
    EXPECT_EQ(told_names, path_names) << told;
  }
}

}  // namespace
