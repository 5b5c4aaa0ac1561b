#include "platform/accounts.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/trim.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"
#include "platform/session.hpp"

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
};

}  // namespace

std::unique_ptr<Accounts> system_accounts() { return std::make_unique<LinuxAccounts>(); }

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
