#include "desktop_backend/proc_linux.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <string>

#include "platform/unique_fd.hpp"

namespace qn::desktop_backend {

namespace {

// The whole of a small file of /proc; nothing when it cannot be read.
std::optional<std::string> read_proc(std::uint32_t pid, std::string_view name) {
  const std::string path = fmt::format("/proc/{}/{}", pid, name);
  const platform::UniqueFd fd = platform::open_fd(AT_FDCWD, path.c_str(), O_RDONLY);
  if (!fd) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || text.size() > 64 * 1024) {
      if (n < 0) return std::nullopt;
      return text;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
}

// The real user of a process, from the "Uid:" line of its status.
std::optional<uid_t> read_uid(std::uint32_t pid) {
  const auto status = read_proc(pid, "status");
  if (!status) return std::nullopt;
  const auto at = status->find("\nUid:");
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*status).substr(at + 5);
  while (!rest.empty() && (rest.front() == '\t' || rest.front() == ' ')) rest.remove_prefix(1);
  std::uint32_t uid = 0;
  const auto [p, err] = std::from_chars(rest.data(), rest.data() + rest.size(), uid);
  if (err != std::errc() || p == rest.data() || (p != rest.data() + rest.size() && *p != '\t' && *p != ' ' && *p != '\n')) {
    return std::nullopt;
  }
  return static_cast<uid_t>(uid);
}

}  // namespace

std::optional<ProcStat> parse_proc_stat(std::string_view stat) {
  // "pid (name) state ppid ...": the name may hold blanks and parentheses,
  // so the fields are read after its last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos || close + 2 >= stat.size() || stat[close + 1] != ' ') return std::nullopt;
  ProcStat out;
  out.state = stat[close + 2];
  std::string_view rest = stat.substr(close + 3);
  if (!rest.starts_with(' ')) return std::nullopt;
  rest.remove_prefix(1);
  auto number = [&rest](std::uint32_t& v) {
    const auto [p, err] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
    if (err != std::errc() || (p != rest.data() + rest.size() && *p != ' ')) return false;
    rest.remove_prefix(static_cast<std::size_t>(p - rest.data()));
    if (!rest.empty()) rest.remove_prefix(1);
    return true;
  };
  if (!number(out.parent) || !number(out.group)) return std::nullopt;
  // The start time is the 17th field after the group (those between may be
  // negative, and are only skipped).
  for (int skip = 0; skip < 16 && !rest.empty(); ++skip) {
    const auto blank = rest.find(' ');
    rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
  }
  std::uint64_t start = 0;
  const auto [p, err] = std::from_chars(rest.data(), rest.data() + rest.size(), start);
  if (err == std::errc() && (p == rest.data() + rest.size() || *p == ' ' || *p == '\n')) out.start = start;
  return out;
}

std::optional<ProcessNow> process_now(std::uint32_t pid) {
  const auto text = read_proc(pid, "stat");
  const auto stat = text ? parse_proc_stat(*text) : std::nullopt;
  if (!stat || stat->state == 'Z' || stat->state == 'X' || stat->start == 0) return std::nullopt;
  const auto uid = read_uid(pid);
  if (!uid) return std::nullopt;
  return ProcessNow{stat->start, stat->group, stat->parent, *uid};
}

std::optional<uid_t> process_user(std::uint32_t pid) { return read_uid(pid); }

}  // namespace qn::desktop_backend
