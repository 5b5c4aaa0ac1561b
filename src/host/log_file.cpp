#include "host/log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "platform/os_error.hpp"
#include "platform/own_folder.hpp"
#include "server/state.hpp"

namespace qn::host {

std::filesystem::path log_path(const std::filesystem::path& state_dir) {
  return server::state::logs_dir(state_dir) / "agent.log";
}

namespace {

bool move_aside(const std::filesystem::path& path) {
  std::filesystem::path old = path;
  old += ".1";
  std::error_code ec;
  std::filesystem::rename(path, old, ec);
  return !ec;
}

}  // namespace

Result<std::shared_ptr<RotatingLog>> RotatingLog::open(const std::filesystem::path& path, std::uintmax_t limit) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (!ec && size > limit) move_aside(path);
  std::shared_ptr<RotatingLog> log(new RotatingLog(path, limit));
  if (!log->reopen()) {
    return make_error(fmt::format("log file {}: {}", utf8::lossy(path.string()), platform::os_error_text(errno)));
  }
  return log;
}

RotatingLog::~RotatingLog() {
  if (fd_ >= 0) ::close(fd_);
}

bool RotatingLog::reopen() {
  int fd;
  do {
    fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return false;
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  size_ = static_cast<std::uintmax_t>(st.st_size);
  return true;
}

void RotatingLog::write_line(std::string_view line) {
  std::lock_guard lock(mutex_);
  if (size_ > limit_ && move_aside(path_)) {
    // A new file; when it cannot be made the old descriptor (now on
    // agent.log.1) keeps the lines rather than losing them.
    reopen();
  }
  while (!line.empty()) {
    const ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a full disk or the like: the line is lost, logging goes on
    }
    line.remove_prefix(static_cast<std::size_t>(n));
    size_ += static_cast<std::uintmax_t>(n);
  }
}

bool open_service_log(const std::filesystem::path& state_dir, std::uintmax_t limit) {
  const auto path = log_path(state_dir);
  (void)platform::make_private_dir(state_dir);
  (void)platform::make_private_dir(path.parent_path());
  struct stat st {};
  if (::lstat(path.parent_path().c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return false;
  auto log = RotatingLog::open(path, limit);
  if (!log) return false;
  qn::log::init_writer(*log, "info");
  return true;
}

}  // namespace qn::host
