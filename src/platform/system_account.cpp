// Whether an account is a system account that root may run programs as,
// judged from the account files and the account database.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "platform/accounts.hpp"
#include "platform/file_security.hpp"

namespace qn::platform {

namespace {

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = text.find(sep);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

// The lines of an account file, each split at its colons; blank lines and
// those of the old NIS inclusion ("+", "-") left out.
std::vector<std::vector<std::string_view>> entries(std::string_view text, std::size_t fields) {
  std::vector<std::vector<std::string_view>> out;
  for (std::string_view line : split(text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '+' || line.front() == '-' || line.front() == '#') continue;
    auto parts = split(line, ':');
    if (parts.size() < fields) continue;
    out.push_back(std::move(parts));
  }
  return out;
}

std::optional<std::uint32_t> number(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (err != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// A decimal setting of login.defs; nullopt where it names none.
std::optional<std::uint32_t> login_defs_value(std::string_view text, std::string_view key) {
  std::optional<std::uint32_t> found;
  for (std::string_view line : split(text, '\n')) {
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos || line[start] == '#') continue;
    line.remove_prefix(start);
    const auto gap = line.find_first_of(" \t");
    if (gap == std::string_view::npos || line.substr(0, gap) != key) continue;
    std::string_view value = line.substr(gap);
    value.remove_prefix(std::min(value.size(), value.find_first_not_of(" \t")));
    value = value.substr(0, value.find_first_of(" \t\r"));
    if (auto n = number(value)) found = n;  // the last one counts, as for the account tools
  }
  return found;
}

bool is_no_login_shell(std::string_view shell) {
  for (std::string_view none : {"/usr/sbin/nologin", "/sbin/nologin", "/bin/false", "/usr/bin/false"}) {
    if (shell == none) return true;
  }
  return false;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

bool holds(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Adds `name` to `to` unless it is there already or in `listed`.
void add_new(std::vector<std::string>& to, const std::vector<std::string>& listed, std::string name) {
  if (!holds(listed, name) && !holds(to, name)) to.push_back(std::move(name));
}

// The sources besides the files, as the messages name them where the
// database does not say which one gave an answer (its lists).
constexpr std::string_view kOtherSources = "a source /etc/nsswitch.conf names besides the files";

std::string source_named(std::string_view source) {
  return fmt::format("the source {} of /etc/nsswitch.conf", utf8::lossy(source));
}

// The files' own answers are judged from their lines, every one of them
// (the name service's files source gives only the first of an id).
constexpr std::string_view kFilesSource = "files";

// What blanks are to the C library's reading of nsswitch.conf (isspace in
// the C locale, the line break aside).
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

bool same_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Names found in one place of the account database, and where that is, as
// the messages say it.
struct FoundIn {
  std::string where;
  std::vector<std::string> names;
};

// Adds `name` to the names found in `where` unless it was named already,
// among `listed` or in any place of `found`.
void add_found(std::vector<FoundIn>& found, const std::string& where, const std::vector<std::string>& listed,
               std::string name) {
  if (holds(listed, name)) return;
  for (const FoundIn& f : found) {
    if (holds(f.names, name)) return;
  }
  for (FoundIn& f : found) {
    if (f.where == where) {
      f.names.push_back(std::move(name));
      return;
    }
  }
  found.push_back(FoundIn{where, {std::move(name)}});
}

}  // namespace

NameServiceSources name_service_sources(std::string_view nsswitch_conf) {
  NameServiceSources out;
  for (std::string_view line : split(nsswitch_conf, '\n')) {
    std::size_t at = 0;
    const auto skip_blanks = [&] {
      while (at < line.size() && blank(line[at])) ++at;
    };
    skip_blanks();
    if (at == line.size() || line[at] == '#') continue;
    const std::size_t start = at;
    while (at < line.size() && !blank(line[at]) && line[at] != ':') ++at;
    const std::string_view database = line.substr(start, at - start);
    skip_blanks();
    if (database.empty() || at == line.size() || line[at] != ':') continue;
    ++at;
    std::vector<std::string>* sources = same_ignoring_case(database, "passwd")  ? &out.passwd
                                        : same_ignoring_case(database, "group") ? &out.group
                                                                                : nullptr;
    if (sources == nullptr) continue;
    for (;;) {
      skip_blanks();
      if (at == line.size()) break;
      if (line[at] == '[') {
        // The actions of the source before, up to their ']'; one never
        // closed holds the rest of the line.
        const auto close = line.find(']', at);
        if (close == std::string_view::npos) break;
        at = close + 1;
        continue;
      }
      const std::size_t name = at;
      while (at < line.size() && !blank(line[at]) && line[at] != '[') ++at;
      std::string source(line.substr(name, at - name));
      if (!holds(*sources, source)) sources->push_back(std::move(source));
    }
  }
  if (out.passwd.empty()) out.passwd = {std::string(kFilesSource)};
  if (out.group.empty()) out.group = {std::string(kFilesSource)};
  return out;
}

Result<AccountIds> judge_system_account(std::string_view name, const AccountFiles& files, AccountDatabase& database,
                                        const std::function<bool(const std::string&)>& home_exists) {
  const std::string shown = utf8::lossy(name);
  const auto accounts = entries(files.passwd, 7);
  const std::vector<std::string_view>* own = nullptr;
  for (const auto& entry : accounts) {
    if (entry[0] == name) {
      own = &entry;
      break;
    }
  }
  const std::string remake =
      fmt::format("remove it (`userdel {}`) and let `quarnel-agent install` make it anew", shown);
  if (own == nullptr) {
    return make_error(fmt::format("it is not a local account (it has no line in /etc/passwd); {}", remake));
  }
  const auto uid = number((*own)[2]);
  const auto gid = number((*own)[3]);
  if (!uid || !gid) return make_error(fmt::format("its line in /etc/passwd has no valid ids; {}", remake));

  std::vector<std::string> faults;
  const std::uint32_t low = login_defs_value(files.login_defs, "SYS_UID_MIN").value_or(kDefaultSysUidMin);
  const std::uint32_t high = login_defs_value(files.login_defs, "SYS_UID_MAX").value_or(kDefaultSysUidMax);
  if (*uid < low || *uid > high) {
    faults.push_back(fmt::format("its user id {} is outside the system range {}..{} (SYS_UID_MIN..SYS_UID_MAX of "
                                 "/etc/login.defs), where a person's account would be; {}",
                                 *uid, low, high, remake));
  }
  std::vector<std::string> sharing;
  std::vector<std::string> in_group;
  for (const auto& entry : accounts) {
    if (&entry == own) continue;
    if (number(entry[2]) == uid) sharing.push_back(utf8::lossy(entry[0]));
    if (number(entry[3]) == gid) in_group.push_back(utf8::lossy(entry[0]) + " (its own group)");
  }
  if (!sharing.empty()) {
    faults.push_back(fmt::format("its user id {} is also that of {}, who would be it; {}", *uid, joined(sharing),
                                 remake));
  }
  // The other sources of the database: what each one alone gives its user
  // id (a source that lists nothing may still answer for it, as a directory
  // service does by default), then every account listed; those of the files
  // were named above.
  const auto database_error = [](const char* what, const Error& e) {
    return make_error(fmt::format("the account database cannot be {}: {}", what, e.message));
  };
  const NameServiceSources sources = name_service_sources(files.nsswitch);
  std::vector<FoundIn> sharing_elsewhere;
  std::vector<std::string> unasked;
  for (const std::string& source : sources.passwd) {
    if (source == kFilesSource) continue;
    auto resolved = database.user_name(source, *uid);
    if (!resolved) {
      unasked.push_back(fmt::format(
          "its user id {} cannot be looked up in {} ({}), which may give it to another account; make {} answer, or "
          "take it out of the passwd line of /etc/nsswitch.conf",
          *uid, source_named(source), resolved.error().message, utf8::lossy(source)));
      continue;
    }
    if (*resolved && **resolved != name) {
      add_found(sharing_elsewhere, source_named(source), sharing, utf8::lossy(**resolved));
    }
  }
  auto listed = database.accounts();
  if (!listed) return database_error("listed", listed.error());
  std::vector<std::string> in_group_elsewhere;
  for (const DatabaseAccount& account : *listed) {
    if (account.name == name) continue;
    if (account.uid == *uid) {
      add_found(sharing_elsewhere, std::string(kOtherSources), sharing, utf8::lossy(account.name));
    }
    if (account.gid == *gid) add_new(in_group_elsewhere, in_group, utf8::lossy(account.name) + " (its own group)");
  }
  for (const FoundIn& found : sharing_elsewhere) {
    faults.push_back(fmt::format("its user id {} is also that of {} in the account database ({}), who would be it; "
                                 "remove {} from that source, or {}",
                                 *uid, joined(found.names), found.where, joined(found.names), remake));
  }
  faults.insert(faults.end(), unasked.begin(), unasked.end());
  const std::string_view shell = (*own)[6];
  if (!is_no_login_shell(shell)) {
    faults.push_back(fmt::format("its shell {} lets it log in; give it none (`usermod --shell /usr/sbin/nologin {}`)",
                                 shell.empty() ? std::string("/bin/sh (none named)") : utf8::lossy(shell), shown));
  }
  std::optional<std::string_view> password = (*own)[1];
  if (*password == "x") {
    password.reset();
    for (const auto& entry : entries(files.shadow, 2)) {
      if (entry[0] == name) {
        password = entry[1];
        break;
      }
    }
  }
  if (!password) {
    faults.push_back(fmt::format("it has no password line in /etc/shadow; lock its password (`usermod --lock {}`)",
                                 shown));
  } else if (password->empty() || (password->front() != '!' && password->front() != '*')) {
    faults.push_back(fmt::format("its password is {}, not locked; lock it (`usermod --lock {}`)",
                                 password->empty() ? "empty" : "set", shown));
  }
  const std::string home = utf8::lossy((*own)[5]);
  if (!home.empty() && home_exists(home)) {
    faults.push_back(fmt::format("its home {} exists, where a system account of its kind has none; give it none "
                                 "(`usermod --home /nonexistent {}`)",
                                 home, shown));
  }
  std::string group_name = std::to_string(*gid);
  std::vector<std::string_view> group_names;
  for (const auto& entry : entries(files.group, 4)) {
    if (number(entry[2]) != gid) continue;
    if (group_name == std::to_string(*gid)) group_name = utf8::lossy(entry[0]);
    group_names.push_back(entry[0]);
    for (std::string_view member : split(entry[3], ',')) {
      if (!member.empty() && member != name) in_group.push_back(utf8::lossy(member));
    }
  }
  // The gshadow file keeps its own list of members, which newgrp and sg
  // grant the group to.
  for (const auto& entry : entries(files.gshadow, 4)) {
    if (std::find(group_names.begin(), group_names.end(), entry[0]) == group_names.end()) continue;
    for (std::string_view member : split(entry[3], ',')) {
      if (!member.empty() && member != name) add_new(in_group, {}, utf8::lossy(member));
    }
  }
  if (!in_group.empty()) {
    faults.push_back(fmt::format("its group {} also holds {}; take them out (`gpasswd --delete USER {}` for a "
                                 "member, `usermod --gid` to give an account another group of its own)",
                                 group_name, joined(in_group), group_name));
  }
  // The members each source alone gives the group id, then those of every
  // group the database lists, besides those of the files.
  std::vector<FoundIn> members_elsewhere;
  unasked.clear();
  for (const std::string& source : sources.group) {
    if (source == kFilesSource) continue;
    auto group = database.group(source, *gid);
    if (!group) {
      unasked.push_back(fmt::format(
          "its group id {} cannot be looked up in {} ({}), which may give the group members; make {} answer, or take "
          "it out of the group line of /etc/nsswitch.conf",
          *gid, source_named(source), group.error().message, utf8::lossy(source)));
      continue;
    }
    if (!*group) continue;
    for (const std::string& member : (*group)->members) {
      if (!member.empty() && member != name) {
        add_found(members_elsewhere, source_named(source), in_group, utf8::lossy(member));
      }
    }
  }
  auto groups = database.groups();
  if (!groups) return database_error("listed", groups.error());
  for (const std::string& own_group : in_group_elsewhere) {
    add_found(members_elsewhere, std::string(kOtherSources), in_group, own_group);
  }
  for (const DatabaseGroup& g : *groups) {
    if (g.gid != *gid) continue;
    for (const std::string& member : g.members) {
      if (!member.empty() && member != name) {
        add_found(members_elsewhere, std::string(kOtherSources), in_group, utf8::lossy(member));
      }
    }
  }
  for (const FoundIn& found : members_elsewhere) {
    faults.push_back(fmt::format("its group {} also holds {} in the account database ({}); take them out of that "
                                 "source",
                                 group_name, joined(found.names), found.where));
  }
  faults.insert(faults.end(), unasked.begin(), unasked.end());
  if (!faults.empty()) {
    std::string text;
    for (const auto& f : faults) text += (text.empty() ? "" : "; ") + f;
    return make_error(std::move(text));
  }
  return AccountIds{*uid, *gid};
}

Result<AccountIds> check_system_account(std::string_view name) {
  SystemFiles files;
  AccountFiles texts;
  const std::pair<const char*, std::string*> needed[] = {
      {"/etc/passwd", &texts.passwd}, {"/etc/group", &texts.group}, {"/etc/shadow", &texts.shadow}};
  for (const auto& [path, text] : needed) {
    auto read = files.read(path);
    if (!read) return make_error(fmt::format("{} cannot be read: {}", path, read.error().message));
    *text = std::move(*read);
  }
  const auto there = [](const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
  };
  // A system may do without a gshadow file, but not with one it cannot read.
  if (auto gshadow = files.read("/etc/gshadow")) {
    texts.gshadow = std::move(*gshadow);
  } else if (there("/etc/gshadow")) {
    return make_error(fmt::format("/etc/gshadow cannot be read: {}", gshadow.error().message));
  }
  if (auto defs = files.read("/etc/login.defs")) texts.login_defs = std::move(*defs);
  // Without the file the C library takes the files alone; a file that is
  // there but cannot be read hides which sources answer.
  if (auto conf = files.read("/etc/nsswitch.conf")) {
    texts.nsswitch = std::move(*conf);
  } else if (there("/etc/nsswitch.conf")) {
    return make_error(fmt::format("/etc/nsswitch.conf cannot be read: {}", conf.error().message));
  }
  auto judged = judge_system_account(name, texts, *system_account_database(), there);
  if (!judged) return judged;
  // What root's processes get by the name (the account database, which may
  // hold more than the files) must be what was judged.
  auto found = find_account(name);
  if (!found) return found.error();
  if (!*found || **found != *judged) {
    return make_error(fmt::format("the account database gives it other ids than /etc/passwd; remove it where it "
                                  "is defined besides (`userdel {}` for the local one) and let `quarnel-agent "
                                  "install` make it anew",
                                  utf8::lossy(name)));
  }
  return judged;
}

}  // namespace qn::platform
