// The surface as the one boundary between the journey operations and what
// they drive, checked over the source tree: DevTools commands are sent only
// by the page driver and the browser module, worker requests are built only
// by the desktop module and the surface (the worker serves them), and the
// runner and exploration never look inside a surface (its kind, its page,
// its app, the content of its elements).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Rule {
  const char* what;
  // Texts one of which a line must hold before the pattern is tried (std::regex is slow).
  std::vector<std::string> hints;
  std::regex pattern;
  // Path prefixes under src/ where the rule applies (empty: everywhere) and
  // where what it names belongs.
  std::vector<std::string> applies_in;
  std::vector<std::string> belongs_in;
};

const std::vector<Rule>& rules() {
  static const std::vector<Rule> table{
      {"a DevTools command",
       {"\"", "send_command"},
       std::regex(R"re("(Input|Runtime|Accessibility|Browser|Target|Page|Network|Fetch|DOM|Emulation)\.[a-z][A-Za-z]*"|cdp::send_commands?\b)re"),
       {},
       {"page/", "browser/"}},
      {"a worker request",
       {"desktop::", "client::", "call_windows"},
       std::regex(R"re(\bdesktop::op::|\bdesktop::Op\b|\bclient::request\(|\bclient::call<|\bcall_windows\()re"),
       {},
       {"desktop/", "surface/", "worker/"}},
      {"the inside of a surface",
       {"page", "app", "desktop::", "Surface", "ElementAccess", "LocatedElement", "internal", "->"},
       std::regex(R"re(\bpage::(?!allowed_hosts\b|SparePages\b)[A-Za-z_]+|\bdesktop::(?!client::DesktopClient\b)[A-Za-z_]+|\b(PageSurface|AppSurface|ElementAccess|LocatedElement::value)\b|surface/internal\.hpp|(\.|->)(page|app)\(\)|\bis_(page|app)\(|->(connection|state)\b(?!\())re"),
       {"runner/", "explore/"},
       {}},
  };
  return table;
}

bool starts_with_any(const std::string& path, const std::vector<std::string>& prefixes) {
  for (const auto& p : prefixes)
    if (path.rfind(p, 0) == 0) return true;
  return false;
}

// "path:line: what: text" for each line of `text` (a file at `path` under
// src/) that breaks a rule. Lines that are comments as a whole do not count.
std::vector<std::string> breaches(const std::string& path, const std::string& text) {
  std::vector<std::string> found;
  std::istringstream in(text);
  std::size_t number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line.compare(first, 2, "//") == 0) continue;
    for (const auto& rule : rules()) {
      if (!rule.applies_in.empty() && !starts_with_any(path, rule.applies_in)) continue;
      if (starts_with_any(path, rule.belongs_in)) continue;
      bool hinted = false;
      for (const auto& h : rule.hints) hinted = hinted || line.find(h) != std::string::npos;
      if (hinted && std::regex_search(line, rule.pattern))
        found.push_back(path + ":" + std::to_string(number) + ": " + rule.what + ": " + line.substr(first));
    }
  }
  return found;
}

TEST(SurfaceBoundary, TheCheckTellsWhereEachKindOfCodeBelongs) {
  struct Case {
    const char* path;
    const char* line;
    bool breach;
  };
  const Case cases[] = {
      // DevTools commands.
      {"runner/ops.cpp", R"(  const auto m = key ? "Input.dispatchKeyEvent"sv : "Input.dispatchMouseEvent"sv;)", true},
      {"runner/ops.cpp", R"(  auto a = co_await browser::cdp::send_command(*c, "Browser.getVersion", json::object());)", true},
      {"surface/surface.cpp", R"(  auto ax = co_await page::call(p, "Accessibility.getPartialAXTree"sv, std::move(params));)",
       true},
      {"page/release.cpp", R"(    const std::string_view method = key ? "Input.dispatchKeyEvent"sv : "x"sv;)", false},
      {"browser/cdp.cpp", R"(  co_return co_await send_commands(connection, std::move(commands));)", false},
      {"runner/ops.cpp", R"(  const std::string shown = "the page's Input.value";)", false},
      // Worker requests.
      {"runner/ops.cpp", R"(    desktop::op::Click click;)", true},
      {"explore/explore.cpp", R"(    auto windows = co_await desktop::client::call_windows(app->desktop_client);)", true},
      {"engines/engines.cpp", R"(  auto answer = co_await client::request(worker, std::move(op));)", true},
      {"surface/app.cpp", R"(  desktop::Op request(std::in_place_type<op::Snapshot>);)", false},
      {"desktop/client.cpp", R"(  co_return co_await client::request(std::move(c), std::move(op));)", false},
      // The command line's desktop commands call the client's typed requests.
      {"agent/desktop_cmd.cpp", R"(  qn::desktop::Op close = qn::desktop::op::Close{};)", true},
      {"agent/desktop_cmd.cpp", R"(  auto opened = co_await client::request(worker, std::move(open));)", true},
      {"agent/desktop_cmd.cpp", R"(  auto closed = co_await client::call_close(worker);)", false},
      // The inside of a surface, seen from the runner and exploration.
      {"runner/ops.cpp", R"(  if (const qn::page::Page* page = ctx.surface.page()) {)", true},
      {"runner/loop.cpp", R"(  if (page->connection && browser::is_unresponsive(*page->connection)) {)", true},
      {"explore/explore.cpp", R"(  return page->state->crashed.load();)", true},
      {"runner/ops.cpp", R"(    const auto* de = std::get_if<desktop::Element>(&element->value);)", true},
      {"runner/ops.cpp", R"(  if (ctx.surface.is_page() && selector->is_desktop())", true},
      {"runner/ops.cpp", R"(#include "surface/internal.hpp")", true},
      {"runner/loop.cpp", R"(    std::vector<std::string> hosts = page::allowed_hosts(url, entries);)", false},
      {"runner/loop.cpp", R"(    browser_engine->spares->prepare(ex, browser_engine->browser->connection(), vp, hosts);)", false},
      {"runner/runner.hpp", R"(    std::shared_ptr<desktop::client::DesktopClient> client;)", false},
      {"surface/page.cpp", R"(  if (page_.state && page_.state->crashed.load()) return true;)", false},
      {"service/manual.cpp", R"(  const auto* p = surface.page();)", false},
      // Comments as a whole are not code.
      {"runner/ops.cpp", R"(  // The page surface sends "Input.dispatchKeyEvent" itself.)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(!breaches(c.path, c.line).empty(), c.breach) << c.path << ": " << c.line;
}

TEST(SurfaceBoundary, TheSourceTreeKeepsIt) {
  const fs::path src = fs::path(QN_SOURCE_DIR) / "src";
  std::vector<std::string> found;
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    for (auto& b : breaches(fs::relative(entry.path(), src).generic_string(), text.str())) found.push_back(std::move(b));
    ++files;
  }
  EXPECT_GT(files, 100u);
  std::string all;
  for (const auto& f : found) all += f + "\n";
  EXPECT_TRUE(found.empty()) << all;
}

}  // namespace
