#pragma once
// Accounts of this computer, as the installer and the browser's start need
// them: whether this process may change the system, the lookup of an account
// name, a check of an account's password, and the system account that runs
// Chromium for an agent running as root, with the end of its processes. On Linux elevation is an effective
// user id of 0, a lookup is getpwnam on the account part of "DOMAIN\name"
// (the domain, when given, must be this computer), and a password check is
// not available.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace qn::platform {

class Accounts {
 public:
  virtual ~Accounts() = default;
  virtual bool is_elevated() = 0;
  // The domain the account belongs to (this computer's name for a local
  // account), or the system's error.
  virtual Result<std::string> lookup(std::string_view name) = 0;
  // Makes a system account of this name unless one exists: no login shell,
  // no home folder of its own, a group of its own name. True when it was made
  // now, false when it was there already.
  virtual Result<bool> create_system_account(std::string_view name) = 0;
  // Removes the account of this name (and the group of its name): true when
  // there was one, false when there was none. The system refuses while a
  // process runs as it.
  virtual Result<bool> remove_system_account(std::string_view name) = 0;
  // Ends every process that runs as the account of this name (any of its
  // user ids is the account's, as the account tools look at them) with
  // SIGKILL, and waits a few seconds at most until none is left: the number
  // of processes it ended (0 when there is no such account). Only for an
  // account whose processes are all the caller's to end. An error when the
  // processes cannot be listed; one that outlives the wait is left to the
  // removal's refusal to say.
  virtual Result<unsigned> end_processes(std::string_view name) = 0;
  // Whether the account of this name is one that root may run programs as
  // (check_system_account below); the error says what is wrong and how to
  // mend it.
  virtual Result<void> check_system_account(std::string_view name) = 0;
};

std::unique_ptr<Accounts> system_accounts();

// A local account as the account database has it.
struct AccountIds {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;  // its primary group
  friend bool operator==(const AccountIds&, const AccountIds&) = default;
};

// Looks an account up by its name in the account database: its ids, nullopt
// when there is no such account, or the system's error when the database
// cannot be read. May block (the database may be remote).
Result<std::optional<AccountIds>> find_account(std::string_view name);

// The texts of the account files an account is judged by.
struct AccountFiles {
  std::string passwd;      // /etc/passwd
  std::string group;       // /etc/group
  std::string shadow;      // /etc/shadow
  std::string gshadow;     // /etc/gshadow; "" where there is none
  std::string login_defs;  // /etc/login.defs; "" where there is none
  std::string nsswitch;    // /etc/nsswitch.conf; "" where there is none
};

// The sources of the name service that answer for accounts (the passwd
// database) and for groups (the group database), each once, in the order
// they are first named.
struct NameServiceSources {
  std::vector<std::string> passwd;
  std::vector<std::string> group;
  friend bool operator==(const NameServiceSources&, const NameServiceSources&) = default;
};

// The sources an nsswitch.conf text names for passwd and group, read as the
// C library reads it: a line is "database: source [STATUS=action ...]
// source ...", blanks (a carriage return among them) around its parts; a
// line whose first character other than a blank is '#' is a comment, while a
// '#' later on a line is no comment at all (the C library takes it for a
// source's name, as it is given here). Every source any line for the
// database names counts, whatever the C library's version makes of a second
// line (this one takes the last, older ones the first), of a database named
// in capitals, of a last line without its line break or of an action it
// cannot read: a source the C library may ask is asked. A database that no
// line names has the C library's default, "files". Pure.
NameServiceSources name_service_sources(std::string_view nsswitch_conf);

// An account and a group as the account database gives them.
struct DatabaseAccount {
  std::string name;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};
struct DatabaseGroup {
  std::string name;
  std::uint32_t gid = 0;
  std::vector<std::string> members;
};

// The account database as the system resolves names and ids: every source
// /etc/nsswitch.conf names (the files, systemd's user records, a directory
// service), each asked on its own or all listed together. Blocking (a source
// may be remote).
class AccountDatabase {
 public:
  virtual ~AccountDatabase() = default;
  // The name that the source `source` alone gives a user id, as `getent -s
  // SOURCE passwd UID` asks it: nullopt when it gives none, or when it
  // cannot be asked by id at all (a source that answers only by name, a
  // module that is not installed, which the C library skips for every
  // program too). An error, saying why, when it is there but cannot answer
  // (unavailable, or its module cannot be loaded).
  virtual Result<std::optional<std::string>> user_name(std::string_view source, std::uint32_t uid) = 0;
  // Every account the database lists (setpwent, getpwent), of every source
  // that lists its accounts.
  virtual Result<std::vector<DatabaseAccount>> accounts() = 0;
  // The group that the source `source` alone gives a group id, as
  // user_name asks for an account.
  virtual Result<std::optional<DatabaseGroup>> group(std::string_view source, std::uint32_t gid) = 0;
  // Every group the database lists (setgrent, getgrent), of every source
  // that lists its groups.
  virtual Result<std::vector<DatabaseGroup>> groups() = 0;
};

// This computer's account database, through the C library's name service.
std::unique_ptr<AccountDatabase> system_account_database();

// Debian's system range of user ids, where login.defs names none.
inline constexpr std::uint32_t kDefaultSysUidMin = 100;
inline constexpr std::uint32_t kDefaultSysUidMax = 999;

// Whether the account `name` of `files` is a system account that root may
// run programs as (Chromium's), so that nobody can log in as it, reach what
// runs as it or be it otherwise: it has a line in the passwd file; its user
// id is in the system range (SYS_UID_MIN..SYS_UID_MAX of login.defs, Debian's
// 100..999 where it names none) and no other account has it, in the passwd
// file or in any other source of `database` (each source the nsswitch file
// names for passwd, asked on its own, resolves the id to the account's own
// name or to none, and no other name the database lists has it); its
// shell is none to log in with (nologin or false); its password is locked
// ("!" or "*" first, in the shadow file where the passwd file says "x"; an
// empty one is not); its home does not exist (`home_exists` says; install
// gives it /nonexistent); and nobody else is in its group, as a member (of
// the group file, the gshadow file or the database) or as an account whose
// own group it is (each source named for group is asked for its group id).
// A source that cannot answer is a fault too: an account it would give
// could have the id. Its ids; otherwise every fault found, each with how to
// mend it, or the database's error when it cannot be listed. Pure but for
// `database` and `home_exists`.
Result<AccountIds> judge_system_account(std::string_view name, const AccountFiles& files, AccountDatabase& database,
                                        const std::function<bool(const std::string&)>& home_exists);

// judge_system_account on this computer's account files (and
// /etc/nsswitch.conf) and account database, the database agreeing on its ids
// (find_account). Blocking; reads /etc/shadow and /etc/gshadow, so root only.
Result<AccountIds> check_system_account(std::string_view name);

}  // namespace qn::platform
