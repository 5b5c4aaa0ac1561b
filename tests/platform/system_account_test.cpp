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

// The account lines in Files and the commands in the expected messages spell this name out again,
// so a change here has to be made there too.
const std::string kName = "quarnel-chromium";

// A source of the account database other than the files, as the name
// service asks it.
struct Source {
  std::string name;
  std::vector<DatabaseAccount> accounts;
  std::vector<DatabaseGroup> groups;
  // Affects accounts() and groups() of Database alone; a source with this false can still be found
  // by its id when it is asked by name.
  bool lists = true;  // its accounts and groups are listed (enumerated)
  bool by_id = true;  // it answers lookups by id (else only by name)
  // Looked at after by_id, so a source that does not answer by id gives nothing rather than this
  // error. The listings ignore it: they fail through Files::database_error instead.
  std::string error;  // its answer to every lookup by id: it cannot be reached
};

// A source that lists its accounts and groups and answers for their ids
// (systemd's user records).
Source listing(std::string name, std::vector<DatabaseAccount> accounts, std::vector<DatabaseGroup> groups = {}) {
  // The other makers build on this one and switch off what their kind of source lacks; lists and
  // by_id keep their defaults of true here.
  Source s;
  s.name = std::move(name);
  s.accounts = std::move(accounts);
  s.groups = std::move(groups);
  return s;
}
// One that answers for their ids and lists nothing (a directory service,
// by default).
Source answering(std::string name, std::vector<DatabaseAccount> accounts, std::vector<DatabaseGroup> groups = {}) {
  Source s = listing(std::move(name), std::move(accounts), std::move(groups));
  s.lists = false;
  return s;
}
// One that answers only by name and lists nothing.
Source by_name_only(std::string name, std::vector<DatabaseAccount> accounts) {
  Source s = answering(std::move(name), std::move(accounts));
  // Database then answers a lookup by id as if nothing were found, before it looks at the
  // accounts. An account with id 120 in such a source therefore goes unseen, and its case expects
  // a sound result.
  s.by_id = false;
  return s;
}
// One that cannot be reached.
Source unreachable(std::string name, std::string why) {
  // by_id stays true, which the error needs in order to be returned at all. The source holds no
  // accounts, so nothing of it can turn up in the lists either.
  Source s = answering(std::move(name), {});
  s.error = std::move(why);
  return s;
}

// A computer with root, a person (alice) and Chromium's account as install
// makes it.
struct Files {
  // Each account and group string is a single line without its line break, which texts() adds. A
  // case can thus replace a field or append to the end of a line without minding the rest of the
  // file.
  std::string root = "root:x:0:0:root:/root:/bin/bash";
  std::string alice = "alice:x:1000:1000:Alice:/home/alice:/bin/bash";
  std::string daemon = "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin";
  // Counted from 0 as field() counts, 1 is the password, 2 the user id (120), 3 the group id
  // (125), 5 the home and 6 the shell. The sound cases expect exactly the ids 120 and 125 back.
  std::string account = "quarnel-chromium:x:120:125:Quarnel agent's Chromium:/nonexistent:/usr/sbin/nologin";
  // The member list comes last and starts empty, so a case adds members with a plain +=. The
  // gshadow line below is laid out the same way for the same reason.
  std::string group = "quarnel-chromium:x:125:";
  std::string shadow = "quarnel-chromium:!:20000::::::";
  std::string gshadow = "quarnel-chromium:!::";
  // Both SYS_ lines are commented out, so the cases that leave them so expect the range 100..999.
  // The closing line break matters: cases append their own SYS_UID_MIN and SYS_UID_MAX lines,
  // which must start on a new line.
  std::string login_defs = "UID_MIN 1000\nUID_MAX 60000\n#SYS_UID_MIN 100\n#SYS_UID_MAX 999\n";
  // Debian's, with systemd's user records after the files.
  std::string nsswitch = "# /etc/nsswitch.conf\n\npasswd:         files systemd\ngroup:          files systemd\n"
                         "shadow:         files\nhosts:          files dns\n";
  // The account database beyond the files: its sources, whether
  // nsswitch.conf names them or not. An empty name: one that lists its
  // accounts and groups and is never asked on its own (all of them, as the
  // database's lists show them).
  std::vector<Source> sources;
  // The database's error, for every listing.
  std::string database_error;

  // Builds the whole files anew on every call, so changes made to the fields beforehand show up.
  // The judge's texts and the lists of Database both come from here, which keeps the two views of
  // the files in agreement.
  AccountFiles texts() const {
    AccountFiles f;
    f.passwd = root + "\n" + daemon + "\n" + alice + "\n" + account + "\n";
    f.group = "root:x:0:\ndaemon:x:1:\nalice:x:1000:\n" + group + "\n";
    f.shadow = "root:$y$j9T$abc$def:20000:0:99999:7:::\nalice:$y$j9T$ghi$jkl:20000:0:99999:7:::\n" + shadow + "\n";
    f.gshadow = "root:*::\ndaemon:*::\nalice:!::\n" + gshadow + "\n";
    f.login_defs = login_defs;
    f.nsswitch = nsswitch;
    return f;
  }
};

// Keeps empty pieces and gives at least one piece, even for empty text. The line
// "quarnel-chromium:x:125:" gives four, the last one empty, so a group without members still
// passes the check for four fields in groups().
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(sep, start)) != std::string::npos; start = at + 1) {
    out.push_back(text.substr(start, at - start));
  }
  out.push_back(text.substr(start));
  return out;
}

// The account database of `Files`, as the name service gives it: each
// source asked on its own, and the lists of the files (their lines as the
// test wrote them) and of the sources that list theirs. A source the test
// has not made answers nothing, as one whose module is not installed.
class Database : public qn::platform::AccountDatabase {
 public:
  // Keeps a reference, not a copy: the Files must outlive the Database, and a change made to them
  // later is seen by the next call.
  explicit Database(const Files& f) : files_(f) {}

  // Returns the first account with the id and stops. When eve and mallory both have 120 in one
  // source, this names eve, and mallory can be learned from accounts() alone, which is why that
  // case expects two differently worded faults.
  qn::Result<std::optional<std::string>> user_name(std::string_view source, std::uint32_t uid) override {
    // Noted before any early return, so a source the test has not made, or one that fails, still
    // counts as asked.
    asked_.push_back("passwd " + std::string(source));
    const Source* s = find(source);
    // An unknown source and one that answers by name alone look the same to the caller: a
    // successful answer with no account in it, as opposed to the error below.
    if (s == nullptr || !s->by_id) return std::optional<std::string>();
    if (!s->error.empty()) return qn::make_error(s->error);
    for (const auto& a : s->accounts) {
      if (a.uid == uid) return std::optional<std::string>(a.name);
    }
    return std::optional<std::string>();
  }
  // Puts the accounts of the files first and those of the listing sources after them, without
  // dropping repeats. The result does not say where an account came from, so a fault found here
  // alone can name no particular source.
  qn::Result<std::vector<DatabaseAccount>> accounts() override {
    // groups() fails with the same words, and the case for this error expects them in the message
    // once, not twice.
    if (!files_.database_error.empty()) return qn::make_error(files_.database_error);
    std::vector<DatabaseAccount> out;
    for (const auto& line : split(files_.texts().passwd, '\n')) {
      const auto f = split(line, ':');
      // The text ends in a line break, so split() gives an empty last piece. Without this check
      // f[2] and f[3] would be read past the end of its single field.
      if (f.size() < 7) continue;
      // The id fields have to start with digits whatever a case changes, since std::stoul throws
      // on text that holds no number.
      out.push_back(DatabaseAccount{f[0], static_cast<std::uint32_t>(std::stoul(f[2])),
                                    static_cast<std::uint32_t>(std::stoul(f[3]))});
    }
    for (const Source& s : files_.sources) {
      if (s.lists) out.insert(out.end(), s.accounts.begin(), s.accounts.end());
    }
    return out;
  }
  // Matches by id and ignores the name, so a group called chromium with id 125 is an answer for
  // the group quarnel-chromium. As with user_name(), a second group of the same id in the source
  // is found through groups() alone.
  qn::Result<std::optional<DatabaseGroup>> group(std::string_view source, std::uint32_t gid) override {
    asked_.push_back("group " + std::string(source));
    const Source* s = find(source);
    if (s == nullptr || !s->by_id) return std::optional<DatabaseGroup>();
    if (!s->error.empty()) return qn::make_error(s->error);
    for (const auto& g : s->groups) {
      if (g.gid == gid) return std::optional<DatabaseGroup>(g);
    }
    return std::optional<DatabaseGroup>();
  }
  qn::Result<std::vector<DatabaseGroup>> groups() override {
    if (!files_.database_error.empty()) return qn::make_error(files_.database_error);
    std::vector<DatabaseGroup> out;
    for (const auto& line : split(files_.texts().group, '\n')) {
      const auto f = split(line, ':');
      if (f.size() < 4) continue;
      DatabaseGroup g{f[0], static_cast<std::uint32_t>(std::stoul(f[2])), {}};
      for (const auto& member : split(f[3], ',')) {
        // Splitting an empty member list gives one empty piece; kept, it would make a member with
        // no name out of a group that has none.
        if (!member.empty()) g.members.push_back(member);
      }
      out.push_back(std::move(g));
    }
    for (const Source& s : files_.sources) {
      if (s.lists) out.insert(out.end(), s.groups.begin(), s.groups.end());
    }
    return out;
  }

  // The sources asked on their own, in order ("passwd ldap", "group ldap").
  const std::vector<std::string>& asked() const { return asked_; }

 private:
  const Source* find(std::string_view name) const {
    for (const Source& s : files_.sources) {
      // A source with an empty name can never be found here, so its accounts and groups reach the
      // judge through the lists alone. Where two sources share a name, the first one answers.
      if (!s.name.empty() && s.name == name) return &s;
    }
    return nullptr;
  }

  const Files& files_;
  std::vector<std::string> asked_;
};

// Replaces one colon-separated field, counted from 0, and leaves the others as they are. For field
// 1 of "quarnel-chromium:!:20000::::::" start is 17 and end is 18, so the "!" alone is exchanged.
// The last field has no colon after it, so nothing is appended. The line must hold at least index
// colons: a missing one gives npos, and adding 1 wraps start round to 0.
std::string field(const std::string& line, std::size_t index, const std::string& value) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < index; ++i) start = line.find(':', start) + 1;
  const std::size_t end = line.find(':', start);
  return line.substr(0, start) + value + (end == std::string::npos ? std::string() : line.substr(end));
}

// Shared by the faults that cannot be mended on the account as it stands: a user id out of range
// or held by another, and no line in the passwd file. The tests compare whole messages, so these
// words must match those of the judge to the letter.
const std::string kRemake = "remove it (`userdel quarnel-chromium`) and let `quarnel-agent install` make it anew";
const std::string kShell =
    "its shell /bin/bash lets it log in; give it none (`usermod --shell /usr/sbin/nologin quarnel-chromium`)";
std::string out_of_range(unsigned uid, unsigned low, unsigned high) {
  return "its user id " + std::to_string(uid) + " is outside the system range " + std::to_string(low) + ".." +
         std::to_string(high) + " (SYS_UID_MIN..SYS_UID_MAX of /etc/login.defs), where a person's account would be; " +
         kRemake;
}
// The cases pass "empty" or "set". An empty password field is a fault in the passwd line as well
// as in the shadow line, and both give the same text.
std::string not_locked(const char* how) {
  return std::string("its password is ") + how + ", not locked; lock it (`usermod --lock quarnel-chromium`)";
}
const std::string kHome = "its home /home/alice exists, where a system account of its kind has none; give it none "
                          "(`usermod --home /nonexistent quarnel-chromium`)";
// For members found in the files themselves, whether through the group line, the gshadow line or a
// passwd line whose group id is 125. Several are joined into one fault, as in "alice, daemon".
std::string group_holds(const std::string& who) {
  return "its group quarnel-chromium also holds " + who +
         "; take them out (`gpasswd --delete USER quarnel-chromium` for a member, `usermod --gid` to give an account "
         "another group of its own)";
}
// Stands in place of a source's name when an account or member is known from the lists alone,
// which do not say who holds it.
const std::string kOtherSources = "a source /etc/nsswitch.conf names besides the files";
std::string in_source(const std::string& source) { return "the source " + source + " of /etc/nsswitch.conf"; }
// Its user id also that of `who` in the account database, in `where`.
std::string shared_elsewhere(const std::string& who, const std::string& where = kOtherSources,
                             const std::string& uid = "120") {
  // Offers two mends, because either side of the clash can give way: the other account leaves its
  // source, or this one is made anew with another id.
  return "its user id " + uid + " is also that of " + who + " in the account database (" + where +
         "), who would be it; remove " + who + " from that source, or " + kRemake;
}
// Its mend differs from that of group_holds(): gpasswd and usermod are not offered for members
// that come from another source.
std::string group_holds_elsewhere(const std::string& who, const std::string& where = kOtherSources) {
  return "its group quarnel-chromium also holds " + who + " in the account database (" + where +
         "); take them out of that source";
}
// A source that fails is a fault, not an empty answer, since it might hold an account with this
// id. The id is fixed at 120 here, and at 125 in the group version, so both suit cases that leave
// the ids alone.
std::string user_unasked(const std::string& source, const std::string& why) {
  return "its user id 120 cannot be looked up in " + in_source(source) + " (" + why +
         "), which may give it to another account; make " + source +
         " answer, or take it out of the passwd line of /etc/nsswitch.conf";
}
std::string group_unasked(const std::string& source, const std::string& why) {
  return "its group id 125 cannot be looked up in " + in_source(source) + " (" + why +
         "), which may give the group members; make " + source +
         " answer, or take it out of the group line of /etc/nsswitch.conf";
}
// nsswitch.conf with these sources for passwd and group.
std::string naming(const std::string& sources) {
  // Replaces the whole of nsswitch.conf, so the shadow and hosts lines of the default are gone in
  // cases that use it.
  return "passwd: " + sources + "\ngroup: " + sources + "\n";
}

// Each case changes a fresh, sound set of files and states the faults that follow. Cases with no
// faults matter as much as the others: they show what must not be taken for a fault, such as a "*"
// password or an account named in its own group.
TEST(SystemAccount, EachFaultIsNamedWithItsMend) {
  struct Case {
    const char* name;
    std::function<void(Files&)> change;
    // Listed in the order the message gives them: the user id's range, its sharing in the files,
    // its sharing in other sources and sources that fail, then shell, password, home, group
    // members in the files, and group members elsewhere.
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
         // The user id 1000 brings two faults, out of range and shared with alice. The group id
         // stays 125, so alice is a fault of the group through the member list and not as her own
         // group.
         f.account = "quarnel-chromium:x:1000:125::/home/alice:/bin/bash";
         f.shadow = field(f.shadow, 1, "");
         f.group += "alice";
       },
       {out_of_range(1000, 100, 999), "its user id 1000 is also that of alice, who would be it; " + kRemake, kShell,
        not_locked("empty"), kHome, group_holds("alice")}},
      {"not in the passwd file", [](Files& f) { f.account = "other:x:121:121::/nonexistent:/usr/sbin/nologin"; },
       {"it is not a local account (it has no line in /etc/passwd); " + kRemake}},
      // The account database beyond the files: each source nsswitch.conf
      // names for passwd and group is asked for its ids, and the lists show
      // what the sources that list theirs hold.
      {"the same account in another source too", [](Files& f) { f.sources = {listing("systemd", {{kName, 120, 125}})}; },
       {}},
      {"others of other ids in another source",
       [](Files& f) { f.sources = {listing("systemd", {{"bob", 2000, 2000}}, {{"bob", 2000, {"alice"}}})}; }, {}},
      {"its user id that of an account in another source",
       [](Files& f) { f.sources = {listing("systemd", {{"eve", 120, 2000}})}; },
       {shared_elsewhere("eve", in_source("systemd"))}},
      {"its user id that of an account of a source after the files that lists none",
       [](Files& f) {
         // The answering source is missing from the lists, so eve can be found in one way: by
         // asking ldap for id 120, which happens because nsswitch.conf names it.
         f.nsswitch = naming("files ldap");
         f.sources = {answering("ldap", {{"eve", 120, 2000}})};
       },
       {shared_elsewhere("eve", in_source("ldap"))}},
      {"its user id that of an account of a source before the files that lists none",
       [](Files& f) {
         f.nsswitch = naming("sss files");
         f.sources = {answering("sss", {{"eve", 120, 2000}})};
       },
       {shared_elsewhere("eve", in_source("sss"))}},
      {"its user id that of an account of a source named for passwd alone",
       [](Files& f) {
         // The group line does not name ldap, so its group 125 with eve in it must not be
         // reported, and one fault is expected instead of two. The action in brackets is no source
         // and does not keep ldap from being asked.
         f.nsswitch = "passwd: files [NOTFOUND=return] ldap\ngroup: files\n";
         f.sources = {answering("ldap", {{"eve", 120, 2000}}, {{"ldapers", 125, {"eve"}}})};
       },
       {shared_elsewhere("eve", in_source("ldap"))}},
      {"its user id that of two accounts of one source, the second listed",
       [](Files& f) { f.sources = {listing("systemd", {{"eve", 120, 2000}, {"mallory", 120, 2001}})}; },
       {shared_elsewhere("eve", in_source("systemd")), shared_elsewhere("mallory")}},
      {"its user id that of an account listed by a source never asked on its own",
       [](Files& f) { f.sources = {listing("", {{"eve", 120, 2000}})}; }, {shared_elsewhere("eve")}},
      {"its user id that of alice and of accounts in two other sources",
       [](Files& f) {
         f.account = field(f.account, 2, "1000");
         f.nsswitch = naming("files systemd ldap");
         // Asked for id 1000, systemd gives eve, its first match. Its alice is then seen in the
         // lists but brings no further fault, having been named from the files already.
         f.sources = {listing("systemd", {{"eve", 1000, 2000}, {"alice", 1000, 1000}}),
                      answering("ldap", {{"mallory", 1000, 2001}})};
       },
       {out_of_range(1000, 100, 999), "its user id 1000 is also that of alice, who would be it; " + kRemake,
        shared_elsewhere("eve", in_source("systemd"), "1000"), shared_elsewhere("mallory", in_source("ldap"), "1000")}},
      {"an account of its user id in a source that answers by name alone",
       [](Files& f) {
         f.nsswitch = naming("files ldap");
         f.sources = {by_name_only("ldap", {{"eve", 120, 2000}})};
       },
       {}},
      {"a source whose module is not installed", [](Files& f) { f.nsswitch = naming("files nis systemd"); }, {}},
      {"a source that cannot be reached",
       [](Files& f) {
         // Named on both lines, the source fails once for the user id and once for the group id,
         // which makes two faults.
         f.nsswitch = naming("files ldap");
         f.sources = {unreachable("ldap", "it is unavailable")};
       },
       {user_unasked("ldap", "it is unavailable"), group_unasked("ldap", "it is unavailable")}},
      {"a source that cannot be reached, and an account listed elsewhere",
       [](Files& f) {
         // The shell is made a fault as well to pin the order: the failed lookup of the user id
         // comes before it, the failed lookup of the group id after it.
         f.account = field(f.account, 6, "/bin/bash");
         f.nsswitch = naming("files systemd ldap");
         f.sources = {listing("systemd", {{"eve", 120, 2000}}), unreachable("ldap", "it is unavailable")};
       },
       {shared_elsewhere("eve", in_source("systemd")), user_unasked("ldap", "it is unavailable"), kShell,
        group_unasked("ldap", "it is unavailable")}},
      {"its group the own group of an account in another source",
       [](Files& f) { f.sources = {listing("systemd", {{"eve", 2000, 125}})}; },
       {group_holds_elsewhere("eve (its own group)")}},
      {"a member of its group in another source",
       [](Files& f) { f.sources = {listing("systemd", {}, {{kName, 125, {kName, "eve"}}})}; },
       {group_holds_elsewhere("eve", in_source("systemd"))}},
      {"a member of its group in a source that lists none",
       [](Files& f) {
         f.nsswitch = "passwd: files\ngroup: files ldap\n";
         f.sources = {answering("ldap", {}, {{kName, 125, {"eve"}}})};
       },
       {group_holds_elsewhere("eve", in_source("ldap"))}},
      {"a group of its id under another name in another source",
       [](Files& f) { f.sources = {listing("systemd", {}, {{"chromium", 125, {"eve", "alice"}}})}; },
       {group_holds_elsewhere("eve, alice", in_source("systemd"))}},
      {"members of its group in two sources and in the lists",
       [](Files& f) {
         f.nsswitch = naming("files systemd ldap");
         // Three faults without repeating a name: systemd answers with its first group of id 125,
         // giving eve; ldap adds mallory, since eve is already named; the lists add trudy, whose
         // own group is 125, and oscar, from systemd's second group of that id.
         f.sources = {listing("systemd", {{"trudy", 2002, 125}}, {{"chromium", 125, {"eve"}}, {"more", 125, {"oscar"}}}),
                      answering("ldap", {}, {{"ldapers", 125, {"mallory", "eve"}}})};
       },
       {group_holds_elsewhere("eve", in_source("systemd")), group_holds_elsewhere("mallory", in_source("ldap")),
        group_holds_elsewhere("trudy (its own group), oscar")}},
      {"alice a member in the files and in another source",
       [](Files& f) {
         // Found in the files first, alice is not reported again for the other source, so the mend
         // given is the one for the files.
         f.group += "alice";
         f.sources = {listing("systemd", {}, {{kName, 125, {"alice"}}})};
       },
       {group_holds("alice")}},
      {"a database that cannot be listed", [](Files& f) { f.database_error = "connection refused"; },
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
         // The members of both files make one list: the account's own name is left out and alice
         // counted once, which leaves "alice, daemon".
         f.gshadow += "daemon,quarnel-chromium,alice";
       },
       {group_holds("alice, daemon")}},
  };
  // Takes the place of the file system, so the outcome does not depend on which homes the computer
  // running the test has. Neither /nonexistent nor /home/quarnel-chromium is in it, and both count
  // as sound homes.
  const std::set<std::string> there = {"/", "/root", "/home/alice", "/usr/sbin"};
  const auto home_exists = [&](const std::string& home) { return there.count(home) > 0; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Files files;
    // Has to come before texts() is called below, since the judge gets a copy of the files as they
    // are at that moment.
    c.change(files);
    Database database(files);
    auto judged = qn::platform::judge_system_account(kName, files.texts(), database, home_exists);
    if (c.faults.empty()) {
      ASSERT_TRUE(judged) << judged.error().message;
      // Every sound case must keep these ids. One of them sets SYS_UID_MAX to 120, which shows
      // that the upper end of the range belongs to it.
      EXPECT_EQ(*judged, (AccountIds{120, 125}));
      continue;
    }
    std::string expected;
    // The faults are joined with "; " and compared as one string, so a missing fault, an extra one
    // or a different order fails the case.
    for (const auto& f : c.faults) expected += (expected.empty() ? "" : "; ") + f;
    ASSERT_FALSE(judged);
    EXPECT_EQ(judged.error().message, expected);
  }
}

// Each source that nsswitch.conf names for passwd and for group, besides the
// files (whose lines are judged themselves), is asked on its own, once, in
// the order named.
TEST(SystemAccount, EachSourceNamedIsAskedOnItsOwn) {
  Files files;
  // Of the passwd line, files is left out and the second sss is dropped, leaving sss and systemd;
  // the group line leaves ldap. The actions in brackets are not asked as sources.
  files.nsswitch = "passwd: sss files [NOTFOUND=return] systemd sss\ngroup: files [SUCCESS=merge] ldap\n";
  // The test makes no sources, so each lookup finds nothing and the account is sound, yet the
  // names asked are recorded all the same. Lookups for passwd come before those for group.
  Database database(files);
  auto judged = qn::platform::judge_system_account(kName, files.texts(), database, [](const std::string&) {
    return false;
  });
  ASSERT_TRUE(judged) << judged.error().message;
  EXPECT_EQ(database.asked(), (std::vector<std::string>{"passwd sss", "passwd systemd", "group ldap"}));
}

// The sources of nsswitch.conf, as the C library reads them, and every one
// that any of its versions may ask.
TEST(NameServiceSources, AreReadAsTheCLibraryReadsThem) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string conf;
    V passwd;
    V group;
  };
  // The expected answer wherever a database has no line, or a line that names no source.
  const V files = {"files"};
  // A "#" starts a comment when it is the first thing on a line after blanks; later on it is read
  // as a source of that name. An action that is never closed swallows the rest of its line, so
  // ldap is lost there. Two lines for one database are joined without repeats, and database names
  // match whole and in any case, so passwd_compat is not passwd.
  const std::vector<Case> cases = {
      {"no file", "", files, files},
      {"Debian's", "passwd:         files systemd\ngroup:          files systemd\nshadow:         files\n",
       {"files", "systemd"}, {"files", "systemd"}},
      {"an action between sources", "passwd: files [NOTFOUND=return] ldap\n", {"files", "ldap"}, files},
      {"actions without blanks around them", "group: sss[!UNAVAIL=return]files\n", files, {"sss", "files"}},
      {"blanks inside the actions", "passwd: files [ NOTFOUND = continue  UNAVAIL=return ] ldap\n",
       {"files", "ldap"}, files},
      {"actions never closed", "passwd: files [NOTFOUND=return ldap\n", files, files},
      {"comments", "# passwd: ldap\n   #group: ldap\n", files, files},
      {"a '#' later on a line", "passwd: files # ldap\n", {"files", "#", "ldap"}, files},
      {"blanks before the colon, tabs and carriage returns", "  passwd :\tfiles\tsss\r\ngroup:files\r\n",
       {"files", "sss"}, files},
      {"two lines of one database", "passwd: files\npasswd: ldap files\n", {"files", "ldap"}, files},
      {"a database in capitals", "PASSWD: ldap\nGroup: ldap\n", {"ldap"}, {"ldap"}},
      {"a last line without its line break", "group: files winbind", files, {"files", "winbind"}},
      {"a source named twice", "passwd: sss files sss\n", {"sss", "files"}, files},
      {"no source on its line", "passwd:\ngroup:   \n", files, files},
      {"no colon", "passwd files ldap\n", files, files},
      {"other databases", "shadow: ldap\npasswd_compat: nis\ninitgroups: ldap\nhosts: dns\n", files, files},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = qn::platform::name_service_sources(c.conf);
    EXPECT_EQ(got.passwd, c.passwd);
    EXPECT_EQ(got.group, c.group);
  }
}

// The accounts made on this computer as install makes Chromium's, and as an
// administrator makes a system account (useradd --system, whose home is
// named but not made), pass the check of the computer's own files.
TEST(SystemAccount, AccountsMadeAsSystemAccountsPass) {
  // Skips rather than fails, so that the suite can still be run by an ordinary user.
  if (::geteuid() != 0) GTEST_SKIP() << "making an account and reading /etc/shadow need root";
  qn::testing::ScopedSystemAccount installs("qntplsound");
  // Checked before the name and ids are used, so a failure to make the account shows its own error
  // and not a misleading verdict of the check.
  ASSERT_TRUE(installs.made()) << installs.error();
  qn::testing::TestAccount administrators("qntplsoundadm");
  ASSERT_TRUE(administrators.made()) << administrators.error();
  auto judged = qn::platform::check_system_account(installs.name());
  ASSERT_TRUE(judged) << judged.error().message;
  EXPECT_EQ(*judged, installs.ids());
  auto theirs = qn::platform::check_system_account(administrators.name());
  ASSERT_TRUE(theirs) << theirs.error().message;
  EXPECT_EQ(theirs->uid, administrators.uid());
  // The same check reached through the accounts interface, which has to agree with the free
  // function on an account that passes.
  auto accounts = qn::platform::system_accounts();
  EXPECT_TRUE(accounts->check_system_account(installs.name()));
  // Root is no system account to run programs as.
  auto root = accounts->check_system_account("root");
  ASSERT_FALSE(root);
  // Searches for one part of the message, since root may have other faults too and the bounds of
  // the range depend on this computer's login.defs.
  EXPECT_NE(root.error().message.find("its user id 0 is outside the system range"), std::string::npos)
      << root.error().message;
}

}  // namespace
