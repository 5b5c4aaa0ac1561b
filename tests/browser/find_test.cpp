// Chromium discovery, command line and version: pure rules, tested as tables
// over a fake environment and a fake file system.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "browser/browser.hpp"

namespace qn {
namespace {

using browser::PathTest;

// A path exists here only if its exact text is in a set: there is no folder tree and no
// normalising, so "/c" in files does not make "/" exist, and even "" can be listed as a file to
// tempt the search.
struct FakeFs {
  std::set<std::string> files;
  std::set<std::string> folders;
  // Takes effect only for paths also listed in files, and only for the executable test; such a
  // path still passes exists and is_file.
  std::set<std::string> not_executable;
};

// The tables fill this aggregate by position, so moving or inserting a field shifts the rows.
// Display stays last because its default lets rows for a headed browser leave it out.
struct FindCase {
  std::string name;
  // No value means nobody named a path and the search runs. An empty string is a named path: it is
  // refused and, like a missing file, ends in nothing instead of falling back to the search.
  std::optional<std::string> configured;
  // The whole environment the search can see. A name left out reads as unset, while a name mapped
  // to "" reads as set but empty; the tables use both.
  std::map<std::string, std::string> env;
  FakeFs fs;
  std::optional<std::string> expected;
  browser::Display display = browser::Display::headed;
};

// Runs the search on one row, with the row's map and sets standing in for the process environment
// and the disk, so the result does not depend on the machine. With probed given, each path asked
// about is appended in the order of asking; null turns the recording off.
std::optional<std::string> run_case(const FindCase& c, std::vector<std::string>* probed = nullptr) {
  // The return type is spelled out because the two returns, nullopt and a string, would not deduce
  // to one type.
  browser::EnvGetter env = [&](std::string_view name) -> std::optional<std::string> {
    auto it = c.env.find(std::string(name));
    if (it == c.env.end()) return std::nullopt;
    return it->second;
  };
  browser::PathProbe probe = [&](const std::string& path, PathTest test) {
    // Recorded before the answer is known, so misses are in the list too, and a path asked about
    // twice would appear twice. The kind of test is not recorded.
    if (probed) probed->push_back(path);
    const bool file = c.fs.files.count(path) > 0;
    const bool folder = c.fs.folders.count(path) > 0;
    switch (test) {
      case PathTest::exists:
        return file || folder;
      case PathTest::is_file:
        return file;
      case PathTest::executable:
        // A folder fails here because it is not in files. That is how "/a/chromium" as a folder on
        // PATH loses to the file "/b/chromium", though the same folder would pass exists.
        return file && c.fs.not_executable.count(path) == 0;
    }
    return false;
  };
  return browser::find_chromium_with(c.configured, c.display, env, probe);
}

// The rows pin how strictly each source is tested: a configured path must not be a folder,
// CHROME_PATH and the install paths need only exist, and a PATH hit must be an executable file.
// Many rows also list a tempting lower candidate, so a wrong order gives a wrong path. With PATH
// "/a:/b", all names are tried in /a before /b, so /a/microsoft-edge beats /b/chromium.
TEST(FindChromium, PosixCandidateOrder) {
  const std::vector<FindCase> cases = {
      {"configured path alone", "/opt/c/chrome", {{"QUARNEL_CHROMIUM", "/q"}},
       {{"/opt/c/chrome", "/q", "/usr/bin/chromium"}, {}, {}}, "/opt/c/chrome"},
      {"missing configured path: no search", "/nope", {},
       {{"/usr/bin/chromium"}, {}, {}}, std::nullopt},
      // The commands that document QUARNEL_CHROMIUM take it as --chromium
      // (configured); the search itself, as the service's, never reads it.
      {"QUARNEL_CHROMIUM is not searched: CHROME_PATH", std::nullopt,
       {{"QUARNEL_CHROMIUM", "/q"}, {"CHROME_PATH", "/c"}}, {{"/q", "/c", "/usr/bin/chromium"}, {}, {}},
       "/c"},
      {"QUARNEL_CHROMIUM is not searched: the install paths", std::nullopt, {{"QUARNEL_CHROMIUM", "/q"}},
       {{"/q", "/usr/bin/chromium"}, {}, {}}, "/usr/bin/chromium"},
      {"configured folder is refused", "/opt/c", {}, {{"/usr/bin/chromium"}, {"/opt/c"}, {}}, std::nullopt},
      {"empty configured path is refused", "", {}, {{"", "/usr/bin/chromium"}, {}, {}}, std::nullopt},
      {"CHROME_PATH may name a folder (exists)", std::nullopt, {{"CHROME_PATH", "/c"}},
       {{"/usr/bin/chromium"}, {"/c"}, {}}, "/c"},
      {"quoted CHROME_PATH is taken literally and misses", std::nullopt, {{"CHROME_PATH", "\"/c\""}},
       {{"/c", "/usr/bin/google-chrome"}, {}, {}}, "/usr/bin/google-chrome"},
      {"empty variable values are skipped", std::nullopt, {{"QUARNEL_CHROMIUM", ""}, {"CHROME_PATH", ""}},
       {{"", "/usr/bin/chromium"}, {}, {}}, "/usr/bin/chromium"},
      {"an install path that is a folder is taken (exists)", std::nullopt, {},
       {{"/usr/bin/google-chrome"}, {"/usr/bin/chromium"}, {}}, "/usr/bin/chromium"},
      {"a folder on PATH is not taken", std::nullopt, {{"PATH", "/a:/b"}}, {{"/b/chromium"}, {"/a/chromium"}, {}},
       "/b/chromium"},
      {"CHROME_PATH before install paths", std::nullopt,
       {{"QUARNEL_CHROMIUM", "/gone"}, {"CHROME_PATH", "/c"}}, {{"/c", "/usr/bin/chromium"}, {}, {}},
       "/c"},
      {"Debian's binary before its launcher", std::nullopt, {},
       {{"/usr/bin/chromium", "/usr/lib/chromium/chromium"}, {}, {}}, "/usr/lib/chromium/chromium"},
      {"/usr/bin/chromium first of the other install paths", std::nullopt, {},
       {{"/usr/bin/google-chrome", "/usr/bin/chromium"}, {}, {}}, "/usr/bin/chromium"},
      {"google-chrome before chromium-browser", std::nullopt, {},
       {{"/usr/bin/chromium-browser", "/usr/bin/google-chrome"}, {}, {}}, "/usr/bin/google-chrome"},
      {"edge when alone", std::nullopt, {},
       {{"/usr/bin/microsoft-edge"}, {}, {}}, "/usr/bin/microsoft-edge"},
      {"PATH after the install paths", std::nullopt,
       {{"PATH", "/usr/local/bin:/home/u/bin"}}, {{"/home/u/bin/chromium"}, {}, {}},
       "/home/u/bin/chromium"},
      {"PATH folder order beats name order", std::nullopt,
       {{"PATH", "/a:/b"}}, {{"/a/microsoft-edge", "/b/chromium"}, {}, {}}, "/a/microsoft-edge"},
      {"not executable on PATH is skipped", std::nullopt, {{"PATH", "/a:/b"}},
       {{"/a/chromium", "/b/google-chrome"}, {}, {"/a/chromium"}}, "/b/google-chrome"},
      {"empty PATH entries are skipped", std::nullopt, {{"PATH", "::/b"}},
       {{"/chromium", "chromium", "/b/chromium-browser"}, {}, {}}, "/b/chromium-browser"},
      {"nothing anywhere", std::nullopt, {{"PATH", "/a"}}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    // EXPECT lets the remaining rows run after a failure; the name tells which row it was.
    EXPECT_EQ(run_case(c), c.expected) << c.name;
  }
}

// The table above shows only which of the listed files wins. Here nothing exists, so no probe ends
// the search early and the record holds the complete walk.
TEST(FindChromium, PosixProbeOrderIsExact) {
  FindCase c{"", std::nullopt, {{"PATH", "/p"}}, {}, std::nullopt};
  std::vector<std::string> probed;
  EXPECT_EQ(run_case(c, &probed), std::nullopt);
  // Nine install paths, then five names in the single PATH folder: 14 probes.
  // microsoft-edge-stable is an install path but is not looked for on PATH.
  const std::vector<std::string> expected = {
      "/usr/lib/chromium/chromium", "/usr/bin/chromium", "/usr/bin/google-chrome", "/usr/bin/google-chrome-stable",
      "/usr/bin/chromium-browser", "/usr/bin/microsoft-edge", "/usr/bin/microsoft-edge-stable",
      "/opt/google/chrome/chrome", "/opt/microsoft/msedge/msedge",
      "/p/chromium", "/p/google-chrome", "/p/google-chrome-stable", "/p/chromium-browser",
      "/p/microsoft-edge"};
  // Comparing whole lists also catches an extra, missing or repeated probe, which the returned
  // path would not show.
  EXPECT_EQ(probed, expected);
}

// Headless, Chromium's headless shell comes first where it is installed; a
// headed browser never gets it, and what is named (configured, the
// environment) still wins.
TEST(FindChromium, PosixHeadlessPrefersTheHeadlessShell) {
  constexpr auto headless = browser::Display::headless;
  const std::string shell = "/usr/lib/chromium/chromium-headless-shell";
  // Shared by the first two rows, so that only the display mode can explain their different
  // results.
  const FakeFs both{{shell, "/usr/lib/chromium/chromium"}, {}, {}};
  const std::vector<FindCase> cases = {
      {"the shell before Debian's binary", std::nullopt, {}, both, shell, headless},
      {"headed: never the shell", std::nullopt, {}, both, "/usr/lib/chromium/chromium"},
      {"headed with only the shell installed: nothing", std::nullopt, {},
       {{shell}, {}, {}}, std::nullopt},
      {"the launcher's copy when the package's is missing", std::nullopt, {},
       {{"/usr/bin/chromium-headless-shell", "/usr/lib/chromium/chromium"}, {}, {}},
       "/usr/bin/chromium-headless-shell", headless},
      {"no shell: the full browser", std::nullopt, {},
       {{"/usr/bin/google-chrome"}, {}, {}}, "/usr/bin/google-chrome", headless},
      {"a configured path wins", "/opt/c/chrome", {}, {{"/opt/c/chrome", shell}, {}, {}},
       "/opt/c/chrome", headless},
      {"CHROME_PATH wins", std::nullopt, {{"CHROME_PATH", "/c"}},
       {{"/c", shell}, {}, {}}, "/c", headless},
      {"first in a PATH folder", std::nullopt, {{"PATH", "/a:/b"}},
       {{"/a/chromium", "/a/chromium-headless-shell"}, {}, {}}, "/a/chromium-headless-shell", headless},
      {"PATH folder order still first", std::nullopt, {{"PATH", "/a:/b"}},
       {{"/a/chromium", "/b/chromium-headless-shell"}, {}, {}}, "/a/chromium", headless},
      {"headed: not on PATH either", std::nullopt, {{"PATH", "/a"}},
       {{"/a/chromium-headless-shell"}, {}, {}}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run_case(c), c.expected) << c.name;
  }

  // With nothing installed the headless walk is 17 probes: two shell paths ahead of the nine
  // install paths, then six names in /p with the shell first. The shell leads within its group
  // only, so with PATH "/a:/b" a full browser in /a still beats a shell in /b.
  FindCase order{"", std::nullopt, {{"PATH", "/p"}}, {}, std::nullopt, headless};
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
  // The running test program is an executable that surely exists on this machine. The link is
  // resolved first because the result is compared with the real path.
  const auto self = std::filesystem::canonical("/proc/self/exe");
  EXPECT_EQ(browser::find_chromium(self, browser::Display::headless), self);
}

TEST(ChromiumArgs, FixedOrderAndConditions) {
  // Adjacent literals join, so the three lines of --disable-features are one element. A comma lost
  // between two switches would join them just as silently.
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
  // Guards the list itself against such a joined or dropped entry, and stops the test before the
  // expectations are built from it.
  ASSERT_EQ(fixed.size(), 28u);

  // Options are filled by position: extra arguments first, then an optional left empty here, then
  // headed, then no sandbox. In the row with extra arguments, the first --no-sandbox comes from
  // the option and the second from the caller's list, which is passed on with its duplicates and
  // with --headless even for a headed browser.
  struct Case {
    std::string name;
    browser::LaunchOptions options;
    std::vector<std::string> tail;  // after the fixed switches
    // Handed to chromium_args as an argument, so the row does not depend on this machine's shared
    // memory.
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
  // The expected --user-data-dir switch below repeats this path; change both together.
  const std::filesystem::path profile = "/tmp/quarnel-chromium-x";
  for (const auto& c : cases) {
    auto args = browser::chromium_args(c.options, profile, c.small_shared_memory);
    // DevTools on the inherited pipes, never on a port.
    std::vector<std::string> expected = {"--remote-debugging-pipe",
                                         "--user-data-dir=/tmp/quarnel-chromium-x"};
    // Two leading switches, the 28 fixed ones, then the row's tail: the defaults row expects 31
    // arguments. Order counts, as whole lists are compared.
    expected.insert(expected.end(), fixed.begin(), fixed.end());
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(args, expected) << c.name;
  }
}

// The version is what follows the last slash, so "a/b/c" gives "c" and "trailing/" gives an empty
// text; without a slash the whole product is kept. A product that is no string, a missing one and
// a null answer all give an empty text instead of an error.
TEST(BrowserVersion, FromProduct) {
  // The inner braces make a JSON object with one key, since the library reads a list of pairs led
  // by strings as an object; nullptr becomes JSON null.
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

// Pins the shape of the message, path first and the system's text unchanged after the colon, which
// the failed start of a file without execute permission is also expected to show.
TEST(BrowserStart, StartingContext) {
  EXPECT_EQ(browser::starting_context("/usr/bin/x", "No such file or directory (os error 2)"),
            "starting /usr/bin/x: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace qn
