// Who runs Chromium: the rule over root or not, the account there or not,
// no_sandbox and a window; Chromium's environment under its account; the
// temporary folders its profile folders may be made in.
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
  EXPECT_EQ(browser::account_environment("/tmp/quarnel-chromium-1/p", "quarnel-chromium", agent), expected);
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

}  // namespace
}  // namespace qn
