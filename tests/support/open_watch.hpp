#pragma once
// Which of some files any process opened while they were watched, told by
// the kernel (inotify's IN_OPEN, queued as the open happens): a test reads
// the events after the program it watches has done its work, so its verdict
// never depends on timing. Looking at a file (stat) is no open; reading
// needs one, so a file never opened was never read.
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <set>
#include <string>

namespace qn::testing {

class OpenWatch {
 public:
  OpenWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  ~OpenWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;

  // Watches `file` (not following a link in its place); false when it cannot.
  bool watch(const std::filesystem::path& file) {
    if (fd_ < 0) return false;
    const int wd = ::inotify_add_watch(fd_, file.c_str(), IN_OPEN | IN_DONT_FOLLOW);
    if (wd < 0) return false;
    names_[wd] = file;
    return true;
  }

  // The watched files opened since the last call (or since they were watched).
  std::set<std::filesystem::path> opened() {
    std::set<std::filesystem::path> out;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        if ((e->mask & IN_OPEN) != 0) {
          if (auto found = names_.find(e->wd); found != names_.end()) out.insert(found->second);
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return out;
  }

 private:
  int fd_ = -1;
  std::map<int, std::filesystem::path> names_;
};

}  // namespace qn::testing
