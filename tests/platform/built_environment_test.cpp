// The environment root builds for a program it starts on a caller's behalf:
// the account's own variables, a fixed PATH, the locale by value, what the
// starter's rules take, and nothing else of the caller's.
#include "platform/built_environment.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using qn::platform::built_environment;
using qn::platform::Environment;
using qn::platform::EnvironmentAccount;
using qn::platform::EnvironmentRules;
using qn::testing::TempDir;

// Root's PATH has the sbin folders and the one for other accounts does not. Both are written out
// here and not taken from the code under test, so a change there shows up as a failure.
constexpr const char* kRootPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
constexpr const char* kUserPath = "/usr/local/bin:/usr/bin:/bin";

// What a caller running root's programs with her own environment (as
// `sudo -E` keeps it) may have: her home and the folders each toolkit reads
// its settings, modules, drivers and plugins from, the dynamic loader's
// variables, and names of her own.
const Environment& hostile() {
  // Built once and handed out by reference. The values of DISPLAY and the session bus are repeated
  // in the expected lists below, so a change here has to be made there too.
  static const Environment env = {
      {"HOME", "/home/her"},
      {"USER", "her"},
      {"LOGNAME", "her"},
      {"SHELL", "/home/her/bin/sh"},
      {"PATH", "/home/her/bin:/usr/bin"},
      {"XDG_CONFIG_HOME", "/home/her/.config"},
      {"XDG_CONFIG_DIRS", "/home/her/etc"},
      {"XDG_DATA_HOME", "/home/her/.local/share"},
      {"XDG_DATA_DIRS", "/home/her/share:/usr/share"},
      {"XDG_CACHE_HOME", "/home/her/.cache"},
      {"XDG_RUNTIME_DIR", "/run/user/1000"},
      {"LIBGL_DRIVERS_PATH", "/home/her/dri"},
      {"GTK_MODULES", "/home/her/evil.so"},
      {"GTK_PATH", "/home/her/gtk"},
      {"GIO_EXTRA_MODULES", "/home/her/gio"},
      {"GDK_PIXBUF_MODULE_FILE", "/home/her/loaders.cache"},
      {"QT_PLUGIN_PATH", "/home/her/qt"},
      {"GST_PLUGIN_PATH", "/home/her/gst"},
      {"PYTHONPATH", "/home/her/py"},
      {"LD_PRELOAD", "/home/her/evil.so"},
      {"LD_LIBRARY_PATH", "/home/her/lib"},
      {"GCONV_PATH", "/home/her/gconv"},
      {"LOCPATH", "/home/her/locale"},
      {"DISPLAY", ":7"},
      {"XAUTHORITY", "/home/her/.Xauthority"},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"},
      {"QNT_ANYTHING", "hers"},
  };
  return env;
}

// Takes the first list by value, so the shared list of hostile() is not changed. The added names
// come after it, which matters where order or the first of two equal names counts.
Environment with(Environment a, const Environment& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(BuiltEnvironment, TheAccountsOwnAFixedPathAndTheLocaleByValue) {
  const EnvironmentAccount root{0, "root", "/root", "/bin/bash"};
  // The empty shell stands for an account that has none, in which case SHELL must be absent and
  // not empty.
  const EnvironmentAccount account{987, "quarnel-chromium", "/tmp/p", ""};
  struct Case {
    const char* name;
    EnvironmentAccount account;
    Environment caller;
    EnvironmentRules rules;
    Environment expected;
  };
  EnvironmentRules display;
  // NOT_THERE is in no caller's list. It shows that a name the rules allow adds nothing when the
  // caller lacks it.
  display.as_given = {"DISPLAY", "NOT_THERE"};
  // Lists are compared in order: the account's variables, PATH, the locale, then what the rules
  // let in. A locale value with a slash is refused, also when it comes after a harmless part, as
  // in "de:../../../home/her/po". Of two equal names only the first is looked at: LC_TIME passes
  // as "C" and its second value is ignored, while LANG starts with a path and is dropped, without
  // falling back to the C.UTF-8 after it.
  const std::vector<Case> cases = {
      {"nothing of hers reaches root's program",
       root,
       hostile(),
       {},
       {{"HOME", "/root"}, {"USER", "root"}, {"LOGNAME", "root"}, {"SHELL", "/bin/bash"}, {"PATH", kRootPath}}},
      {"another account's PATH has no sbin folders, and no SHELL where it has none",
       account,
       hostile(),
       {},
       {{"HOME", "/tmp/p"}, {"USER", "quarnel-chromium"}, {"LOGNAME", "quarnel-chromium"}, {"PATH", kUserPath}}},
      {"a home folder of none is /",
       EnvironmentAccount{0, "root", "", "/bin/sh"},
       {},
       {},
       {{"HOME", "/"}, {"USER", "root"}, {"LOGNAME", "root"}, {"SHELL", "/bin/sh"}, {"PATH", kRootPath}}},
      {"the locale's names pass by value, in the caller's order",
       root,
       with(hostile(), {{"LC_TIME", "en_GB.UTF-8"},
                        {"LANG", "de_DE.UTF-8"},
                        {"LANGUAGE", "de:en"},
                        {"LC_ALL", "C.UTF-8"},
                        {"LC_MESSAGES", "sr_RS@latin"},
                        {"LC_IDENTIFICATION", "C"}}),
       {},
       {{"HOME", "/root"},
        {"USER", "root"},
        {"LOGNAME", "root"},
        {"SHELL", "/bin/bash"},
        {"PATH", kRootPath},
        {"LC_TIME", "en_GB.UTF-8"},
        {"LANG", "de_DE.UTF-8"},
        {"LANGUAGE", "de:en"},
        {"LC_ALL", "C.UTF-8"},
        {"LC_MESSAGES", "sr_RS@latin"},
        {"LC_IDENTIFICATION", "C"}}},
      {"a locale value that is a path, an empty one, a name that is no locale variable: none passes",
       root,
       {{"LANG", "/home/her/locale"},
        {"LC_CTYPE", "../../home/her/locale"},
        {"LANGUAGE", "de:../../../home/her/po"},
        {"LC_ALL", ""},
        {"LC_EVIL", "C"},
        {"LC_TIME", "C"},
        {"LC_TIME", "/home/her/second"}},
       {},
       {{"HOME", "/root"}, {"USER", "root"}, {"LOGNAME", "root"}, {"SHELL", "/bin/bash"}, {"PATH", kRootPath},
        {"LC_TIME", "C"}}},
      {"a name the caller has twice counts once, its first value",
       root,
       {{"LANG", "/home/her/locale"}, {"LANG", "C.UTF-8"}},
       {},
       {{"HOME", "/root"}, {"USER", "root"}, {"LOGNAME", "root"}, {"SHELL", "/bin/bash"}, {"PATH", kRootPath}}},
      {"what the starter takes as given, as it is and only when there",
       root,
       hostile(),
       display,
       {{"HOME", "/root"}, {"USER", "root"}, {"LOGNAME", "root"}, {"SHELL", "/bin/bash"}, {"PATH", kRootPath},
        {"DISPLAY", ":7"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(built_environment(c.account, c.caller, c.rules), c.expected);
  }
}

// XDG_RUNTIME_DIR and a file-naming variable (XAUTHORITY) pass only when
// they name a place of the account's own that nobody else may change.
TEST(BuiltEnvironment, RuntimeFolderAndFilesPassOnlyWhenTheAccountsOwn) {
  TempDir dir("qn-built-env");
  // The account in this test is whoever runs it, so files made here are the account's own and most
  // rows work without root.
  const uid_t me = ::geteuid();
  const bool root = me == 0;
  auto folder = [&](const std::string& name, mode_t mode) {
    const fs::path p = dir.path() / name;
    // The mode is set by a chmod of its own afterwards, because the umask would take bits such as
    // the write bit for others out of a mode given at creation.
    fs::create_directories(p);
    ::chmod(p.c_str(), mode);
    return p.string();
  };
  auto file = [&](const std::string& name, mode_t mode) {
    const fs::path p = dir.write(name, "cookie");
    ::chmod(p.c_str(), mode);
    return p.string();
  };
  // The one good pair: a folder of mode 0700 and a file of mode 0600. The links below point at
  // these, so those rows can fail only for being links.
  const std::string runtime = folder("runtime", 0700);
  const std::string cookies = file("Xauthority", 0600);
  fs::create_directory_symlink(runtime, dir.path() / "runtime-link");
  fs::create_symlink(cookies, dir.path() / "Xauthority-link");
  struct Case {
    const char* name;
    std::string runtime;  // XDG_RUNTIME_DIR
    std::string file;     // XAUTHORITY
    // Both variables share one flag, so each row has to spoil the folder and the file in the same
    // way.
    bool passes;          // both pass, or neither
    // Set for rows that need a file owned by someone else, which only root can arrange.
    bool needs_root = false;
  };
  // "The wrong kind" swaps the good pair, giving the file as the runtime folder and the folder as
  // the file. In the last row the folder is made before the file, as a braced list is evaluated
  // from left to right, so "her-way" is there when the file is written.
  std::vector<Case> cases = {
      {"the account's own, closed to others", runtime, cookies, true},
      {"writable by others", folder("open", 0777), file("open-file", 0666), false},
      {"writable by the group", folder("group", 0770), file("group-file", 0660), false},
      {"a link to the account's own", (dir.path() / "runtime-link").string(),
       (dir.path() / "Xauthority-link").string(), false},
      {"not there", (dir.path() / "none").string(), (dir.path() / "none-file").string(), false},
      {"relative", "runtime", "Xauthority", false},
      {"the wrong kind", cookies, runtime, false},
      {"another user's", folder("hers", 0700), file("hers-file", 0600), false, true},
      {"below a folder another user may change", folder("her-way/runtime", 0700),
       file("her-way/Xauthority", 0600), false, true},
  };
  // Done after the table is built, since all the paths must exist by now. Only "her-way" itself
  // changes owner and what lies in it stays the account's: whoever owns a folder can rename or
  // replace its entries, so the owner and mode of the last part alone are not enough.
  if (root) {
    ::chown((dir.path() / "hers").c_str(), 4242, 4242);
    ::chown((dir.path() / "hers-file").c_str(), 4242, 4242);
    ::chown((dir.path() / "her-way").c_str(), 4242, 4242);
  }
  EnvironmentRules rules;
  rules.runtime_dir = true;
  // A variable in own_files names a file and is checked as one, unlike those in as_given, which
  // pass unchecked.
  rules.own_files = {"XAUTHORITY"};
  const EnvironmentAccount account{static_cast<std::uint32_t>(me), "me", "/home/me", ""};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without root the owners were not changed, so these paths would still be the account's own
    // and would pass, against what the row expects.
    if (c.needs_root && !root) continue;
    const Environment got =
        built_environment(account, {{"XDG_RUNTIME_DIR", c.runtime}, {"XAUTHORITY", c.file}}, rules);
    // The PATH is asked for by user id because the test may run as root or not. SHELL is missing
    // since the account was given none.
    Environment expected = {{"HOME", "/home/me"}, {"USER", "me"}, {"LOGNAME", "me"},
                            {"PATH", std::string(qn::platform::fixed_path(me))}};
    if (c.passes) {
      // The runtime folder comes before the files, and the comparison holds that order.
      expected.emplace_back("XDG_RUNTIME_DIR", c.runtime);
      expected.emplace_back("XAUTHORITY", c.file);
    }
    EXPECT_EQ(got, expected);
  }
}

// Root's desktop worker and its apps: root's entry of the account database,
// the display, a file and the buses as the worker checks them, the agent's
// own variables but its secrets; nothing else of hers.
TEST(BuiltEnvironment, RootsDesktopEnvironment) {
  // Root's home, name and shell are read from the account database, as they differ between
  // machines.
  passwd* pw = ::getpwuid(0);
  ASSERT_NE(pw, nullptr);
  // QUARNEL_SERVER_URL is there twice and the first value must win. The PIN and the enrollment
  // token share its prefix but must not appear in the result, so the prefix alone does not let a
  // name through. From hostile() only DISPLAY and the session bus are expected.
  const Environment caller = with(hostile(), {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/run/dbus/system_bus_socket"},
                                              {"AT_SPI_BUS_ADDRESS", "unix:path=/tmp/a11y"},
                                              {"XDG_SESSION_ID", "2"},
                                              {"SPDLOG_LEVEL", "debug"},
                                              {"NO_COLOR", "1"},
                                              {"QUARNEL_SERVER_URL", "https://q.example"},
                                              {"QUARNEL_SECRET_PIN", "1234"},
                                              {"QUARNEL_ENROLLMENT_TOKEN", "qet_x"},
                                              {"LANG", "C.UTF-8"},
                                              {"QUARNEL_SERVER_URL", "https://second.example"}});
  // The fields are copied into strings here, before the call under test. getpwuid returns storage
  // that a later lookup may overwrite.
  Environment expected = {{"HOME", pw->pw_dir}, {"USER", pw->pw_name}, {"LOGNAME", pw->pw_name}};
  if (*pw->pw_shell != '\0') expected.emplace_back("SHELL", pw->pw_shell);
  // The order is that of the builder and not of the caller: LANG is near the end of the caller's
  // list but follows PATH here.
  expected.insert(expected.end(), {{"PATH", kRootPath},
                                   {"LANG", "C.UTF-8"},
                                   {"DISPLAY", ":7"},
                                   {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"},
                                   {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/run/dbus/system_bus_socket"},
                                   {"AT_SPI_BUS_ADDRESS", "unix:path=/tmp/a11y"},
                                   {"XDG_SESSION_ID", "2"},
                                   {"SPDLOG_LEVEL", "debug"},
                                   {"NO_COLOR", "1"},
                                   {"QUARNEL_SERVER_URL", "https://q.example"}});
  EXPECT_EQ(qn::platform::root_desktop_environment(caller), expected);
}

// The tools install runs: as root, root's own environment with the
// caller's locale; for any other user, the agent's own.
TEST(BuiltEnvironment, TheToolsOfInstall) {
  // These are set in the test's own process, because tool_environment takes no list and reads the
  // real environment. The first two must not reach root's tools, and LANG must.
  qn::testing::ScopedEnv config("XDG_CONFIG_HOME", "/home/her/.config");
  qn::testing::ScopedEnv pager("SYSTEMD_PAGER", "/home/her/pager");
  qn::testing::ScopedEnv lang("LANG", "C.UTF-8");
  const auto env = qn::platform::tool_environment();
  // For a user other than root no environment is built: the empty optional stands for using the
  // process's own.
  if (::geteuid() != 0) {
    EXPECT_FALSE(env.has_value());
    return;
  }
  ASSERT_TRUE(env.has_value());
  passwd* pw = ::getpwuid(0);
  ASSERT_NE(pw, nullptr);
  std::map<std::string, std::string> got;
  for (const auto& [name, value] : *env) {
    // The first of two equal names is kept, as emplace does not replace an entry.
    got.emplace(name, value);
    const bool own = name == "HOME" || name == "USER" || name == "LOGNAME" || name == "SHELL" || name == "PATH";
    // The whole list is not compared, because the machine running the test may have locale
    // variables of its own set. Each name must instead be one of the account's five or a locale
    // variable, which also rules out the two folders set above.
    EXPECT_TRUE(own || qn::platform::is_locale_variable(name)) << name << "=" << value;
  }
  EXPECT_EQ(got["HOME"], pw->pw_dir);
  EXPECT_EQ(got["USER"], pw->pw_name);
  // A missing name reads as an empty string through the map, so it fails the comparison and does
  // not throw.
  EXPECT_EQ(got["PATH"], kRootPath);
  EXPECT_EQ(got["LANG"], "C.UTF-8");
}

}  // namespace
