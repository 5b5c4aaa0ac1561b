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
  if (auto opened = log->reopen(); !opened) {
    return make_error(fmt::format("log file {}: {}", utf8::lossy(path.string()), opened.error().message));
  }
  return log;
}

RotatingLog::~RotatingLog() = default;

Result<void> RotatingLog::reopen() {
  auto fd = platform::append_own_file(AT_FDCWD, path_);
  if (!fd) return fd.error();
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return platform::last_os_error();
  fd_ = std::move(*fd);
  size_ = static_cast<std::uintmax_t>(st.st_size);
  return {};
}

void RotatingLog::write_line(std::string_view line) {
  std::lock_guard lock(mutex_);
  if (size_ > limit_ && move_aside(path_)) {
    // A new file; when it cannot be made the old descriptor (now on
    // agent.log.1) keeps the lines rather than losing them.
    (void)reopen();
  }
  while (!line.empty()) {
    const ssize_t n = ::write(fd_.get(), line.data(), line.size());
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
  // Both folders the agent's own, as the state folder's rule has it; a
  // logs folder that is not (a link, another user's) is not used.
  if (!platform::open_own_folder(state_dir) || !platform::open_own_folder(path.parent_path())) return false;
  auto log = RotatingLog::open(path, limit);
  if (!log) return false;
  qn::log::init_writer(*log, "info");
  return true;
}

}  // namespace qn::host
