#include "desktop_backend/processes_linux.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "desktop_backend/session_linux.hpp"
#include "platform/own_folder.hpp"

namespace qn::desktop_backend {

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kOtherSession = 0xFFFFFFFFu;

std::optional<std::string> read_link(const std::string& path) {
  char buf[4096];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

LinuxProcesses::LinuxProcesses(std::uint32_t session, std::uint32_t display)
    : LinuxProcesses(session, display, default_record_folder()) {}

LinuxProcesses::LinuxProcesses(std::uint32_t session, std::uint32_t display,
                               std::optional<std::filesystem::path> record_folder)
    : session_(session), display_(display), self_(static_cast<std::uint32_t>(::getpid())), user_(::getuid()) {
  // A process an app starts and leaves behind (a launcher that forks the
  // real program and exits) comes to the worker rather than to init, so it
  // stays within the app's processes.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  if (record_folder) {
    // What an earlier worker left (it was killed, or crashed) ends before
    // this one starts anything: its apps would be in the way.
    std::error_code ec;
    if (fs::is_directory(*record_folder, ec)) (void)end_what_ended_workers_left(*record_folder);
    record_.emplace(*record_folder);
  }
}

LinuxProcesses::~LinuxProcesses() {
  for (auto& [pid, p] : children_) (void)p.terminate();
  // What the apps left behind and the worker adopted ends with it too.
  for (const auto& f : processes()) {
    if (f.parent != self_) continue;
    ::kill(static_cast<pid_t>(f.pid), SIGKILL);
    ::waitpid(static_cast<pid_t>(f.pid), nullptr, 0);
  }
}

std::uint32_t LinuxProcesses::own_pid() { return self_; }

std::vector<ProcessFacts> LinuxProcesses::processes() {
  std::vector<ProcessFacts> out;
  std::set<std::uint32_t> groups;  // process groups with a running member
  std::vector<RecordedProcess> mine;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::uint32_t pid = 0;
    const auto [p, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (err != std::errc() || p != name.data() + name.size() || pid == 0) continue;
    // A zombie keeps its /proc entry; it is no running process.
    const auto text = read_file(fmt::format("/proc/{}/stat", pid));
    const auto stat = text ? parse_proc_stat(*text) : std::nullopt;
    if (!stat) continue;
    if (stat->state == 'Z' || stat->state == 'X') {
      // An adopted process that ended is collected here (those the worker
      // started are their Process objects' to collect).
      if (stat->parent == self_ && children_.count(pid) == 0) ::waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG);
      continue;
    }
    groups.insert(stat->group);
    // The apps' processes: those of the groups the worker started, and those
    // it adopted.
    if (children_.count(stat->group) != 0 || stat->parent == self_) mine.push_back({pid, stat->start, stat->group});
    ProcessFacts f;
    f.pid = pid;
    f.parent = stat->parent;
    f.image_path = read_link(fmt::format("/proc/{}/exe", pid));
    f.session = process_session(pid);
    out.push_back(std::move(f));
  }
  reap_children(groups);
  if (record_) record_->update(std::move(mine));
  return out;
}

// A process belongs to this session when it is the session user's own (the
// worker runs as that user) and runs on this display. Another account's
// program that carries the same DISPLAY (a worker that runs as root reads
// every account's environment) is none of the session's.
std::uint32_t LinuxProcesses::process_session(std::uint32_t pid) {
  if (children_.count(pid)) return session_;
  auto env = read_file(fmt::format("/proc/{}/environ", pid));
  if (!env) return kOtherSession;
  std::size_t start = 0;
  while (start < env->size()) {
    const std::size_t end = env->find('\0', start);
    std::string_view var(env->data() + start, (end == std::string::npos ? env->size() : end) - start);
    if (var.starts_with("DISPLAY=")) {
      var.remove_prefix(8);
      if (display_number(var) != display_ || var.find(':') == std::string_view::npos) return kOtherSession;
      return process_user(pid) == std::optional<uid_t>(user_) ? session_ : kOtherSession;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return kOtherSession;
}

void LinuxProcesses::terminate(std::uint32_t pid) {
  auto it = children_.find(pid);
  if (it != children_.end()) {
    // Its whole process group is killed.
    (void)it->second.terminate();
    children_.erase(it);
    if (record_) record_->forget(pid, true);
    return;
  }
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  if (record_) record_->forget(pid, false);
}

Result<std::uint32_t, Fault> LinuxProcesses::launch(const Launch& l) {
  // A worker that runs as root (on root's own display) runs only a program
  // that nobody else may change, as root runs Chromium: the path is judged
  // as it is executed (the entry's program, found on PATH and its links
  // resolved), every link and folder on the way included. A path that passes
  // is root's alone, so nobody else can swap what it leads to between the
  // check and the start.
  if (::geteuid() == 0) {
    if (auto trusted = qn::platform::check_root_program(l.path, "the app's program"); !trusted) {
      return Fault::failed(trusted.error().text());
    }
  }
  qn::platform::ProcessOptions o;
  o.program = l.path;
  o.args = l.args;
  qn::platform::Environment env;
  for (const auto& e : l.environment) {
    const auto eq = e.find('=');
    if (eq == std::string::npos) continue;
    env.emplace_back(e.substr(0, eq), e.substr(eq + 1));
  }
  o.env = std::move(env);
  if (l.working_dir) o.cwd = *l.working_dir;
  o.stdin_mode = qn::platform::Stdio::null;
  o.stdout_mode = qn::platform::Stdio::null;
  o.stderr_mode = qn::platform::Stdio::null;
  o.new_process_group = true;
  // Killed with the worker, however the worker ends.
  o.end_with_parent = true;
  auto p = qn::platform::spawn(o);
  if (!p) return Fault::failed(p.error().message);
  const auto pid = static_cast<std::uint32_t>(p->pid());
  children_.emplace(pid, std::move(*p));
  if (record_) {
    if (const auto now = process_now(pid)) record_->add({pid, now->start, pid});
  }
  return pid;
}

Result<std::uint32_t, Fault> LinuxProcesses::activate_packaged(std::string_view) {
  return Fault::failed("packaged apps do not exist on this system");
}

// Children that ended are collected, so that their ids are free again.
// Collecting one ends what is left of its process group, so a launcher that
// ended while the program it started runs on in its group waits until that
// program ends too (or the app is closed).
void LinuxProcesses::reap_children(const std::set<std::uint32_t>& running_groups) {
  for (auto it = children_.begin(); it != children_.end();) {
    auto ended = it->second.try_wait();
    if (ended && *ended && running_groups.count(it->first) == 0) {
      (void)it->second.reap();
      it = children_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace qn::desktop_backend
