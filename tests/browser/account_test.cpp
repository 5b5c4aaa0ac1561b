// Who runs Chromium: the rule over root or not, the account there or not,
// no_sandbox and a window; Chromium's environment under its account; the
// folders its profile folders may be made in.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "browser/account.hpp"
#include "platform/built_environment.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace qn {
namespace {

namespace fs = std::filesystem;
using browser::RunAs;
using browser::RunAsFacts;

constexpr platform::AccountIds kAccount{998, 997};

TEST(ChromiumRunAs, TheRule) {
  using Kind = RunAs::Kind;
  using Say = RunAs::Say;
  const std::string hint =
      "create its account with `quarnel-agent install` or `useradd --system --no-create-home --shell "
      "/usr/sbin/nologin quarnel-chromium`";
  struct Case {
    std::string name;
    RunAsFacts facts;
    std::optional<Kind> kind;  // nullopt: the start fails with `text`
    bool no_sandbox = false;
    Say say = Say::nothing;
    std::string text{};  // the line logged, or the error
  };
  const std::vector<Case> cases = {
      {"user, account there", {false, "quarnel-chromium", kAccount, false, false}, Kind::self},
      {"user, account there, no_sandbox", {false, "quarnel-chromium", kAccount, true, false}, Kind::self, true},
      {"user, no account", {false, "quarnel-chromium", std::nullopt, false, false}, Kind::self},
      {"user, no account, no_sandbox", {false, "quarnel-chromium", std::nullopt, true, false}, Kind::self, true},
      {"user, headed", {false, "quarnel-chromium", std::nullopt, false, true}, Kind::self},
      {"root, account there", {true, "quarnel-chromium", kAccount, false, false}, Kind::account},
      {"root, account there, no_sandbox ignored",
       {true, "quarnel-chromium", kAccount, true, false},
       Kind::account,
       false,
       Say::info,
       "no_sandbox is ignored: chromium runs as quarnel-chromium with its sandbox"},
      {"root, no account, no_sandbox",
       {true, "quarnel-chromium", std::nullopt, true, false},
       Kind::root_unsandboxed,
       true,
       Say::warn,
       "chromium runs as root without its sandbox (no_sandbox is set and there is no account quarnel-chromium): "
       "every page it opens is rendered by an unsandboxed process of root's; " +
           hint},
      {"root, no account",
       {true, "quarnel-chromium", std::nullopt, false, false},
       std::nullopt,
       false,
       Say::nothing,
       "chromium must not run as root (there is no account quarnel-chromium): " + hint +
           ", or set no_sandbox = true (--no-sandbox) to run it as root without its sandbox"},
      {"root, none configured",
       {true, "", std::nullopt, false, false},
       std::nullopt,
       false,
       Say::nothing,
       "chromium must not run as root (no account is configured for it): configure an account for it, or set "
       "no_sandbox = true (--no-sandbox) to run it as root without its sandbox"},
      {"root, an account of root's user id",
       {true, "quarnel-chromium", platform::AccountIds{0, 997}, true, false},
       std::nullopt,
       false,
       Say::nothing,
       "chromium's account quarnel-chromium has user or group id 0; it must be an unprivileged system account of "
       "its own"},
      {"root, an account of root's group",
       {true, "quarnel-chromium", platform::AccountIds{998, 0}, false, false},
       std::nullopt,
       false,
       Say::nothing,
       "chromium's account quarnel-chromium has user or group id 0; it must be an unprivileged system account of "
       "its own"},
      {"root, headed",
       {true, "quarnel-chromium", kAccount, false, true},
       std::nullopt,
       false,
       Say::nothing,
       "chromium must not run as root: a window cannot be shown as its account quarnel-chromium, which has no "
       "access to the display; run --headed as the desktop's user, or add --no-sandbox to show it as root without "
       "its sandbox"},
      {"root, headed, no_sandbox",
       {true, "quarnel-chromium", kAccount, true, true},
       Kind::root_unsandboxed,
       true,
       Say::warn,
       "chromium runs as root without its sandbox (no_sandbox is set; a window cannot be shown as its account "
       "quarnel-chromium, which has no access to the display): every page it opens is rendered by an unsandboxed "
       "process of root's"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto chosen = browser::choose_run_as(c.facts);
    if (!c.kind) {
      ASSERT_FALSE(chosen);
      EXPECT_EQ(chosen.error().text(), c.text);
      continue;
    }
    ASSERT_TRUE(chosen) << chosen.error().text();
    EXPECT_EQ(chosen->kind, *c.kind);
    EXPECT_EQ(chosen->no_sandbox, c.no_sandbox);
    EXPECT_EQ(chosen->say, c.say);
    EXPECT_EQ(chosen->line, c.text);
    if (*c.kind == Kind::account) {
      EXPECT_EQ(chosen->account, kAccount);
    } else {
      EXPECT_FALSE(chosen->account.has_value());
    }
  }
}

TEST(ChromiumRunAs, TheEnvironmentOfTheAccountHoldsNothingOfRoots) {
  const platform::Environment agent = {
      {"HOME", "/root"},
      {"PATH", "/root/bin:/usr/sbin:/usr/bin"},
      {"TMPDIR", "/tmp"},
      {"USER", "root"},
      {"XDG_RUNTIME_DIR", "/run/user/0"},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/0/bus"},
      {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/tmp/private-bus"},
      {"XAUTHORITY", "/root/.Xauthority"},
      {"DISPLAY", ":0"},
      {"SSH_AUTH_SOCK", "/tmp/ssh-x/agent.1"},
      {"https_proxy", "http://proxy:3128"},
      {"QUARNEL_SECRET_PASSWORD", "s3cret"},
      {"QUARNEL_CHROMIUM", "/usr/bin/chromium"},
      {"LANG", "de_DE.UTF-8"},
      {"LC_TIME", "en_GB.UTF-8"},
      {"LANGUAGE", "de:en"},
      {"TZ", "Europe/Berlin"},
      // A caller's, as `sudo -E` keeps them: a toolkit's settings and
      // driver folders, and locale "names" that are paths of her files
      // (glibc loads locale files from a path, gettext its catalogs).
      {"XDG_CONFIG_HOME", "/home/her/.config"},
      {"LIBGL_DRIVERS_PATH", "/home/her/dri"},
      {"GTK_PATH", "/home/her/gtk"},
      {"LC_MESSAGES", "/home/her/locale"},
      {"LC_ALL", "../../../home/her/locale"},
      {"LC_EVIL", "C"},
  };
  const platform::Environment expected = {
      {"HOME", "/tmp/quarnel-chromium-1/p"},
      {"TMPDIR", "/tmp/quarnel-chromium-1/p"},
      {"USER", "quarnel-chromium"},
      {"LOGNAME", "quarnel-chromium"},
      {"PATH", "/usr/local/bin:/usr/bin:/bin"},
      {"LANG", "de_DE.UTF-8"},
      {"LC_TIME", "en_GB.UTF-8"},
      {"LANGUAGE", "de:en"},
      {"TZ", "Europe/Berlin"},
  };
  EXPECT_EQ(browser::account_environment("/tmp/quarnel-chromium-1/p", "quarnel-chromium", 987, agent), expected);
}

// Root's own Chromium: root's account, the caller's locale by value, its
// TMPDIR; with a window, also the display, and the authority file and the
// runtime folder only where they are root's own (neither is here: a file
// and a folder that do not exist, as one of hers would be refused too).
TEST(ChromiumRunAs, RootsOwnChromiumGetsRootsEnvironment) {
  const platform::Environment caller = {
      {"HOME", "/home/her"},
      {"PATH", "/home/her/bin:/usr/bin"},
      {"TMPDIR", "/home/her/tmp"},
      {"USER", "her"},
      {"DISPLAY", ":7"},
      {"XAUTHORITY", "/nonexistent/her/.Xauthority"},
      {"XDG_RUNTIME_DIR", "/nonexistent/run/user/1000"},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"},
      {"XDG_CONFIG_HOME", "/home/her/.config"},
      {"XDG_DATA_HOME", "/home/her/.local/share"},
      {"VK_ADD_LAYER_PATH", "/home/her/layers"},
      {"VK_INSTANCE_LAYERS", "VK_LAYER_her"},
      {"GTK_MODULES", "/home/her/libgtk-her.so"},
      {"FONTCONFIG_FILE", "/home/her/fonts.conf"},
      {"https_proxy", "http://proxy:3128"},
      {"TZ", ":/home/her/zone"},
      {"QUARNEL_SECRET_PASSWORD", "s3cret"},
      {"QUARNEL_CHROMIUM", "/usr/bin/chromium"},
      {"LANG", "de_DE.UTF-8"},
      {"LC_MESSAGES", "/home/her/locale"},
  };
  const platform::EnvironmentAccount root = platform::root_account();
  platform::Environment expected = {{"HOME", root.home}, {"TMPDIR", "/tmp"}, {"USER", root.name}, {"LOGNAME", root.name}};
  if (!root.shell.empty()) expected.emplace_back("SHELL", root.shell);
  expected.emplace_back("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  expected.emplace_back("LANG", "de_DE.UTF-8");
  EXPECT_EQ(browser::root_environment("/tmp", false, caller), expected);
  expected.emplace_back("DISPLAY", ":7");
  EXPECT_EQ(browser::root_environment("/tmp", true, caller), expected);
}

// Where Chromium's account may get a profile folder: in a temporary folder
// that only root can have made, below folders nobody else may replace it in,
// all of which the account may pass through.
TEST(ChromiumRunAs, TheTemporaryFolderOfTheAccountsProfiles) {
  struct Case {
    std::string name;
    unsigned temp_mode;  // of the temporary folder
    std::optional<std::uint32_t> temp_owner;
    std::string error;  // "" when it is fit; {temp} stands for its path, {above} for the folder above it
  };
  const std::vector<Case> cases = {
      {"sticky and open to all, as /tmp", 01777, std::nullopt, ""},
      {"root's, others may pass", 0711, std::nullopt, ""},
      {"closed to others", 0700, std::nullopt,
       "chromium's account cannot reach its profile folder in {temp}: {temp} is closed to other users (mode 0700); "
       "let others pass through it (chmod o+x {temp}) or use another temporary folder (TMPDIR)"},
      {"writable by others, not sticky", 0777, std::nullopt,
       "chromium's profile folder cannot be made in {temp}: {temp} is writable by others (mode 0777) and not sticky, "
       "so they could replace what root makes there; remove that right (chmod go-w {temp}) or use another temporary "
       "folder (TMPDIR)"},
      {"writable by its group", 0771, std::nullopt,
       "chromium's profile folder cannot be made in {temp}: {temp} is writable by its group (mode 0771) and not "
       "sticky, so they could replace what root makes there; remove that right (chmod go-w {temp}) or use another "
       "temporary folder (TMPDIR)"},
      {"another user's", 0711, 65534,
       "chromium's profile folder cannot be made in {temp}: {temp} belongs to uid 65534, not to root, so its owner "
       "could replace what root makes there; use a temporary folder of root's (TMPDIR), such as /tmp"},
  };
  if (::geteuid() != 0) GTEST_SKIP() << "the folders are judged as root's";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir("qn-account-temp");
    ::chmod(dir.path().c_str(), 0711);
    const fs::path temp = dir.path() / "tmp";
    fs::create_directory(temp);
    ASSERT_EQ(::chmod(temp.c_str(), c.temp_mode), 0);
    if (c.temp_owner) {
      ASSERT_EQ(::chown(temp.c_str(), *c.temp_owner, *c.temp_owner), 0);
    }
    auto checked = browser::check_account_temp(temp);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error().text();
      continue;
    }
    ASSERT_FALSE(checked);
    std::string error = c.error;
    for (auto at = error.find("{temp}"); at != std::string::npos; at = error.find("{temp}", at + temp.string().size())) {
      error.replace(at, 6, temp.string());
    }
    EXPECT_EQ(checked.error().text(), error);
  }
  // Reached through a link of another user's, to a folder of root's that
  // passes every check: she could point it elsewhere once root has looked.
  {
    testing::TempDir dir("qn-account-temp");
    ::chmod(dir.path().c_str(), 0711);
    const fs::path roots = dir.path() / "roots";
    fs::create_directory(roots);
    ASSERT_EQ(::chmod(roots.c_str(), 0711), 0);
    const fs::path temp = dir.path() / "tmp";
    fs::create_directory_symlink(roots, temp);
    ASSERT_EQ(::lchown(temp.c_str(), 65534, 65534), 0);
    auto through_her_link = browser::check_account_temp(temp);
    ASSERT_FALSE(through_her_link);
    EXPECT_EQ(through_her_link.error().text().rfind("chromium's profile folder cannot be made in " + temp.string() +
                                                        ": temporary folder " + temp.string() +
                                                        " is reached through the symbolic link " + temp.string() +
                                                        ", which is owned by uid 65534",
                                                    0),
              0u)
        << through_her_link.error().text();
  }
  // A folder further up counts as well.
  testing::TempDir dir("qn-account-temp");  // 0700: others cannot pass
  const fs::path temp = dir.path() / "tmp";
  fs::create_directory(temp);
  ::chmod(temp.c_str(), 01777);
  auto closed_above = browser::check_account_temp(temp);
  ASSERT_FALSE(closed_above);
  EXPECT_EQ(closed_above.error().text(),
            "chromium's account cannot reach its profile folder in " + temp.string() + ": " + dir.path().string() +
                " is closed to other users (mode 0700); let others pass through it (chmod o+x " + dir.path().string() +
                ") or use another temporary folder (TMPDIR)");
}

// Under its account Chromium's TMPDIR is its own folder in the profile
// folder, and the full browser makes its singleton socket below it: a path
// that must fit a Unix socket's (107 bytes), or that browser dies at its
// start ("Socket path too long").
TEST(ChromiumRunAs, TheSingletonSocketOfTheAccountMustFitItsPath) {
  struct Case {
    std::string name;
    std::string temp;
    bool fits;
  };
  // The profile folder's name and the account's folder in it, as the agent makes them.
  const std::string below = "/quarnel-chromium-0123456789/p";
  const std::string longest(107 - below.size() - browser::kSingletonSocketBelowTemp.size(), 'd');
  const std::vector<Case> cases = {
      {"/tmp", "/tmp", true},
      {"/var/tmp", "/var/tmp", true},
      {"a test's temporary folder", "/tmp/qn-browser-test-a1b2c3", true},
      {"the longest that fits", "/" + longest.substr(1), true},
      {"one byte more", "/" + longest, false},
      {"a deep folder", "/var/lib/quarnel-agent/cache/chromium/temporary-files", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path own = c.temp + below;
    auto checked = browser::check_socket_room(c.temp, own);
    if (c.fits) {
      EXPECT_TRUE(checked) << checked.error().text();
      continue;
    }
    ASSERT_FALSE(checked);
    const std::size_t socket = own.string().size() + browser::kSingletonSocketBelowTemp.size();
    EXPECT_EQ(checked.error().text(),
              fmt::format("chromium's profile folder cannot be made in {}: chromium's singleton socket there would "
                          "have a path of {} bytes, more than the 107 a socket's path may hold; use a temporary "
                          "folder (TMPDIR) of at most {} bytes, such as /tmp",
                          c.temp, socket, longest.size()));
  }
}

// Where the account's profile folders go: the temporary folder where the
// full browser's singleton socket fits below one (the headless shell makes
// none), else the first short folder of root's own that can be had. The
// short folders stand in for /tmp/quarnel-agent-0 and /var/tmp/quarnel-agent-0:
// each in a sticky folder open to all, as /tmp, where another user may have
// made something in its place first.
TEST(ChromiumRunAs, TheAccountsProfileFoldersGoWhereTheSingletonSocketFits) {
  if (::geteuid() != 0) GTEST_SKIP() << "the folders are judged as root's";
  enum class Put { nothing, roots_closed, other_users, link_to_roots };
  struct Case {
    std::string name;
    bool long_temp;
    bool singleton;
    Put first;                    // what is in the first short folder's place
    Put second;                   // ... and in the second's
    std::optional<int> chosen;    // 0: the temporary folder, 1 or 2: a short folder; nullopt: refused
    std::vector<int> warned{};    // the short folders refused (and said so)
  };
  const std::vector<Case> cases = {
      {"a short temporary folder", false, true, Put::nothing, Put::nothing, 0},
      {"the headless shell in a long one", true, false, Put::nothing, Put::nothing, 0},
      {"the full browser in a long one: the first short folder", true, true, Put::nothing, Put::nothing, 1},
      {"one of root's there already, owner-only", true, true, Put::roots_closed, Put::nothing, 1},
      {"the first made by another user first", true, true, Put::other_users, Put::nothing, 2, {1}},
      {"a link in the first's place", true, true, Put::link_to_roots, Put::nothing, 2, {1}},
      {"both taken", true, true, Put::other_users, Put::link_to_roots, std::nullopt, {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir("qn-at");
    ::chmod(dir.path().c_str(), 0711);
    const fs::path short_temp = dir.path() / "t";
    const fs::path long_temp = dir.path() / "a-temporary-folder-as-build-machines-have-them-0123456789";
    const std::vector<fs::path> sticky = {dir.path() / "a", dir.path() / "b"};
    const std::vector<fs::path> places = {sticky[0] / "q", sticky[1] / "q"};
    const fs::path roots = dir.path() / "roots";
    for (const fs::path& folder : {short_temp, long_temp, roots}) {
      fs::create_directory(folder);
      ASSERT_EQ(::chmod(folder.c_str(), 0711), 0);
    }
    for (const fs::path& folder : sticky) {
      fs::create_directory(folder);
      ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
    }
    if (!browser::check_socket_room(places[1], places[1] / "quarnel-chromium-0123456789/p")) {
      GTEST_SKIP() << "the test's temporary folder " << dir.path() << " is too long for its short folders";
    }
    for (std::size_t i = 0; i < places.size(); ++i) {
      switch (i == 0 ? c.first : c.second) {
        case Put::nothing: break;
        case Put::roots_closed:
          fs::create_directory(places[i]);
          ASSERT_EQ(::chmod(places[i].c_str(), 0700), 0);
          break;
        case Put::other_users:
          fs::create_directory(places[i]);
          ASSERT_EQ(::chmod(places[i].c_str(), 0777), 0);
          ASSERT_EQ(::chown(places[i].c_str(), 65534, 65534), 0);
          break;
        case Put::link_to_roots: fs::create_directory_symlink(roots, places[i]); break;
      }
    }
    const fs::path temp = c.long_temp ? long_temp : short_temp;
    testing::LogCapture capture("warn");
    auto chosen = browser::choose_account_temp(temp, c.singleton, places);

    // Why each refused one was not used, in the log and, where none could
    // be had, in the error.
    std::vector<std::string> reasons;
    for (int refused : c.warned) {
      const fs::path& place = places[static_cast<std::size_t>(refused - 1)];
      reasons.push_back((refused == 1 ? c.first : c.second) == Put::other_users
                            ? place.string() + " is owned by uid 65534, not by this user (0)"
                            : place.string() + " is a symbolic link, which is not followed");
    }
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), reasons.size()) << capture.text();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_NE(lines[i].find("WARN browser: a folder for chromium's profile folders is not used"), std::string::npos)
          << lines[i];
      EXPECT_NE(lines[i].find(reasons[i]), std::string::npos) << lines[i];
    }
    if (!c.chosen) {
      ASSERT_FALSE(chosen);
      const std::size_t socket =
          (temp / "quarnel-chromium-0123456789/p").string().size() + browser::kSingletonSocketBelowTemp.size();
      EXPECT_EQ(chosen.error().text(),
                fmt::format("chromium's profile folder cannot be made in {}: chromium's singleton socket there would "
                            "have a path of {} bytes, more than the 107 a socket's path may hold, and no shorter "
                            "folder of root's can be had ({}; {}); use a temporary folder (TMPDIR) of at most {} "
                            "bytes, such as /tmp",
                            temp.string(), socket, reasons[0], reasons[1],
                            107 - (socket - temp.string().size())));
    } else {
      ASSERT_TRUE(chosen) << chosen.error().text();
      EXPECT_EQ(*chosen, *c.chosen == 0 ? temp : places[static_cast<std::size_t>(*c.chosen - 1)]);
    }
    // The short folder taken is root's and lets others only pass through;
    // what another user put in a place is left as it was, and nothing is
    // made through a link.
    for (std::size_t i = 0; i < places.size(); ++i) {
      SCOPED_TRACE(places[i]);
      const Put put = i == 0 ? c.first : c.second;
      struct stat st {};
      const bool taken = c.chosen && *c.chosen == static_cast<int>(i) + 1;
      if (taken) {
        ASSERT_EQ(::lstat(places[i].c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0711u);
      } else if (put == Put::nothing) {
        EXPECT_FALSE(fs::exists(places[i]));  // not made where it is not needed
      } else if (put == Put::other_users) {
        ASSERT_EQ(::lstat(places[i].c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_mode & 07777, 0777u);
      } else if (put == Put::link_to_roots) {
        EXPECT_TRUE(fs::is_symlink(places[i]));
        ASSERT_EQ(::stat(roots.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0711u);
      }
    }
  }
}

// Only the headless shell makes no singleton socket.
TEST(ChromiumRunAs, WhichProgramsMakeASingletonSocket) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/usr/lib/chromium/chromium", true},
      {"/usr/lib/chromium/chromium-headless-shell", false},
      {"/opt/chrome-headless-shell-linux64/chrome-headless-shell", false},
      {"/opt/ms-playwright/chromium_headless_shell-1/chrome-linux/headless_shell", false},
      {"/opt/google/chrome/chrome", true},
      {"/usr/bin/google-chrome-stable", true},
      {"/opt/headless_shell/chrome", true},
  };
  for (const auto& [path, singleton] : cases) {
    EXPECT_EQ(browser::makes_singleton_socket(path), singleton) << path;
  }
}

// The short folders are as short as their use needs.
TEST(ChromiumRunAs, TheShortFoldersOfTheAgentsOwnLeaveTheSocketRoom) {
  const std::vector<fs::path> expected = {"/tmp/quarnel-agent-0", "/var/tmp/quarnel-agent-0"};
  EXPECT_EQ(browser::short_account_temps(), expected);
  for (const fs::path& place : browser::short_account_temps()) {
    EXPECT_TRUE(browser::check_socket_room(place, place / "quarnel-chromium-0123456789/p")) << place;
  }
}

}  // namespace
}  // namespace qn
