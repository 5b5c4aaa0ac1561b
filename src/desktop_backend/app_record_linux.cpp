#include "desktop_backend/app_record_linux.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <set>
#include <utility>

#include "core/clock.hpp"
#include "desktop_backend/proc_linux.hpp"
#include "platform/own_folder.hpp"
#include "platform/unique_fd.hpp"

namespace qn::desktop_backend {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHeader = "quarnel-agent apps 1";
constexpr std::string_view kPrefix = "apps-";
// A record is a few lines a process; anything larger is no record of ours.
constexpr std::size_t kMaxRecord = 256 * 1024;
// How long the processes a new worker ended are waited for.
constexpr std::chrono::milliseconds kEndWait{2000};

using platform::UniqueFd;

// The whole of a small file, read without following a link; nothing when it
// cannot be read or is larger than `limit`.
std::optional<std::string> read_small(const std::string& path, std::size_t limit, int extra_flags = 0) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | extra_flags));
  if (!fd) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > limit) return std::nullopt;
  }
  return text;
}

bool parse_number(std::string_view text, std::uint64_t& out) {
  const auto [p, err] = std::from_chars(text.data(), text.data() + text.size(), out);
  return err == std::errc() && p == text.data() + text.size() && !text.empty();
}

int open_pidfd(std::uint32_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)); }

bool pidfd_kill(int pidfd) { return ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0; }

// The process `pid` when it is still the one that started at `start` (and
// is in `group`, when given) and runs as this user; held by a descriptor
// opened before the check, so the check speaks of the very process the
// descriptor holds, never of a later one that got its id.
UniqueFd hold_if_same(std::uint32_t pid, std::uint64_t start, std::optional<std::uint32_t> group) {
  if (pid == 0 || pid == static_cast<std::uint32_t>(::getpid())) return UniqueFd();
  UniqueFd fd(open_pidfd(pid));
  if (!fd) return UniqueFd();
  const auto now = process_now(pid);
  if (!now || now->start != start || now->uid != ::getuid()) return UniqueFd();
  if (group && now->group != *group) return UniqueFd();
  return fd;
}

// The running processes of this user whose process group is one of `groups`.
std::vector<RecordedProcess> group_members(const std::set<std::uint32_t>& groups) {
  std::vector<RecordedProcess> out;
  if (groups.empty()) return out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::uint64_t pid = 0;
    if (!parse_number(name, pid) || pid > UINT32_MAX) continue;
    const auto now = process_now(static_cast<std::uint32_t>(pid));
    if (!now || groups.count(now->group) == 0 || now->uid != ::getuid()) continue;
    out.push_back({static_cast<std::uint32_t>(pid), now->start, now->group});
  }
  return out;
}

// Waits until every held process has ended, at most `limit`.
void wait_for_ends(std::vector<UniqueFd>& held, std::chrono::milliseconds limit) {
  // The kernel's poll waits in real time: the deadline is the system's.
  Clock& clock = *system_clock();
  const auto until = clock.now() + limit;
  std::vector<pollfd> waiting;
  for (const auto& fd : held) waiting.push_back(pollfd{fd.get(), POLLIN, 0});
  while (!waiting.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock.now());
    if (left.count() <= 0) return;
    const int n = ::poll(waiting.data(), waiting.size(), static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) return;
    std::erase_if(waiting, [](const pollfd& p) { return p.revents != 0; });
  }
}

// This process as a record names its worker.
RecordedProcess own_process() {
  RecordedProcess self;
  self.pid = static_cast<std::uint32_t>(::getpid());
  if (auto now = process_now(self.pid)) {
    self.start = now->start;
    self.group = now->group;
  }
  return self;
}

}  // namespace

std::optional<fs::path> default_record_folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime != '/') return std::nullopt;
  std::error_code ec;
  if (!fs::is_directory(runtime, ec)) return std::nullopt;
  return fs::path(runtime) / "quarnel-agent";
}

std::string record_text(const RecordFile& record) {
  std::string out(kHeader);
  out += fmt::format("\nworker {} {}\n", record.worker.pid, record.worker.start);
  for (const auto& p : record.processes) out += fmt::format("{} {} {}\n", p.pid, p.start, p.group);
  return out;
}

std::optional<RecordFile> parse_record(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;  // written whole, or not at all
    lines.push_back(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
  if (lines.size() < 2 || lines[0] != kHeader) return std::nullopt;
  auto fields = [](std::string_view line, std::size_t count) -> std::optional<std::vector<std::uint64_t>> {
    std::vector<std::uint64_t> out;
    while (out.size() < count) {
      const auto blank = line.find(' ');
      std::uint64_t v = 0;
      if (!parse_number(line.substr(0, blank), v)) return std::nullopt;
      out.push_back(v);
      if (blank == std::string_view::npos) {
        line = {};
        break;
      }
      line.remove_prefix(blank + 1);
    }
    if (out.size() != count || !line.empty()) return std::nullopt;
    return out;
  };
  RecordFile record;
  if (!lines[1].starts_with("worker ")) return std::nullopt;
  const auto worker = fields(lines[1].substr(7), 2);
  if (!worker || (*worker)[0] > UINT32_MAX) return std::nullopt;
  record.worker = {static_cast<std::uint32_t>((*worker)[0]), (*worker)[1], 0};
  for (std::size_t i = 2; i < lines.size(); ++i) {
    const auto p = fields(lines[i], 3);
    if (!p || (*p)[0] > UINT32_MAX || (*p)[2] > UINT32_MAX) return std::nullopt;
    record.processes.push_back(
        {static_cast<std::uint32_t>((*p)[0]), (*p)[1], static_cast<std::uint32_t>((*p)[2])});
  }
  return record;
}

std::vector<std::uint32_t> end_what_ended_workers_left(const fs::path& folder) {
  std::vector<std::uint32_t> ended;
  if (!platform::check_own_folder(folder, "app record folder", {})) return ended;
  std::vector<UniqueFd> held;
  std::vector<fs::path> done;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    // "apps-<pid>", or "apps-<pid>.new" that its worker was writing.
    const std::string file_name = it->path().filename().string();
    std::string_view name = file_name;
    if (!name.starts_with(kPrefix)) continue;
    name.remove_prefix(kPrefix.size());
    if (name.ends_with(".new")) name.remove_suffix(4);
    std::uint64_t writer = 0;
    if (!parse_number(name, writer) || writer > UINT32_MAX) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) continue;
    const auto text = read_small(it->path().string(), kMaxRecord, O_NOFOLLOW);
    const auto record = text ? parse_record(*text) : std::nullopt;
    // A record being written by a worker that runs is not complete yet.
    if (!record && process_now(static_cast<std::uint32_t>(writer))) continue;
    if (record) {
      // A worker that still runs keeps its apps.
      if (auto worker = process_now(record->worker.pid); worker && worker->start == record->worker.start) continue;
      // The processes that are still the ones recorded, and with them the
      // groups that are still the recorded ones.
      std::set<std::uint32_t> groups;
      for (const auto& p : record->processes) {
        UniqueFd fd = hold_if_same(p.pid, p.start, std::nullopt);
        if (!fd) continue;
        if (const auto now = process_now(p.pid); now && now->group == p.group) groups.insert(p.group);
        if (pidfd_kill(fd.get())) {
          ended.push_back(p.pid);
          held.push_back(std::move(fd));
        }
      }
      for (const auto& member : group_members(groups)) {
        UniqueFd fd = hold_if_same(member.pid, member.start, member.group);
        if (fd && pidfd_kill(fd.get())) {
          ended.push_back(member.pid);
          held.push_back(std::move(fd));
        }
      }
    }
    done.push_back(it->path());
  }
  wait_for_ends(held, kEndWait);
  for (const auto& path : done) fs::remove(path, ec);
  std::sort(ended.begin(), ended.end());
  ended.erase(std::unique(ended.begin(), ended.end()), ended.end());
  return ended;
}

AppRecord::AppRecord(const fs::path& folder) {
  if (!platform::make_private_dir(folder)) return;
  if (!platform::check_own_folder(folder, "app record folder", {})) return;
  record_.worker = own_process();
  if (record_.worker.start == 0) return;
  file_ = folder / fmt::format("{}{}", kPrefix, record_.worker.pid);
}

AppRecord::~AppRecord() { remove(); }

void AppRecord::remove() {
  if (file_.empty() || !written_) return;
  std::error_code ec;
  fs::remove(file_, ec);
  written_ = false;
}

void AppRecord::forget(std::uint32_t pid, bool with_group) {
  std::vector<RecordedProcess> processes = record_.processes;
  std::erase_if(processes, [&](const RecordedProcess& p) { return p.pid == pid || (with_group && p.group == pid); });
  update(std::move(processes));
}

void AppRecord::add(const RecordedProcess& process) {
  std::vector<RecordedProcess> processes = record_.processes;
  processes.push_back(process);
  update(std::move(processes));
}

void AppRecord::update(std::vector<RecordedProcess> processes) {
  if (file_.empty()) return;
  std::sort(processes.begin(), processes.end());
  processes.erase(std::unique(processes.begin(), processes.end()), processes.end());
  if (processes == record_.processes) return;
  record_.processes = std::move(processes);
  // A record that names nothing is of no use to the next worker.
  if (record_.processes.empty()) {
    remove();
  } else {
    write();
  }
}

// Written to a file of its own and renamed over the record, so a reader
// finds the old record or the new one, never a part.
void AppRecord::write() {
  const std::string text = record_text(record_);
  const fs::path fresh = file_.string() + ".new";
  ::unlink(fresh.c_str());
  UniqueFd fd(::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::unlink(fresh.c_str());
      return;
    }
    done += static_cast<std::size_t>(n);
  }
  fd.reset();
  if (::rename(fresh.c_str(), file_.c_str()) != 0) {
    ::unlink(fresh.c_str());
    return;
  }
  written_ = true;
}

}  // namespace qn::desktop_backend
