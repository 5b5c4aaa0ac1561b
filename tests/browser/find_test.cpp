// Chromium discovery, command line and version: pure rules, tested as tables
// over a fake environment and a fake file system.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "browser/browser.hpp"

namespace qn {
namespace {

using browser::HostKind;
using browser::PathTest;

struct FakeFs {
  std::set<std::string> files;
  std::set<std::string> folders;
  std::set<std::string> not_executable;
};

struct FindCase {
  std::string name;
  HostKind host;
  std::optional<std::string> configured;
  std::map<std::string, std::string> env;
  FakeFs fs;
  std::optional<std::string> expected;
  browser::Display display = browser::Display::headed;
};

std::optional<std::string> run_case(const FindCase& c, std::vector<std::string>* probed = nullptr) {
  browser::EnvGetter env = [&](std::string_view name) -> std::optional<std::string> {
    auto it = c.env.find(std::string(name));
    if (it == c.env.end()) return std::nullopt;
    return it->second;
  };
  browser::PathProbe probe = [&](const std::string& path, PathTest test) {
    if (probed) probed->push_back(path);
    const bool file = c.fs.files.count(path) > 0;
    const bool folder = c.fs.folders.count(path) > 0;
    switch (test) {
      case PathTest::exists:
        return file || folder;
      case PathTest::is_file:
        return file;
      case PathTest::executable:
        return file && c.fs.not_executable.count(path) == 0;
    }
    return false;
  };
  return browser::find_chromium_with(c.configured, c.host, c.display, env, probe);
}

const std::string kPf = "C:\\Program Files";
const std::string kPf86 = "C:\\Program Files (x86)";
const std::string kLad = "C:\\Users\\u\\AppData\\Local";
const std::string kChrome = "\\Google\\Chrome\\Application\\chrome.exe";
const std::string kChromium = "\\Chromium\\Application\\chrome.exe";
const std::string kEdge = "\\Microsoft\\Edge\\Application\\msedge.exe";

std::map<std::string, std::string> windows_env(std::map<std::string, std::string> extra = {}) {
  std::map<std::string, std::string> env = {
      {"ProgramFiles", kPf}, {"ProgramFiles(x86)", kPf86}, {"LocalAppData", kLad}};
  for (auto& [k, v] : extra) env[k] = v;
  return env;
}

TEST(FindChromium, WindowsCandidateOrder) {
  const std::vector<FindCase> cases = {
      {"configured file wins over everything", HostKind::windows, "D:\\c\\chrome.exe",
       windows_env({{"QUARNEL_CHROMIUM", "D:\\q.exe"}}),
       {{"D:\\c\\chrome.exe", "D:\\q.exe", kPf + kChrome}, {}, {}}, "D:\\c\\chrome.exe"},
      {"missing configured path hides every other row", HostKind::windows, "D:\\missing.exe",
       windows_env({{"QUARNEL_CHROMIUM", "D:\\q.exe"}}), {{"D:\\q.exe", kPf + kChrome}, {}, {}},
       std::nullopt},
      {"configured folder is refused", HostKind::windows, "D:\\dir",
       windows_env(), {{kPf + kChrome}, {"D:\\dir"}, {}}, std::nullopt},
      {"QUARNEL_CHROMIUM first", HostKind::windows, std::nullopt,
       windows_env({{"QUARNEL_CHROMIUM", "D:\\q.exe"}, {"CHROME_PATH", "D:\\c.exe"}}),
       {{"D:\\q.exe", "D:\\c.exe", kPf + kChrome}, {}, {}}, "D:\\q.exe"},
      {"missing QUARNEL_CHROMIUM falls through to CHROME_PATH", HostKind::windows, std::nullopt,
       windows_env({{"QUARNEL_CHROMIUM", "D:\\gone.exe"}, {"CHROME_PATH", "D:\\c.exe"}}),
       {{"D:\\c.exe", kPf + kChrome}, {}, {}}, "D:\\c.exe"},
      {"QUARNEL_CHROMIUM may name a folder (exists)", HostKind::windows, std::nullopt,
       windows_env({{"QUARNEL_CHROMIUM", "D:\\dir"}}), {{kPf + kChrome}, {"D:\\dir"}, {}},
       "D:\\dir"},
      {"quoted CHROME_PATH is taken literally and misses", HostKind::windows, std::nullopt,
       windows_env({{"CHROME_PATH", "\"D:\\c.exe\""}}), {{"D:\\c.exe", kPf + kEdge}, {}, {}},
       kPf + kEdge},
      {"empty variable values are skipped", HostKind::windows, std::nullopt,
       windows_env({{"QUARNEL_CHROMIUM", ""}, {"CHROME_PATH", ""}}), {{"", kLad + kChrome}, {}, {}},
       kLad + kChrome},
      {"Chromium under ProgramFiles beats Chrome under LocalAppData", HostKind::windows,
       std::nullopt, windows_env(), {{kLad + kChrome, kPf + kChromium}, {}, {}}, kPf + kChromium},
      {"Chrome before Chromium in one folder", HostKind::windows, std::nullopt, windows_env(),
       {{kPf86 + kChromium, kPf86 + kChrome}, {}, {}}, kPf86 + kChrome},
      {"ProgramFiles before ProgramFiles(x86) for Chrome", HostKind::windows, std::nullopt,
       windows_env(), {{kPf86 + kChrome, kPf + kChrome}, {}, {}}, kPf + kChrome},
      {"Chrome beats Edge", HostKind::windows, std::nullopt, windows_env(),
       {{kPf86 + kEdge, kLad + kChromium}, {}, {}}, kLad + kChromium},
      {"Edge under ProgramFiles(x86) before ProgramFiles", HostKind::windows, std::nullopt,
       windows_env(), {{kPf + kEdge, kPf86 + kEdge}, {}, {}}, kPf86 + kEdge},
      {"unset ProgramFiles(x86) is left out", HostKind::windows, std::nullopt,
       {{"ProgramFiles", kPf}}, {{kPf86 + kChrome, kPf + kEdge}, {}, {}}, kPf + kEdge},
      {"a folder named chrome.exe at an install location is taken", HostKind::windows,
       std::nullopt, windows_env(), {{}, {kPf + kChrome}, {}}, kPf + kChrome},
      {"base ending with a separator gets no second one", HostKind::windows, std::nullopt,
       {{"ProgramFiles", "C:\\PF\\"}}, {{"C:\\PF\\Google\\Chrome\\Application\\chrome.exe"}, {}, {}},
       "C:\\PF\\Google\\Chrome\\Application\\chrome.exe"},
      {"PATH folder order beats name order", HostKind::windows, std::nullopt,
       {{"PATH", "C:\\a;C:\\b"}}, {{"C:\\a\\msedge.exe", "C:\\b\\chrome.exe"}, {}, {}},
       "C:\\a\\msedge.exe"},
      {"chrome.exe before msedge.exe in one PATH folder", HostKind::windows, std::nullopt,
       {{"PATH", "C:\\a"}}, {{"C:\\a\\msedge.exe", "C:\\a\\chrome.exe"}, {}, {}},
       "C:\\a\\chrome.exe"},
      {"a folder named chrome.exe on PATH is not taken", HostKind::windows, std::nullopt,
       {{"PATH", "C:\\a;C:\\b"}}, {{"C:\\b\\chrome.exe"}, {"C:\\a\\chrome.exe"}, {}},
       "C:\\b\\chrome.exe"},
      {"quoted PATH folder with a semicolon", HostKind::windows, std::nullopt,
       {{"PATH", "\"C:\\x;y\";C:\\z"}}, {{"C:\\x;y\\chrome.exe", "C:\\z\\chrome.exe"}, {}, {}},
       "C:\\x;y\\chrome.exe"},
      {"PATH unset and nothing installed", HostKind::windows, std::nullopt, windows_env(),
       {{"C:\\a\\chrome.exe"}, {}, {}}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run_case(c), c.expected) << c.name;
  }
}

TEST(FindChromium, WindowsInstallListOrderIsExact) {
  FindCase c{"", HostKind::windows, std::nullopt,
             windows_env({{"QUARNEL_CHROMIUM", "Q"}, {"CHROME_PATH", "C"}, {"PATH", "P1;P2"}}),
             {}, std::nullopt};
  std::vector<std::string> probed;
  EXPECT_EQ(run_case(c, &probed), std::nullopt);
  const std::vector<std::string> expected = {
      "Q", "C",
      kPf + kChrome, kPf + kChromium, kPf86 + kChrome, kPf86 + kChromium, kLad + kChrome,
      kLad + kChromium, kPf86 + kEdge, kPf + kEdge,
      "P1\\chrome.exe", "P1\\msedge.exe", "P2\\chrome.exe", "P2\\msedge.exe"};
  EXPECT_EQ(probed, expected);
}

TEST(FindChromium, SplitWindowsPathList) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"a;b", {"a", "b"}},
      {"", {""}},
      {"a;;b", {"a", "", "b"}},
      {"\"a;b\";c", {"a;b", "c"}},
      {"C:\\Pro\"gram;Fi\"les;d", {"C:\\Program;Files", "d"}},
      {"\"unterminated;x", {"unterminated;x"}},
  };
  for (const auto& [value, folders] : cases) {
    EXPECT_EQ(browser::split_windows_path_list(value), folders) << value;
  }
}

TEST(FindChromium, PosixCandidateOrder) {
  const std::vector<FindCase> cases = {
      {"configured path alone", HostKind::posix, "/opt/c/chrome", {{"QUARNEL_CHROMIUM", "/q"}},
       {{"/opt/c/chrome", "/q", "/usr/bin/chromium"}, {}, {}}, "/opt/c/chrome"},
      {"missing configured path: no search", HostKind::posix, "/nope", {},
       {{"/usr/bin/chromium"}, {}, {}}, std::nullopt},
      {"QUARNEL_CHROMIUM before CHROME_PATH", HostKind::posix, std::nullopt,
       {{"QUARNEL_CHROMIUM", "/q"}, {"CHROME_PATH", "/c"}}, {{"/q", "/c", "/usr/bin/chromium"}, {}, {}},
       "/q"},
      {"CHROME_PATH before install paths", HostKind::posix, std::nullopt,
       {{"QUARNEL_CHROMIUM", "/gone"}, {"CHROME_PATH", "/c"}}, {{"/c", "/usr/bin/chromium"}, {}, {}},
       "/c"},
      {"Debian's binary before its launcher", HostKind::posix, std::nullopt, {},
       {{"/usr/bin/chromium", "/usr/lib/chromium/chromium"}, {}, {}}, "/usr/lib/chromium/chromium"},
      {"/usr/bin/chromium first of the other install paths", HostKind::posix, std::nullopt, {},
       {{"/usr/bin/google-chrome", "/usr/bin/chromium"}, {}, {}}, "/usr/bin/chromium"},
      {"google-chrome before chromium-browser", HostKind::posix, std::nullopt, {},
       {{"/usr/bin/chromium-browser", "/usr/bin/google-chrome"}, {}, {}}, "/usr/bin/google-chrome"},
      {"edge when alone", HostKind::posix, std::nullopt, {},
       {{"/usr/bin/microsoft-edge"}, {}, {}}, "/usr/bin/microsoft-edge"},
      {"PATH after the install paths", HostKind::posix, std::nullopt,
       {{"PATH", "/usr/local/bin:/home/u/bin"}}, {{"/home/u/bin/chromium"}, {}, {}},
       "/home/u/bin/chromium"},
      {"PATH folder order beats name order", HostKind::posix, std::nullopt,
       {{"PATH", "/a:/b"}}, {{"/a/microsoft-edge", "/b/chromium"}, {}, {}}, "/a/microsoft-edge"},
      {"not executable on PATH is skipped", HostKind::posix, std::nullopt, {{"PATH", "/a:/b"}},
       {{"/a/chromium", "/b/google-chrome"}, {}, {"/a/chromium"}}, "/b/google-chrome"},
      {"empty PATH entries are skipped", HostKind::posix, std::nullopt, {{"PATH", "::/b"}},
       {{"/chromium", "chromium", "/b/chromium-browser"}, {}, {}}, "/b/chromium-browser"},
      {"nothing anywhere", HostKind::posix, std::nullopt, {{"PATH", "/a"}}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run_case(c), c.expected) << c.name;
  }
}

TEST(FindChromium, PosixProbeOrderIsExact) {
  FindCase c{"", HostKind::posix, std::nullopt, {{"PATH", "/p"}}, {}, std::nullopt};
  std::vector<std::string> probed;
  EXPECT_EQ(run_case(c, &probed), std::nullopt);
  const std::vector<std::string> expected = {
      "/usr/lib/chromium/chromium", "/usr/bin/chromium", "/usr/bin/google-chrome", "/usr/bin/google-chrome-stable",
      "/usr/bin/chromium-browser", "/usr/bin/microsoft-edge", "/usr/bin/microsoft-edge-stable",
      "/opt/google/chrome/chrome", "/opt/microsoft/msedge/msedge",
      "/p/chromium", "/p/google-chrome", "/p/google-chrome-stable", "/p/chromium-browser",
      "/p/microsoft-edge"};
  EXPECT_EQ(probed, expected);
}

// Headless, Chromium's headless shell comes first where it is installed; a
// headed browser never gets it, and what is named (configured, the
// environment) still wins.
TEST(FindChromium, PosixHeadlessPrefersTheHeadlessShell) {
  constexpr auto headless = browser::Display::headless;
  const std::string shell = "/usr/lib/chromium/chromium-headless-shell";
  const FakeFs both{{shell, "/usr/lib/chromium/chromium"}, {}, {}};
  const std::vector<FindCase> cases = {
      {"the shell before Debian's binary", HostKind::posix, std::nullopt, {}, both, shell, headless},
      {"headed: never the shell", HostKind::posix, std::nullopt, {}, both, "/usr/lib/chromium/chromium"},
      {"headed with only the shell installed: nothing", HostKind::posix, std::nullopt, {},
       {{shell}, {}, {}}, std::nullopt},
      {"the launcher's copy when the package's is missing", HostKind::posix, std::nullopt, {},
       {{"/usr/bin/chromium-headless-shell", "/usr/lib/chromium/chromium"}, {}, {}},
       "/usr/bin/chromium-headless-shell", headless},
      {"no shell: the full browser", HostKind::posix, std::nullopt, {},
       {{"/usr/bin/google-chrome"}, {}, {}}, "/usr/bin/google-chrome", headless},
      {"a configured path wins", HostKind::posix, "/opt/c/chrome", {}, {{"/opt/c/chrome", shell}, {}, {}},
       "/opt/c/chrome", headless},
      {"QUARNEL_CHROMIUM wins", HostKind::posix, std::nullopt, {{"QUARNEL_CHROMIUM", "/q"}},
       {{"/q", shell}, {}, {}}, "/q", headless},
      {"first in a PATH folder", HostKind::posix, std::nullopt, {{"PATH", "/a:/b"}},
       {{"/a/chromium", "/a/chromium-headless-shell"}, {}, {}}, "/a/chromium-headless-shell", headless},
      {"PATH folder order still first", HostKind::posix, std::nullopt, {{"PATH", "/a:/b"}},
       {{"/a/chromium", "/b/chromium-headless-shell"}, {}, {}}, "/a/chromium", headless},
      {"headed: not on PATH either", HostKind::posix, std::nullopt, {{"PATH", "/a"}},
       {{"/a/chromium-headless-shell"}, {}, {}}, std::nullopt},
      {"Windows has no shell row", HostKind::windows, std::nullopt, windows_env({{"PATH", "C:\\a"}}),
       {{"C:\\a\\chromium-headless-shell", shell}, {}, {}}, std::nullopt, headless},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run_case(c), c.expected) << c.name;
  }

  FindCase order{"", HostKind::posix, std::nullopt, {{"PATH", "/p"}}, {}, std::nullopt, headless};
  std::vector<std::string> probed;
  EXPECT_EQ(run_case(order, &probed), std::nullopt);
  const std::vector<std::string> expected = {
      shell, "/usr/bin/chromium-headless-shell",
      "/usr/lib/chromium/chromium", "/usr/bin/chromium", "/usr/bin/google-chrome", "/usr/bin/google-chrome-stable",
      "/usr/bin/chromium-browser", "/usr/bin/microsoft-edge", "/usr/bin/microsoft-edge-stable",
      "/opt/google/chrome/chrome", "/opt/microsoft/msedge/msedge",
      "/p/chromium-headless-shell", "/p/chromium", "/p/google-chrome", "/p/google-chrome-stable",
      "/p/chromium-browser", "/p/microsoft-edge"};
  EXPECT_EQ(probed, expected);
}

TEST(FindChromium, RealFileSystem) {
  // The configured path alone: a missing one gives nothing even though other
  // candidates may exist on this machine.
  EXPECT_EQ(browser::find_chromium(std::filesystem::path("/nonexistent/chromium"), browser::Display::headless), std::nullopt);
  // A folder is not an executable.
  EXPECT_EQ(browser::find_chromium(std::filesystem::path("/tmp"), browser::Display::headless), std::nullopt);
  const auto self = std::filesystem::canonical("/proc/self/exe");
  EXPECT_EQ(browser::find_chromium(self, browser::Display::headless), self);
}

TEST(ChromiumArgs, FixedOrderAndConditions) {
  const std::vector<std::string> fixed = {
      "--no-first-run", "--no-default-browser-check", "--disable-background-networking",
      "--disable-background-timer-throttling", "--disable-backgrounding-occluded-windows",
      "--disable-renderer-backgrounding", "--disable-breakpad",
      "--disable-client-side-phishing-detection", "--disable-component-update",
      "--disable-default-apps", "--disable-extensions", "--disable-sync",
      "--disable-features=Translate,OptimizationHints,MediaRouter,AutofillServerCommunication,"
      "InterestFeedContentSuggestions,WebUIOmniboxPopup,WebUIOmniboxAimPopup,PreloadTopChromeWebUI,"
      "NetworkTimeServiceQuerying,SpareRendererForSitePerProcess",
      "--enable-features=NetworkServiceInProcess2",
      "--disable-domain-reliability", "--disable-popup-blocking", "--metrics-recording-only",
      "--password-store=basic", "--use-mock-keychain", "--mute-audio", "--hide-scrollbars",
      "--force-color-profile=srgb", "--webrtc-ip-handling-policy=disable_non_proxied_udp",
      "--force-webrtc-ip-handling-policy=disable_non_proxied_udp", "--site-per-process",
      "--no-proxy-server", "--component-updater=url-source=about:blank", "--no-startup-window"};
  ASSERT_EQ(fixed.size(), 28u);

  struct Case {
    std::string name;
    browser::LaunchOptions options;
    std::vector<std::string> tail;  // after the fixed switches
    bool small_shared_memory = false;
  };
  const std::vector<Case> cases = {
      {"defaults", {}, {"--headless"}},
      {"headed", {{}, std::nullopt, true, false}, {}},
      {"no sandbox", {{}, std::nullopt, false, true}, {"--headless", "--no-sandbox"}},
      {"extra args last, unfiltered, no startup address after them",
       {{"--lang=de", "--headless", "--no-sandbox"}, std::nullopt, true, true},
       {"--no-sandbox", "--lang=de", "--headless", "--no-sandbox"}},
      {"small shared memory", {}, {"--disable-dev-shm-usage", "--headless"}, true},
  };
  const std::filesystem::path profile = "/tmp/quarnel-chromium-x";
  for (const auto& c : cases) {
    auto args = browser::chromium_args(c.options, profile, c.small_shared_memory);
    // DevTools on the inherited pipes, never on a port.
    std::vector<std::string> expected = {"--remote-debugging-pipe",
                                         "--user-data-dir=/tmp/quarnel-chromium-x"};
    expected.insert(expected.end(), fixed.begin(), fixed.end());
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(args, expected) << c.name;
  }
}

TEST(BrowserVersion, FromProduct) {
  const std::vector<std::pair<nlohmann::json, std::string>> cases = {
      {{{"product", "HeadlessChrome/120.0.6099.109"}}, "120.0.6099.109"},
      {{{"product", "Chrome/156.0.8078.149"}}, "156.0.8078.149"},
      {{{"product", "NoSlash"}}, "NoSlash"},
      {{{"product", "a/b/c"}}, "c"},
      {{{"product", "trailing/"}}, ""},
      {{{"product", 12}}, ""},
      {{{"other", "x"}}, ""},
      {nullptr, ""},
  };
  for (const auto& [answer, version] : cases) {
    EXPECT_EQ(browser::version_from_answer(answer), version) << answer.dump();
  }
}

TEST(BrowserStart, StartingContext) {
  EXPECT_EQ(browser::starting_context("/usr/bin/x", "No such file or directory (os error 2)"),
            "starting /usr/bin/x: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace qn
