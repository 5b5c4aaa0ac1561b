// Whether an account is a system account root may run programs as, judged
// from account files and an account database of the test's own: each fault
// is named with how to mend it, all of them at once, and a sound account
// gives its ids.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/accounts.hpp"
#include "support/system_account.hpp"
#include "support/test_account.hpp"

namespace {

using qn::platform::AccountFiles;
using qn::platform::AccountIds;
using qn::platform::DatabaseAccount;
using qn::platform::DatabaseGroup;

const std::string kName = "quarnel-chromium";

// A computer with root, a person (alice) and Chromium's account as install
// makes it.
struct Files {
  std::string root = "root:x:0:0:root:/root:/bin/bash";
  std::string alice = "alice:x:1000:1000:Alice:/home/alice:/bin/bash";
  std::string daemon = "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin";
  std::string account = "quarnel-chromium:x:120:125:Quarnel agent's Chromium:/nonexistent:/usr/sbin/nologin";
  std::string group = "quarnel-chromium:x:125:";
  std::string shadow = "quarnel-chromium:!:20000::::::";
  std::string gshadow = "quarnel-chromium:!::";
  std::string login_defs = "UID_MIN 1000\nUID_MAX 60000\n#SYS_UID_MIN 100\n#SYS_UID_MAX 999\n";
  // The account database beyond the files: a source after them that lists
  // its accounts and groups (systemd's user records, say), and one before
  // them that resolves ids but lists nothing (a directory service that does
  // not enumerate).
  std::vector<DatabaseAccount> elsewhere;
  std::vector<DatabaseGroup> groups_elsewhere;
  std::vector<DatabaseAccount> unlisted_first;
  // The database's error, for every question.
  std::string database_error;

  AccountFiles texts() const {
    AccountFiles f;
    f.passwd = root + "\n" + daemon + "\n" + alice + "\n" + account + "\n";
    f.group = "root:x:0:\ndaemon:x:1:\nalice:x:1000:\n" + group + "\n";
    f.shadow = "root:$y$j9T$abc$def:20000:0:99999:7:::\nalice:$y$j9T$ghi$jkl:20000:0:99999:7:::\n" + shadow + "\n";
    f.gshadow = "root:*::\ndaemon:*::\nalice:!::\n" + gshadow + "\n";
    f.login_defs = login_defs;
    return f;
  }
};

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(sep, start)) != std::string::npos; start = at + 1) {
    out.push_back(text.substr(start, at - start));
  }
  out.push_back(text.substr(start));
  return out;
}

// The account database of `Files`, as the name service gives it: the
// files first (their lines as the test wrote them), then the other sources.
class Database : public qn::platform::AccountDatabase {
 public:
  explicit Database(const Files& f) : files_(f) {}

  qn::Result<std::optional<std::string>> user_name(std::uint32_t uid) override {
    if (!files_.database_error.empty()) return qn::make_error(files_.database_error);
    for (const auto& a : files_.unlisted_first) {
      if (a.uid == uid) return std::optional<std::string>(a.name);
    }
    for (const auto& a : listed()) {
      if (a.uid == uid) return std::optional<std::string>(a.name);
    }
    return std::optional<std::string>();
  }
  qn::Result<std::vector<DatabaseAccount>> accounts() override {
    if (!files_.database_error.empty()) return qn::make_error(files_.database_error);
    return listed();
  }
  qn::Result<std::optional<DatabaseGroup>> group(std::uint32_t gid) override {
    if (!files_.database_error.empty()) return qn::make_error(files_.database_error);
    for (const auto& g : listed_groups()) {
      if (g.gid == gid) return std::optional<DatabaseGroup>(g);
    }
    return std::optional<DatabaseGroup>();
  }
  qn::Result<std::vector<DatabaseGroup>> groups() override {
    if (!files_.database_error.empty()) return qn::make_error(files_.database_error);
    return listed_groups();
  }

 private:
  std::vector<DatabaseAccount> listed() const {
    std::vector<DatabaseAccount> out;
    for (const auto& line : split(files_.texts().passwd, '\n')) {
      const auto f = split(line, ':');
      if (f.size() < 7) continue;
      out.push_back(DatabaseAccount{f[0], static_cast<std::uint32_t>(std::stoul(f[2])),
                                    static_cast<std::uint32_t>(std::stoul(f[3]))});
    }
    out.insert(out.end(), files_.elsewhere.begin(), files_.elsewhere.end());
    return out;
  }
  std::vector<DatabaseGroup> listed_groups() const {
    std::vector<DatabaseGroup> out;
    for (const auto& line : split(files_.texts().group, '\n')) {
      const auto f = split(line, ':');
      if (f.size() < 4) continue;
      DatabaseGroup g{f[0], static_cast<std::uint32_t>(std::stoul(f[2])), {}};
      for (const auto& member : split(f[3], ',')) {
        if (!member.empty()) g.members.push_back(member);
      }
      out.push_back(std::move(g));
    }
    out.insert(out.end(), files_.groups_elsewhere.begin(), files_.groups_elsewhere.end());
    return out;
  }

  const Files& files_;
};

std::string field(const std::string& line, std::size_t index, const std::string& value) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < index; ++i) start = line.find(':', start) + 1;
  const std::size_t end = line.find(':', start);
  return line.substr(0, start) + value + (end == std::string::npos ? std::string() : line.substr(end));
}

const std::string kRemake = "remove it (`userdel quarnel-chromium`) and let `quarnel-agent install` make it anew";
const std::string kShell =
    "its shell /bin/bash lets it log in; give it none (`usermod --shell /usr/sbin/nologin quarnel-chromium`)";
std::string out_of_range(unsigned uid, unsigned low, unsigned high) {
  return "its user id " + std::to_string(uid) + " is outside the system range " + std::to_string(low) + ".." +
         std::to_string(high) + " (SYS_UID_MIN..SYS_UID_MAX of /etc/login.defs), where a person's account would be; " +
         kRemake;
}
std::string not_locked(const char* how) {
  return std::string("its password is ") + how + ", not locked; lock it (`usermod --lock quarnel-chromium`)";
}
const std::string kHome = "its home /home/alice exists, where a system account of its kind has none; give it none "
                          "(`usermod --home /nonexistent quarnel-chromium`)";
std::string group_holds(const std::string& who) {
  return "its group quarnel-chromium also holds " + who +
         "; take them out (`gpasswd --delete USER quarnel-chromium` for a member, `usermod --gid` to give an account "
         "another group of its own)";
}
const std::string kOtherSources = "(a source /etc/nsswitch.conf names besides the files)";
std::string shared_elsewhere(const std::string& who) {
  return "its user id 120 is also that of " + who + " in the account database " + kOtherSources +
         ", who would be it; remove " + who + " from that source, or " + kRemake;
}
std::string group_holds_elsewhere(const std::string& who) {
  return "its group quarnel-chromium also holds " + who + " in the account database " + kOtherSources +
         "; take them out of that source";
}

TEST(SystemAccount, EachFaultIsNamedWithItsMend) {
  struct Case {
    const char* name;
    std::function<void(Files&)> change;
    std::vector<std::string> faults;  // none: sound
  };
  const std::vector<Case> cases = {
      {"as install makes it", [](Files&) {}, {}},
      {"locked with a star", [](Files& f) { f.shadow = field(f.shadow, 1, "*"); }, {}},
      {"a locked password", [](Files& f) { f.shadow = field(f.shadow, 1, "!$y$j9T$abc$def"); }, {}},
      {"locked in the passwd file itself", [](Files& f) { f.account = field(f.account, 1, "*"); }, {}},
      {"a home that is not there", [](Files& f) { f.account = field(f.account, 5, "/home/quarnel-chromium"); }, {}},
      {"itself named in its group", [](Files& f) { f.group += "quarnel-chromium"; }, {}},
      {"false for a shell", [](Files& f) { f.account = field(f.account, 6, "/bin/false"); }, {}},
      {"a system range of login.defs", [](Files& f) { f.login_defs += "SYS_UID_MIN 101\nSYS_UID_MAX 120\n"; }, {}},
      {"outside the system range of login.defs",
       [](Files& f) { f.login_defs += "SYS_UID_MIN  200\nSYS_UID_MAX\t499\n"; },
       {out_of_range(120, 200, 499)}},
      {"a person's user id", [](Files& f) { f.account = field(f.account, 2, "1200"); }, {out_of_range(1200, 100, 999)}},
      {"alice's user id", [](Files& f) { f.account = field(f.account, 2, "1000"); },
       {out_of_range(1000, 100, 999), "its user id 1000 is also that of alice, who would be it; " + kRemake}},
      {"a system account's user id", [](Files& f) { f.account = field(f.account, 2, "1"); },
       {"its user id 1 is outside the system range 100..999 (SYS_UID_MIN..SYS_UID_MAX of /etc/login.defs), where a "
        "person's account would be; " + kRemake,
        "its user id 1 is also that of daemon, who would be it; " + kRemake}},
      {"a login shell", [](Files& f) { f.account = field(f.account, 6, "/bin/bash"); }, {kShell}},
      {"no shell named", [](Files& f) { f.account = field(f.account, 6, ""); },
       {"its shell /bin/sh (none named) lets it log in; give it none (`usermod --shell /usr/sbin/nologin "
        "quarnel-chromium`)"}},
      {"an empty password", [](Files& f) { f.shadow = field(f.shadow, 1, ""); }, {not_locked("empty")}},
      {"an empty password in the passwd file", [](Files& f) { f.account = field(f.account, 1, ""); },
       {not_locked("empty")}},
      {"a password", [](Files& f) { f.shadow = field(f.shadow, 1, "$y$j9T$abc$def"); }, {not_locked("set")}},
      {"no shadow line", [](Files& f) { f.shadow = "other:!:1::::::"; },
       {"it has no password line in /etc/shadow; lock its password (`usermod --lock quarnel-chromium`)"}},
      {"a home that is there", [](Files& f) { f.account = field(f.account, 5, "/home/alice"); }, {kHome}},
      {"alice a member of its group", [](Files& f) { f.group += "alice,quarnel-chromium"; }, {group_holds("alice")}},
      {"its group alice's own", [](Files& f) { f.alice = field(f.alice, 3, "125"); },
       {group_holds("alice (its own group)")}},
      {"everything wrong at once",
       [](Files& f) {
         f.account = "quarnel-chromium:x:1000:125::/home/alice:/bin/bash";
         f.shadow = field(f.shadow, 1, "");
         f.group += "alice";
       },
       {out_of_range(1000, 100, 999), "its user id 1000 is also that of alice, who would be it; " + kRemake, kShell,
        not_locked("empty"), kHome, group_holds("alice")}},
      {"not in the passwd file", [](Files& f) { f.account = "other:x:121:121::/nonexistent:/usr/sbin/nologin"; },
       {"it is not a local account (it has no line in /etc/passwd); " + kRemake}},
      // The account database beyond the files.
      {"the same account in another source too", [](Files& f) { f.elsewhere = {{kName, 120, 125}}; }, {}},
      {"others of other ids in another source",
       [](Files& f) {
         f.elsewhere = {{"bob", 2000, 2000}};
         f.groups_elsewhere = {{"bob", 2000, {"alice"}}};
       },
       {}},
      {"its user id that of an account in another source", [](Files& f) { f.elsewhere = {{"eve", 120, 2000}}; },
       {shared_elsewhere("eve")}},
      {"its user id resolving to an account of a source that lists none",
       [](Files& f) { f.unlisted_first = {{"eve", 120, 2000}}; }, {shared_elsewhere("eve")}},
      {"its user id that of alice and of an account in another source",
       [](Files& f) {
         f.account = field(f.account, 2, "1000");
         f.elsewhere = {{"eve", 1000, 2000}, {"mallory", 1000, 2001}};
       },
       {out_of_range(1000, 100, 999), "its user id 1000 is also that of alice, who would be it; " + kRemake,
        "its user id 1000 is also that of eve, mallory in the account database " + kOtherSources +
            ", who would be it; remove eve, mallory from that source, or " + kRemake}},
      {"its group the own group of an account in another source", [](Files& f) { f.elsewhere = {{"eve", 2000, 125}}; },
       {group_holds_elsewhere("eve (its own group)")}},
      {"a member of its group in another source",
       [](Files& f) { f.groups_elsewhere = {{kName, 125, {kName, "eve"}}}; }, {group_holds_elsewhere("eve")}},
      {"a group of its id under another name in another source",
       [](Files& f) { f.groups_elsewhere = {{"chromium", 125, {"eve", "alice"}}}; },
       {group_holds_elsewhere("eve, alice")}},
      {"alice a member in the files and in another source",
       [](Files& f) {
         f.group += "alice";
         f.groups_elsewhere = {{kName, 125, {"alice"}}};
       },
       {group_holds("alice")}},
      {"a database that cannot be read", [](Files& f) { f.database_error = "connection refused"; },
       {"the account database cannot be listed: connection refused"}},
      // The gshadow file's members.
      {"itself named in the gshadow file", [](Files& f) { f.gshadow += kName; }, {}},
      {"alice a member of another group in the gshadow file", [](Files& f) { f.gshadow = "alice:!::alice\n" + f.gshadow; },
       {}},
      {"alice a member in the gshadow file alone", [](Files& f) { f.gshadow += "alice"; }, {group_holds("alice")}},
      {"alice a member in both", [](Files& f) {
         f.group += "alice";
         f.gshadow += "alice";
       },
       {group_holds("alice")}},
      {"members in the gshadow file besides the group file's", [](Files& f) {
         f.group += "alice";
         f.gshadow += "daemon,quarnel-chromium,alice";
       },
       {group_holds("alice, daemon")}},
  };
  const std::set<std::string> there = {"/", "/root", "/home/alice", "/usr/sbin"};
  const auto home_exists = [&](const std::string& home) { return there.count(home) > 0; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Files files;
    c.change(files);
    Database database(files);
    auto judged = qn::platform::judge_system_account(kName, files.texts(), database, home_exists);
    if (c.faults.empty()) {
      ASSERT_TRUE(judged) << judged.error().message;
      EXPECT_EQ(*judged, (AccountIds{120, 125}));
      continue;
    }
    std::string expected;
    for (const auto& f : c.faults) expected += (expected.empty() ? "" : "; ") + f;
    ASSERT_FALSE(judged);
    EXPECT_EQ(judged.error().message, expected);
  }
}

// The accounts made on this computer as install makes Chromium's, and as an
// administrator makes a system account (useradd --system, whose home is
// named but not made), pass the check of the computer's own files.
TEST(SystemAccount, AccountsMadeAsSystemAccountsPass) {
  if (::geteuid() != 0) GTEST_SKIP() << "making an account and reading /etc/shadow need root";
  qn::testing::ScopedSystemAccount installs("qntplsound");
  ASSERT_TRUE(installs.made()) << installs.error();
  qn::testing::TestAccount administrators("qntplsoundadm");
  ASSERT_TRUE(administrators.made()) << administrators.error();
  auto judged = qn::platform::check_system_account(installs.name());
  ASSERT_TRUE(judged) << judged.error().message;
  EXPECT_EQ(*judged, installs.ids());
  auto theirs = qn::platform::check_system_account(administrators.name());
  ASSERT_TRUE(theirs) << theirs.error().message;
  EXPECT_EQ(theirs->uid, administrators.uid());
  auto accounts = qn::platform::system_accounts();
  EXPECT_TRUE(accounts->check_system_account(installs.name()));
  // Root is no system account to run programs as.
  auto root = accounts->check_system_account("root");
  ASSERT_FALSE(root);
  EXPECT_NE(root.error().message.find("its user id 0 is outside the system range"), std::string::npos)
      << root.error().message;
}

}  // namespace
