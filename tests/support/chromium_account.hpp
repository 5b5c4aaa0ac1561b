#pragma once
// Which case of Chromium's account a test of the agent program runs,
// whatever this computer has: the account install makes (quarnel-chromium)
// is there, as install leaves it, or it is not. The computer's account files
// are never changed under that name, so tests running beside this one are
// not touched: the agent runs in a mount namespace of its own, in which
// /etc/passwd, /etc/group, /etc/shadow and /etc/gshadow are copies of this
// computer's (laid over /etc, ChildOptions::etc_layer) with the account
// taken out, or with it in, as the line of a system account the test makes
// with install's own function under a name of its own ("qnt" and a few
// letters of the test) and removes afterwards. Chromium then runs with that
// account's ids, which no other test has.
//
// The view's account lines (passwd, group, shadow and gshadow) are those of
// a sound system account, as install makes it; a test may spoil them (a
// login shell, another account's user id, ...) or add an account of another
// source (add_user_record) to see the agent refuse the account.
//
// Making the namespace and the account needs root, which is also the only
// user whose agent runs Chromium as the account (for another user the
// account is as good as absent: that case needs no view, the other skips).
// Where the namespace cannot be made (a container that forbids it),
// skip_reason() says so and the test skips.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "browser/account.hpp"
#include "support/child_process.hpp"
#include "support/system_account.hpp"
#include "support/temp_dir.hpp"

namespace qn::testing {

enum class ChromiumAccountCase { absent, present };

inline const char* case_name(ChromiumAccountCase c) {
  return c == ChromiumAccountCase::present ? "account present" : "account absent";
}

// For GoogleTest's names of parameterised cases.
inline void PrintTo(ChromiumAccountCase c, std::ostream* os) { *os << case_name(c); }

// The suffix of a parameterised test's name for each case.
inline std::string case_suffix(ChromiumAccountCase c) {
  return c == ChromiumAccountCase::present ? "AccountPresent" : "AccountAbsent";
}

// The lines of Chromium's account in a view, one of each file (gshadow's
// empty where the computer has no /etc/gshadow).
struct ChromiumAccountLines {
  std::string passwd;
  std::string group;
  std::string shadow;
  std::string gshadow;
};

// `line` with its field `index` (from 0, fields split at colons) set to `value`.
inline std::string with_field(const std::string& line, std::size_t index, const std::string& value) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < index; ++i) start = line.find(':', start) + 1;
  const std::size_t end = line.find(':', start);
  return line.substr(0, start) + value + (end == std::string::npos ? std::string() : line.substr(end));
}

class ChromiumAccountView {
 public:
  // `own_name`: the name of the test's own account for the present case;
  // `spoil` changes its lines before they are laid over /etc.
  ChromiumAccountView(ChromiumAccountCase which, const std::string& own_name,
                      const std::function<void(ChromiumAccountLines&)>& spoil = {})
      : which_(which) {
    if (::geteuid() != 0) {
      // Only an agent running as root looks the account up.
      if (which_ == ChromiumAccountCase::present) skip_ = "only an agent running as root runs chromium as its account";
      return;
    }
    const std::string name(browser::kChromiumAccount);
    const std::filesystem::path layer = dir_.path() / "etc";
    std::filesystem::create_directories(layer);
    // Others (Chromium as the account) read the account files.
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_all |
                                                  std::filesystem::perms::group_exec |
                                                  std::filesystem::perms::others_exec);
    std::filesystem::permissions(layer, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                            std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                            std::filesystem::perms::others_exec);
    const std::filesystem::path passwd = layer / "passwd";
    const std::filesystem::path group = layer / "group";
    const std::filesystem::path shadow = layer / "shadow";
    const std::filesystem::path gshadow = layer / "gshadow";
    const bool has_gshadow = std::filesystem::exists("/etc/gshadow");
    std::string passwd_line;
    std::string group_line;
    std::string shadow_line;
    std::string gshadow_line;
    std::string made;
    if (which_ == ChromiumAccountCase::present) {
      account_.emplace(own_name);
      if (!account_->made()) {
        error_ = "the account " + own_name + ": " + account_->error();
        return;
      }
      made = account_->name();
      passwd_line = renamed(entry_of("/etc/passwd", made), made, name);
      group_line = renamed(entry_of("/etc/group", made), made, name);
      shadow_line = renamed(entry_of("/etc/shadow", made), made, name);
      if (has_gshadow) gshadow_line = renamed(entry_of("/etc/gshadow", made), made, name);
      if (passwd_line.empty() || group_line.empty() || shadow_line.empty() || (has_gshadow && gshadow_line.empty())) {
        error_ = "the account " + made + " is not in /etc/passwd, /etc/group, /etc/shadow and /etc/gshadow";
        return;
      }
      if (spoil) {
        ChromiumAccountLines lines{passwd_line, group_line, shadow_line, gshadow_line};
        spoil(lines);
        passwd_line = lines.passwd;
        group_line = lines.group;
        shadow_line = lines.shadow;
        gshadow_line = lines.gshadow;
      }
    }
    // The test's account goes under its own name: its user id is the
    // account's alone in the view.
    write_without(passwd, "/etc/passwd", {name, made}, passwd_line, 0644);
    write_without(group, "/etc/group", {name, made}, group_line, 0644);
    if (which_ == ChromiumAccountCase::present) write_without(shadow, "/etc/shadow", {name, made}, shadow_line, 0600);
    if (has_gshadow) write_without(gshadow, "/etc/gshadow", {name, made}, gshadow_line, 0600);
    layer_ = layer;

    // The view is checked as the agent will see it.
    ChildOptions probe;
    probe.argv = {"/usr/bin/getent", "passwd", name};
    probe.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
    probe.etc_layer = layer_;
    const ChildOutcome seen = run_child(std::move(probe));
    if (seen.code == 126) {
      skip_ = "a mount namespace cannot be made here: " + seen.err;
      return;
    }
    if ((seen.code == 0) != (which_ == ChromiumAccountCase::present) ||
        (which_ == ChromiumAccountCase::present && seen.out != passwd_line + "\n")) {
      error_ = std::string("the view of the ") + case_name(which_) + " shows `getent passwd " + name +
               "` ending with " + std::to_string(seen.code) + ": " + seen.out;
    }
  }
  ChromiumAccountView(const ChromiumAccountView&) = delete;
  ChromiumAccountView& operator=(const ChromiumAccountView&) = delete;

  ChromiumAccountCase which() const { return which_; }
  // Whether Chromium runs as the account under a root agent in this view.
  bool present() const { return which_ == ChromiumAccountCase::present; }
  // Why this computer cannot run the case ("" when it can); the test skips.
  const std::string& skip_reason() const { return skip_; }
  // Why the view could not be made ("" once made); the test fails.
  const std::string& error() const { return error_; }
  bool ready() const { return skip_.empty() && error_.empty(); }

  // The account's ids (present only).
  platform::AccountIds ids() const { return account_ ? account_->ids() : platform::AccountIds{}; }

  // The folder laid over /etc that gives a child this view
  // (ChildOptions::etc_layer); none for a user other than root.
  const std::filesystem::path& etc_layer() const { return layer_; }

  // Adds to the view a source of the account database that answers lookups
  // by name and by id and lists nothing, as a directory service does with
  // its enumeration off: `module`, the test's own module of the name service
  // (support/lookup_source, source "qntlookup"), answering from `passwd` and
  // `group` (lines in the account files' form; `unavailable`: answering
  // none, as a source that cannot be reached). The view's nsswitch.conf
  // names `passwd_sources` and `group_sources` for passwd and group (this
  // computer's other lines kept), and the loader finds the module as it
  // finds an installed one: through the view's own /etc/ld.so.cache, made by
  // ldconfig from this computer's folders and one of the test's holding the
  // module. "" once `getent -s qntlookup` in the view finds each of its
  // accounts and groups by name (none where it cannot be reached) and lists
  // none; otherwise why not.
  std::string add_lookup_source(const std::filesystem::path& module, const std::string& passwd,
                                const std::string& group, const std::string& passwd_sources,
                                const std::string& group_sources, bool unavailable = false) {
    const std::filesystem::path lib = dir_.path() / "lib";
    std::filesystem::create_directories(lib);
    std::filesystem::permissions(lib, std::filesystem::perms(0755));
    std::error_code ec;
    std::filesystem::copy_file(module, lib / "libnss_qntlookup.so.2",
                               std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return "copying the module " + module.string() + ": " + ec.message();
    std::filesystem::permissions(lib / "libnss_qntlookup.so.2", std::filesystem::perms(0755));
    const std::filesystem::path answers = layer_ / "qntlookup";
    std::filesystem::create_directories(answers);
    std::filesystem::permissions(answers, std::filesystem::perms(0755));
    std::ofstream(answers / "passwd") << passwd;
    std::ofstream(answers / "group") << group;
    if (unavailable) std::ofstream(answers / "unavailable") << "";
    // The loader's cache of the view, with the module's folder last; the
    // auxiliary cache ldconfig keeps goes to a folder of the test's, not to
    // this computer's.
    const std::filesystem::path conf = dir_.path() / "ld.so.conf";
    std::ofstream(conf) << "include /etc/ld.so.conf.d/*.conf\n" << lib.string() << "\n";
    const std::filesystem::path aux = dir_.path() / "ldconfig-aux";
    std::filesystem::create_directories(aux);
    ChildOptions cache;
    cache.argv = {"/sbin/ldconfig", "-X", "-C", (layer_ / "ld.so.cache").string(), "-f", conf.string()};
    cache.env = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    cache.binds = {{aux, "/var/cache/ldconfig"}};
    const ChildOutcome made = run_child(std::move(cache));
    if (made.code != 0) return "ldconfig ended with " + std::to_string(made.code) + ": " + made.err;
    std::filesystem::permissions(layer_ / "ld.so.cache", std::filesystem::perms(0644));
    name_sources(passwd_sources, group_sources);
    // What the source alone gives in the view.
    const auto ask = [&](std::vector<std::string> args) {
      ChildOptions o;
      o.argv = {"/usr/bin/getent", "-s", "qntlookup"};
      o.argv.insert(o.argv.end(), args.begin(), args.end());
      o.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
      o.etc_layer = layer_;
      return run_child(std::move(o)).out;
    };
    for (const auto& [database, lines] : {std::pair{std::string("passwd"), passwd}, std::pair{std::string("group"), group}}) {
      std::istringstream rows(lines);
      for (std::string row; std::getline(rows, row);) {
        const std::string key = row.substr(0, row.find(':'));
        const std::string got = ask({database, key});
        if (got.rfind(key + ":", 0) != (unavailable ? std::string::npos : 0)) {
          return "`getent -s qntlookup " + database + " " + key + "` in the view gave \"" + got + "\"";
        }
      }
      if (const std::string listed = ask({database}); !listed.empty()) {
        return "`getent -s qntlookup " + database + "` in the view lists \"" + listed + "\"";
      }
    }
    return {};
  }

  // Adds to the view an account of another source of the account database
  // than the files: a user record of systemd's (/etc/userdb/NAME.user, with
  // its UID.user link), which the name service's `systemd` module reads
  // itself, no daemon needed, once nsswitch.conf names it after the files
  // (which the view's copy then does). A login shell and a home, as a person
  // would have. "" once `getent` finds it by its name, or why not.
  std::string add_user_record(const std::string& user, std::uint32_t uid, std::uint32_t gid) {
    const std::filesystem::path userdb = layer_ / "userdb";
    std::filesystem::create_directories(userdb);
    std::filesystem::permissions(userdb, std::filesystem::perms(0755));
    std::ofstream(userdb / (user + ".user"))
        << "{\"userName\":\"" << user << "\",\"uid\":" << uid << ",\"gid\":" << gid
        << ",\"shell\":\"/bin/bash\",\"homeDirectory\":\"/tmp\",\"disposition\":\"regular\"}\n";
    std::filesystem::permissions(userdb / (user + ".user"), std::filesystem::perms(0644));
    std::error_code ec;
    std::filesystem::create_symlink(user + ".user", userdb / (std::to_string(uid) + ".user"), ec);
    if (ec) return "linking the user record: " + ec.message();
    name_sources("files systemd", "files systemd");
    ChildOptions probe;
    probe.argv = {"/usr/bin/getent", "passwd", user};
    probe.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
    probe.etc_layer = layer_;
    const ChildOutcome seen = run_child(std::move(probe));
    if (seen.out.rfind(user + ":x:" + std::to_string(uid) + ":", 0) != 0) {
      return "`getent passwd " + user + "` in the view ended with " + std::to_string(seen.code) + ": " + seen.out +
             seen.err + " (libnss-systemd, which scripts/install-deps installs, reads the record)";
    }
    return {};
  }

 private:
  // The line of `name` in `file`, "" when it has none.
  static std::string entry_of(const std::filesystem::path& file, const std::string& name) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(name + ":", 0) == 0) return line;
    }
    return {};
  }
  // The view's nsswitch.conf: this computer's, with `passwd` and `group`
  // for the sources of those databases.
  void name_sources(const std::string& passwd, const std::string& group) {
    std::ifstream in("/etc/nsswitch.conf");
    std::string conf = "passwd: " + passwd + "\ngroup: " + group + "\n";
    for (std::string row; std::getline(in, row);) {
      if (row.rfind("passwd:", 0) != 0 && row.rfind("group:", 0) != 0) conf += row + "\n";
    }
    std::ofstream(layer_ / "nsswitch.conf") << conf;
    std::filesystem::permissions(layer_ / "nsswitch.conf", std::filesystem::perms(0644));
  }
  static std::string renamed(const std::string& line, const std::string& from, const std::string& to) {
    return line.empty() ? line : to + line.substr(from.size());
  }
  // `file` as `to` (made with `mode`), without any line of `names`, and
  // with `line` when given.
  static void write_without(const std::filesystem::path& to, const std::filesystem::path& file,
                            const std::vector<std::string>& names, const std::string& line, ::mode_t mode) {
    std::ifstream in(file);
    std::string kept;
    for (std::string row; std::getline(in, row);) {
      bool drop = false;
      for (const std::string& name : names) drop = drop || (!name.empty() && row.rfind(name + ":", 0) == 0);
      if (!drop) kept += row + "\n";
    }
    if (!line.empty()) kept += line + "\n";
    // Made with its mode: a copy of the shadow file is never readable by others.
    const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return;
    (void)::fchmod(fd, mode);
    for (std::size_t done = 0; done < kept.size();) {
      const ssize_t n = ::write(fd, kept.data() + done, kept.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }

  ChromiumAccountCase which_;
  TempDir dir_{"qn-accounts"};
  // Removed last, once the agent and its Chromium are gone (its destructor
  // waits for the account's processes to end).
  std::optional<ScopedSystemAccount> account_;
  std::filesystem::path layer_;
  std::string skip_;
  std::string error_;
};

}  // namespace qn::testing
