#include "platform/accounts.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <nss.h>
#include <pwd.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/trim.hpp"
#include "platform/built_environment.hpp"
#include "platform/os_error.hpp"
#include "platform/proc_status.hpp"
#include "platform/process.hpp"
#include "platform/session.hpp"
#include "platform/unique_fd.hpp"

namespace qn::platform {

namespace {

bool same_name_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The account tools' exit codes that mean the account database was locked
// by someone else for a moment (useradd and userdel: "cannot lock" or
// "cannot update" /etc/passwd or /etc/group); worth another try.
bool database_busy(const ExitStatus& status) {
  return status.exited() && (status.code == 1 || status.code == 10);
}

struct ToolRun {
  ExitStatus status;
  std::string err;
};

// Runs an account tool with its output on the null device and its standard
// error read; blocking.
Result<ToolRun> run_tool(const std::string& program, const std::vector<std::string>& args) {
  ProcessOptions options;
  options.program = program;
  options.args = args;
  options.stdin_mode = Stdio::null;
  options.stdout_mode = Stdio::null;
  options.stderr_mode = Stdio::pipe;
  // As root, the tool's environment is root's own, not the caller's.
  options.env = tool_environment();
  auto child = spawn(options);
  if (!child) return qn::make_error(fmt::format("{}: {}", program, child.error().message));
  Pipe err = child->take_stderr();
  ToolRun run;
  char buf[1024];
  for (;;) {
    const ssize_t n = ::read(err.native_handle(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (run.err.size() < 4096) run.err.append(buf, static_cast<std::size_t>(n));
  }
  auto status = child->reap();
  if (!status) return qn::make_error(fmt::format("{}: {}", program, status.error().message));
  run.status = *status;
  run.err = std::string(qn::ascii::trim_end(run.err, " \r\n"));
  return run;
}

// Runs the tool, again while the account database is busy (for about five
// seconds), and gives the last run.
Result<ToolRun> run_tool_retrying(const std::string& program, const std::vector<std::string>& args) {
  for (int attempt = 1;; ++attempt) {
    auto run = run_tool(program, args);
    if (!run || !database_busy(run->status) || attempt == 25) return run;
    system_clock()->sleep(std::chrono::milliseconds(200));
  }
}

qn::Error tool_error(std::string_view what, const ToolRun& run) {
  if (run.err.empty()) return qn::make_error(fmt::format("{}: {}", what, run.status.to_string()));
  return qn::make_error(fmt::format("{}: {}: {}", what, run.status.to_string(), run.err));
}

// ---------------------------------------------------------------------------
// The processes of an account

// How long end_processes waits for what it signalled to be gone (reaped by
// its parent, or by init once the parent has gone too).
constexpr std::chrono::seconds kEndWait{10};
constexpr std::chrono::milliseconds kEndPoll{20};

// Whether the Uid line of a /proc/<pid>/status text names `uid` as the
// real, effective, saved or file-system user id.
bool runs_as(std::string_view status, std::uint32_t uid) {
  const auto ids = status_uids(status);
  return ids && std::find(ids->begin(), ids->end(), uid) != ids->end();
}

// The status text of the process whose /proc folder is open.
std::optional<std::string> status_at(int proc_dir) { return read_proc_at(proc_dir, "status", 1u << 16); }

bool is_zombie(std::string_view status) {
  const auto at = status.find("\nState:");
  if (at == std::string_view::npos) return false;
  const auto value = status.substr(at + 7, 8);
  return value.find('Z') != std::string_view::npos;
}

// What one look at /proc found of the account's processes.
struct Found {
  bool any = false;              // zombies included: the account tools count them
  std::set<pid_t> signalled;     // those sent SIGKILL now
};

// Sends SIGKILL to the process `pid` when it runs as `uid`, and to no other
// process, whatever ends and starts meanwhile: the process's /proc folder is
// opened, its ids are checked through it, a pidfd is taken on the id and the
// ids are read through the folder again; while they can be read, the
// process the folder holds is alive and still has the id, so the pidfd is
// that process. Without pidfds (a kernel older than 5.3) kill(2) follows the
// second read at once. True when it was a live process of the account's.
bool kill_if_runs_as(pid_t pid, std::uint32_t uid, bool& seen) {
  const UniqueFd dir = open_fd(AT_FDCWD, ("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY);
  if (!dir) return false;
  const auto before = status_at(dir.get());
  if (!before || !runs_as(*before, uid)) return false;
  seen = true;
  if (is_zombie(*before)) return false;
#ifdef SYS_pidfd_open
  const UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)));
#else
  const UniqueFd pidfd;
#endif
  const auto again = status_at(dir.get());
  if (!again || !runs_as(*again, uid)) return false;
#ifdef SYS_pidfd_send_signal
  if (pidfd) return ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0U) == 0;
#endif
  return ::kill(pid, SIGKILL) == 0;
}

Result<Found> kill_processes_of(std::uint32_t uid) {
  const UniqueFd proc = open_fd(AT_FDCWD, "/proc", O_RDONLY | O_DIRECTORY);
  if (!proc) return qn::make_error(fmt::format("/proc: {}", last_os_error().message));
  auto names = entry_names(proc.get());
  if (!names) return qn::make_error(fmt::format("/proc: {}", names.error().message));
  Found found;
  for (const std::string& name : *names) {
    pid_t pid = 0;
    const auto [p, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (err != std::errc() || p != name.data() + name.size() || pid <= 0) continue;
    bool seen = false;
    if (kill_if_runs_as(pid, uid, seen)) found.signalled.insert(pid);
    found.any = found.any || seen;
  }
  return found;
}

class LinuxAccounts final : public Accounts {
 public:
  bool is_elevated() override { return ::geteuid() == 0; }

  Result<std::string> lookup(std::string_view name) override {
    const std::string computer = session::computer_name();
    std::string_view account = name;
    if (const auto slash = name.rfind('\\'); slash != std::string_view::npos) {
      const std::string_view domain = name.substr(0, slash);
      account = name.substr(slash + 1);
      if (domain != "." && !same_name_ignoring_case(domain, computer)) {
        return qn::make_error("no such account on this computer");
      }
    }
    if (account.empty()) return qn::make_error("no such account on this computer");
    auto found = find_account(account);
    if (!found) return found.error();
    if (!*found) return qn::make_error("no such account on this computer");
    return Result<std::string>(boost::system::in_place_value, computer);
  }

  Result<bool> create_system_account(std::string_view name) override {
    auto found = find_account(name);
    if (!found) return found.error();
    if (*found) return false;
    // /nonexistent is the system's own word for "no home": nothing is made there.
    auto run = run_tool_retrying("/usr/sbin/useradd",
                                 {"--system", "--user-group", "--no-create-home", "--home-dir", "/nonexistent",
                                  "--shell", "/usr/sbin/nologin", "--comment", "Quarnel agent's Chromium",
                                  std::string(name)});
    if (!run) return run.error();
    if (!run->status.success()) return tool_error(fmt::format("creating the account {}", name), *run);
    return true;
  }

  Result<bool> remove_system_account(std::string_view name) override {
    auto found = find_account(name);
    if (!found) return found.error();
    if (!*found) return false;
    auto run = run_tool_retrying("/usr/sbin/userdel", {std::string(name)});
    if (!run) return run.error();
    if (run->status.exited() && run->status.code == 6) return false;  // gone meanwhile
    if (!run->status.success()) return tool_error(fmt::format("removing the account {}", name), *run);
    return true;
  }

  Result<unsigned> end_processes(std::string_view name) override {
    auto found = find_account(name);
    if (!found) return found.error();
    if (!*found) return 0u;
    const std::uint32_t uid = (*found)->uid;
    std::set<pid_t> ended;
    const auto until = std::chrono::steady_clock::now() + kEndWait;
    // Again until none is left: a process may start another meanwhile.
    for (;;) {
      auto now = kill_processes_of(uid);
      if (!now) return now.error();
      ended.insert(now->signalled.begin(), now->signalled.end());
      if (!now->any || std::chrono::steady_clock::now() >= until) break;
      system_clock()->sleep(kEndPoll);
    }
    return static_cast<unsigned>(ended.size());
  }

  Result<void> check_system_account(std::string_view name) override {
    auto checked = platform::check_system_account(name);
    if (!checked) return checked.error();
    return {};
  }
};

// ---------------------------------------------------------------------------
// One source of the name service, asked on its own

// A source's module, loaded as the C library loads it for every program:
// libnss_NAME.so.2 along the library search path (the C library builds in
// "files" and "dns", whose libraries are still there for programs that load
// them). Loaded once and never unloaded, as the C library keeps its
// modules; the C library's own lookups, which load the same module, go on
// as before, and nothing of its configuration is changed.
struct SourceModule {
  void* handle = nullptr;  // none when it cannot be had
  bool absent = false;     // no module of that name anywhere
  std::string error;       // why it cannot be loaded otherwise
};

const SourceModule& source_module(std::string_view source) {
  static std::mutex lock;
  static std::map<std::string, SourceModule, std::less<>> loaded;
  std::lock_guard held(lock);
  if (const auto it = loaded.find(source); it != loaded.end()) return it->second;
  SourceModule module;
  if (source.find('/') != std::string_view::npos || source.find('\0') != std::string_view::npos) {
    // The loader would take such a name for a path.
    module.error = "its name is not that of a module";
  } else {
    const std::string file = fmt::format("libnss_{}.so.2", source);
    module.handle = ::dlopen(file.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (module.handle == nullptr) {
      const char* said = ::dlerror();
      const std::string why = said != nullptr ? said : "unknown error";
      // A module found nowhere is one that no program gets an answer from:
      // the C library skips it too. Any other failure (a module there that
      // does not load here) may be one that other programs load.
      constexpr std::string_view kNowhere = "cannot open shared object file: No such file or directory";
      module.absent = why.size() >= kNowhere.size() && why.compare(why.size() - kNowhere.size(), kNowhere.size(),
                                                                    kNowhere) == 0;
      module.error = fmt::format("its module cannot be loaded: {}", why);
    }
  }
  return loaded.emplace(std::string(source), std::move(module)).first->second;
}

// A source's lookup by id (getpwuid_r, getgrgid_r): nullptr where the source
// has none or cannot be had at all; an error when it is there but cannot be
// loaded.
template <class Lookup>
Result<Lookup> source_lookup(std::string_view source, std::string_view what) {
  const SourceModule& module = source_module(source);
  if (module.handle == nullptr) {
    if (module.absent) return Lookup{};
    return qn::make_error(module.error);
  }
  const std::string symbol = fmt::format("_nss_{}_{}", source, what);
  return reinterpret_cast<Lookup>(::dlsym(module.handle, symbol.c_str()));
}

// One source's answer to a lookup into an entry and its buffer, the buffer
// grown while the entry does not fit: true with the entry, false with none,
// or why the source could not answer.
template <class Entry, class Lookup>
Result<bool> ask_source(Entry& entry, std::vector<char>& buf, Lookup lookup) {
  for (;;) {
    int err = 0;
    const nss_status status = lookup(&entry, buf.data(), buf.size(), &err);
    switch (status) {
      case NSS_STATUS_SUCCESS:
        return true;
      case NSS_STATUS_NOTFOUND:
      case NSS_STATUS_RETURN:
        return false;
      case NSS_STATUS_TRYAGAIN:
        if (err == ERANGE && buf.size() < (1u << 24)) {
          buf.resize(buf.size() * 4);
          continue;
        }
        return qn::make_error(err != 0 ? fmt::format("it cannot answer now: {}", os_error_text(err))
                                       : std::string("it cannot answer now"));
      case NSS_STATUS_UNAVAIL:
      default:
        return qn::make_error(err != 0 ? fmt::format("it is unavailable: {}", os_error_text(err))
                                       : std::string("it is unavailable"));
    }
  }
}

using UserById = nss_status (*)(uid_t, passwd*, char*, std::size_t, int*);
using GroupById = nss_status (*)(gid_t, group*, char*, std::size_t, int*);

DatabaseGroup group_of(const group& g) {
  DatabaseGroup out{g.gr_name, g.gr_gid, {}};
  for (char** member = g.gr_mem; member != nullptr && *member != nullptr; ++member) out.members.emplace_back(*member);
  return out;
}

// The name service's enumeration is one position per process: one at a time.
std::mutex& enumeration_lock() {
  static std::mutex lock;
  return lock;
}

class NameServiceDatabase final : public AccountDatabase {
 public:
  Result<std::optional<std::string>> user_name(std::string_view source, std::uint32_t uid) override {
    auto lookup = source_lookup<UserById>(source, "getpwuid_r");
    if (!lookup) return lookup.error();
    if (*lookup == nullptr) return std::optional<std::string>();
    passwd pw{};
    std::vector<char> buf(16384);
    auto found = ask_source(pw, buf, [&](passwd* e, char* b, std::size_t n, int* err) {
      return (*lookup)(static_cast<uid_t>(uid), e, b, n, err);
    });
    if (!found) return found.error();
    if (!*found) return std::optional<std::string>();
    return std::optional<std::string>(pw.pw_name != nullptr ? pw.pw_name : "");
  }

  Result<std::vector<DatabaseAccount>> accounts() override {
    std::lock_guard held(enumeration_lock());
    ::setpwent();
    std::vector<DatabaseAccount> out;
    std::vector<char> buf(16384);
    int rc = 0;
    for (;;) {
      passwd pw{};
      passwd* found = nullptr;
      // At the end: ENOENT, or no entry.
      rc = ::getpwent_r(&pw, buf.data(), buf.size(), &found);
      if (rc == ERANGE && buf.size() < (1u << 24)) {
        buf.resize(buf.size() * 4);  // the same entry comes again
        continue;
      }
      if (rc != 0 || found == nullptr) break;
      out.push_back(DatabaseAccount{pw.pw_name, pw.pw_uid, pw.pw_gid});
    }
    ::endpwent();
    if (rc != 0 && rc != ENOENT) return os_error(rc);
    return out;
  }

  Result<std::optional<DatabaseGroup>> group(std::string_view source, std::uint32_t gid) override {
    auto lookup = source_lookup<GroupById>(source, "getgrgid_r");
    if (!lookup) return lookup.error();
    if (*lookup == nullptr) return std::optional<DatabaseGroup>();
    struct group gr {};
    std::vector<char> buf(16384);
    auto found = ask_source(gr, buf, [&](struct group* e, char* b, std::size_t n, int* err) {
      return (*lookup)(static_cast<gid_t>(gid), e, b, n, err);
    });
    if (!found) return found.error();
    if (!*found) return std::optional<DatabaseGroup>();
    if (gr.gr_name == nullptr) gr.gr_name = const_cast<char*>("");
    return std::optional<DatabaseGroup>(group_of(gr));
  }

  Result<std::vector<DatabaseGroup>> groups() override {
    std::lock_guard held(enumeration_lock());
    ::setgrent();
    std::vector<DatabaseGroup> out;
    std::vector<char> buf(16384);
    int rc = 0;
    for (;;) {
      struct group gr {};
      struct group* found = nullptr;
      rc = ::getgrent_r(&gr, buf.data(), buf.size(), &found);
      if (rc == ERANGE && buf.size() < (1u << 24)) {
        buf.resize(buf.size() * 4);
        continue;
      }
      if (rc != 0 || found == nullptr) break;
      out.push_back(group_of(gr));
    }
    ::endgrent();
    if (rc != 0 && rc != ENOENT) return os_error(rc);
    return out;
  }
};

}  // namespace

std::unique_ptr<Accounts> system_accounts() { return std::make_unique<LinuxAccounts>(); }

std::unique_ptr<AccountDatabase> system_account_database() { return std::make_unique<NameServiceDatabase>(); }

Result<std::optional<AccountIds>> find_account(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return std::optional<AccountIds>();
  const std::string wanted(name);
  std::vector<char> buf(16384);
  for (;;) {
    passwd pw{};
    passwd* found = nullptr;
    const int rc = ::getpwnam_r(wanted.c_str(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 4);
      continue;
    }
    // "Not found" comes as 0 with no entry, or, from some modules, as one of these.
    if (found == nullptr && (rc == 0 || rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM)) {
      return std::optional<AccountIds>();
    }
    if (rc != 0) return os_error(rc);
    return std::optional<AccountIds>(AccountIds{pw.pw_uid, pw.pw_gid});
  }
}

}  // namespace qn::platform
