#pragma once
// The one owner of a file descriptor: it is closed when its owner goes, is
// reset or is moved onto, and never twice. Every descriptor the agent opens
// is held by one of these from the moment it exists.
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace qn::platform {

class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  // Takes `fd` (-1 for none).
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

  // Closes the descriptor held, if any, and takes `fd`.
  void reset(int fd = -1) noexcept;
  // Gives the descriptor up without closing it.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }
  // Closes it now: 0, or the error close reported (a write's late failure
  // on some file systems). The descriptor is gone either way; a close is
  // never repeated, as the descriptor number may already be another's.
  int close() noexcept;

 private:
  int fd_ = -1;
};

// openat with close-on-exec added, repeated while a signal interrupts it:
// the descriptor, or none with errno set.
UniqueFd open_fd(int dirfd, const char* name, int flags, unsigned mode = 0);

// dup with close-on-exec: a second descriptor of the same open file (sharing
// its position), or none with errno set.
UniqueFd dup_fd(int fd);

// The names in the open folder `dirfd` ("." and ".." left out), from its
// start, read through a descriptor of their own. The system's text on
// failure.
Result<std::vector<std::string>> entry_names(int dirfd);

}  // namespace qn::platform
