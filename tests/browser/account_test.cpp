// Who runs Chromium: the rule over root or not, the account there or not,
// no_sandbox and a window; Chromium's environment under its account; the
// folder of the account's profile folders, and what is refused in its place.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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
    std::string text;  // the line logged, or the error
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
      {"HOME", "/tmp/quarnel-agent-chromium/p"},
      {"TMPDIR", "/tmp/quarnel-agent-chromium/p"},
      {"USER", "quarnel-chromium"},
      {"LOGNAME", "quarnel-chromium"},
      {"PATH", "/usr/local/bin:/usr/bin:/bin"},
      {"LANG", "de_DE.UTF-8"},
      {"LC_TIME", "en_GB.UTF-8"},
      {"LANGUAGE", "de:en"},
      {"TZ", "Europe/Berlin"},
  };
  EXPECT_EQ(browser::account_environment("/tmp/quarnel-agent-chromium/p", "quarnel-chromium", agent), expected);
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The folder of the account's profile folders: made 0711, an own folder of
// another mode set to it, and whatever someone else may have put there
// first refused with how to mend it.
TEST(ChromiumRunAs, TheFolderOfTheAccountsProfiles) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& temp, const fs::path& base)> before;
    std::string error;  // "" when the folder is taken; {base} and {temp} stand for the paths
    bool needs_root = false;
  };
  const std::vector<Case> cases = {
      {"made", [](const fs::path&, const fs::path&) {}, ""},
      {"own, closed", [](const fs::path&, const fs::path& base) { fs::create_directory(base); ::chmod(base.c_str(), 0700); }, ""},
      {"own, open to all",
       [](const fs::path&, const fs::path& base) {
         fs::create_directory(base);
         ::chmod(base.c_str(), 0777);
       },
       "chromium's profile folder {base} is writable by others (mode 0777); make it owner-only: chmod 700 {base}"},
      {"a link to a folder",
       [](const fs::path& temp, const fs::path& base) {
         fs::create_directory(temp / "elsewhere");
         fs::create_directory_symlink(temp / "elsewhere", base);
       },
       "chromium's profile folder {base} is a symbolic link, not a folder that only root may make; remove it: rm "
       "{base}"},
      {"a file", [](const fs::path&, const fs::path& base) { std::ofstream(base) << "x"; },
       "chromium's profile folder {base} is something else, not a folder that only root may make; remove it: rm "
       "{base}"},
      {"another user's",
       [](const fs::path&, const fs::path& base) {
         fs::create_directory(base);
         ::chmod(base.c_str(), 0711);
         (void)::chown(base.c_str(), 65534, 65534);
       },
       "chromium's profile folder {base} is owned by uid 65534, not by this user (0); check what is in it, then "
       "remove it (rm -r {base}) or give it to this user (chown -R 0 {base})",
       true},
      {"a folder above closed to others", [](const fs::path& temp, const fs::path&) { ::chmod(temp.c_str(), 0700); },
       "chromium's account cannot reach its profile folder {base}: {temp} is closed to other users (mode 0700); let "
       "others pass through it (chmod o+x {temp}) or use another temporary folder (TMPDIR)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;  // giving a folder away needs root
    testing::TempDir dir("qn-account-base");
    ::chmod(dir.path().c_str(), 0711);
    const fs::path temp = dir.path() / "tmp";
    fs::create_directory(temp);
    ::chmod(temp.c_str(), 01777);
    const fs::path base = temp / "quarnel-agent-chromium";
    c.before(temp, base);
    auto got = browser::account_profiles_folder(temp);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, base);
      EXPECT_EQ(mode_of(base), 0711u);
      struct stat st {};
      ASSERT_EQ(::lstat(base.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_uid, ::geteuid());
      continue;
    }
    ASSERT_FALSE(got);
    std::string error = c.error;
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"{base}", base.string()}, {"{temp}", temp.string()}}) {
      for (auto at = error.find(key); at != std::string::npos; at = error.find(key, at + value.size())) {
        error.replace(at, key.size(), value);
      }
    }
    EXPECT_EQ(got.error().text(), error);
    ::chmod(temp.c_str(), 0700);
  }
}

}  // namespace
}  // namespace qn
