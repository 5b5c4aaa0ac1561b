#include "platform/unique_fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace qn::platform {

void UniqueFd::reset(int fd) noexcept {
  const int old = std::exchange(fd_, fd);
  if (old >= 0 && old != fd) (void)::close(old);
}

int UniqueFd::close() noexcept {
  const int old = std::exchange(fd_, -1);
  if (old < 0) return 0;
  return ::close(old) == 0 || errno == EINTR ? 0 : errno;
}

UniqueFd open_fd(int dirfd, const char* name, int flags, unsigned mode) {
  int fd;
  do {
    fd = ::openat(dirfd, name, flags | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  return UniqueFd(fd);
}

UniqueFd dup_fd(int fd) { return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

}  // namespace qn::platform
