#include "platform/unique_fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "platform/os_error.hpp"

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

Result<std::vector<std::string>> entry_names(int dirfd) {
  UniqueFd walk = dup_fd(dirfd);
  if (!walk) return last_os_error();
  DIR* dir = ::fdopendir(walk.get());
  if (dir == nullptr) return last_os_error();
  (void)walk.release();  // the stream owns it now, and closedir closes it
  // The copy shares its position with `dirfd`, which an earlier walk may
  // have left at the end.
  ::rewinddir(dir);
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int err = errno;
  ::rewinddir(dir);  // and the next walk starts at the start too
  ::closedir(dir);
  if (err != 0) return os_error(err);
  return names;
}

}  // namespace qn::platform
