#include "platform/own_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/utf8.hpp"
#include "platform/os_error.hpp"

namespace qn::platform {

namespace fs = std::filesystem;

namespace {

std::string shown(const fs::path& p) { return utf8::lossy(p.string()); }

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

int open_at(int dirfd, const char* name, int flags) {
  int fd;
  do {
    fd = ::openat(dirfd, name, flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;

// What is wrong with an entry's owner or mode; empty when nothing is.
// `label` names it ("state folder /x", "/x/y in the state folder").
std::string owner_or_mode_fault(const struct stat& st, const std::string& label, const fs::path& path) {
  const uid_t me = ::geteuid();
  const bool folder = S_ISDIR(st.st_mode);
  if (st.st_uid != me) {
    return fmt::format("{} is owned by uid {}, not by this user ({}); check {}, then remove it ({} {}) or give it to "
                       "this user ({} {} {})",
                       label, st.st_uid, me, folder ? "what is in it" : "it", folder ? "rm -r" : "rm", shown(path),
                       folder ? "chown -R" : "chown", me, shown(path));
  }
  if ((st.st_mode & 022) != 0) {
    return fmt::format("{} is writable by {} (mode {:04o}); make it owner-only: chmod {} {}", label,
                       (st.st_mode & 002) != 0 ? "others" : "its group", st.st_mode & 07777, folder ? "700" : "600",
                       shown(path));
  }
  return {};
}

std::string link_fault(const std::string& label, const fs::path& path, bool folder) {
  return fmt::format("{} is a symbolic link, which the agent does not follow; put the {} itself there, or remove the "
                     "link: rm {}",
                     label, folder ? "folder" : "file", shown(path));
}

std::string kind_fault(const std::string& label, const fs::path& path, bool folder) {
  return fmt::format("{} is not {}; remove it: rm {}", label, folder ? "a folder" : "a regular file", shown(path));
}

// A folder above the checked one: owned by root or this user, and writable
// by no one else unless it is sticky.
Result<void> check_above(const fs::path& above, const struct stat& st, const fs::path& dir, std::string_view what) {
  const uid_t me = ::geteuid();
  if (st.st_uid != 0 && st.st_uid != me) {
    return make_error(fmt::format("folder {} above the {} {} is owned by uid {}, neither root nor this user ({}), so "
                                  "its owner could replace the {}; choose a {} elsewhere",
                                  shown(above), what, shown(dir), st.st_uid, me, what, what));
  }
  if ((st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0) {
    const bool others = (st.st_mode & 002) != 0;
    return make_error(fmt::format("folder {} above the {} {} is writable by {} (mode {:04o}), so {} could replace the "
                                  "{}; remove that right (chmod {} {}) or choose a {} elsewhere",
                                  shown(above), what, shown(dir), others ? "others" : "its group",
                                  st.st_mode & 07777, others ? "anyone" : "its group", what, others ? "o-w" : "g-w",
                                  shown(above), what));
  }
  return {};
}

// Every folder above `dir`: along the path as written (a link on it is
// looked through by the next step, and the folder holding the link is
// checked as a folder of the path), then along the resolved path of its
// parent, which covers the folders above a link's target.
Result<void> check_folders_above(const fs::path& dir, std::string_view what) {
  std::vector<fs::path> chain;
  fs::path walked = dir.root_path();
  chain.push_back(walked);
  const fs::path parent = dir.parent_path();
  for (const auto& part : parent.relative_path()) {
    walked /= part;
    chain.push_back(walked);
  }
  if (char* real = ::realpath(parent.c_str(), nullptr)) {
    fs::path resolved = real;
    std::free(real);
    fs::path step = resolved.root_path();
    for (const auto& part : resolved.relative_path()) {
      step /= part;
      chain.push_back(step);
    }
  }
  for (const fs::path& above : chain) {
    struct stat st {};
    if (::lstat(above.c_str(), &st) != 0) {
      return make_error(fmt::format("folder {} above the {} {} cannot be checked: {}", shown(above), what, shown(dir),
                                    os_error_text(errno)));
    }
    if (S_ISLNK(st.st_mode)) continue;  // its folder is checked; its target is looked through
    if (auto r = check_above(above, st, dir, what); !r) return r;
  }
  return {};
}

// One entry of an opened folder, named "{path} in the {what}" in messages.
// A folder with `with_contents` has its own entries checked too.
Result<void> check_entry(int dirfd, const fs::path& path, std::string_view what, OwnEntry::Kind kind,
                         bool with_contents) {
  const std::string label = fmt::format("{} in the {}", shown(path), what);
  const std::string name = path.filename().string();
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return make_error(fmt::format("{} cannot be checked: {}", label, os_error_text(errno)));
  }
  const bool folder = kind == OwnEntry::Kind::folder;
  if (S_ISLNK(st.st_mode)) return make_error(link_fault(label, path, folder));
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return make_error(kind_fault(label, path, folder));
  if (auto fault = owner_or_mode_fault(st, label, path); !fault.empty()) return make_error(fault);
  if (!folder || !with_contents) return {};

  // The folder's own entries, through a descriptor of the folder, checked again.
  Fd sub(open_at(dirfd, name.c_str(), kDirFlags));
  if (!sub) {
    if (errno == ELOOP || errno == ENOTDIR) return make_error(link_fault(label, path, true));
    return make_error(fmt::format("{} cannot be opened: {}", label, os_error_text(errno)));
  }
  if (::fstat(sub.get(), &st) != 0) return make_error(fmt::format("{} cannot be checked: {}", label, os_error_text(errno)));
  if (auto fault = owner_or_mode_fault(st, label, path); !fault.empty()) return make_error(fault);
  const int walk = ::dup(sub.get());
  if (walk < 0) return make_error(fmt::format("{} cannot be read: {}", label, os_error_text(errno)));
  DIR* d = ::fdopendir(walk);
  if (d == nullptr) {
    const int err = errno;
    ::close(walk);
    return make_error(fmt::format("{} cannot be read: {}", label, os_error_text(err)));
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  for (const std::string& n : names) {
    struct stat cs {};
    if (::fstatat(sub.get(), n.c_str(), &cs, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return make_error(fmt::format("{} in the {} cannot be checked: {}", shown(path / n), what, os_error_text(errno)));
    }
    // What is there is judged as what it is: a folder as a folder, anything
    // else (a link included) as a file.
    const auto child_kind = S_ISDIR(cs.st_mode) ? OwnEntry::Kind::folder : OwnEntry::Kind::file;
    if (auto r = check_entry(sub.get(), path / n, what, child_kind, false); !r) return r;
  }
  return {};
}

}  // namespace

Result<void> make_private_dir(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0) return {};
  if (errno != ENOENT) return os_error(errno);
  fs::path walked = dir.root_path();
  const fs::path parent = dir.parent_path();
  for (const auto& part : parent.relative_path()) {
    walked /= part;
    if (::mkdir(walked.c_str(), 0755) != 0 && errno != EEXIST) return os_error(errno);
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return os_error(errno);
  return {};
}

Result<void> check_own_folder(const fs::path& given, std::string_view what, std::span<const OwnEntry> entries) {
  std::error_code ec;
  const fs::path dir = given.is_absolute() ? given : fs::absolute(given, ec);
  if (ec) return make_error(fmt::format("{} {} cannot be checked: {}", what, shown(given), ec.message()));
  const std::string label = fmt::format("{} {}", what, shown(dir));

  Fd fd(open_at(AT_FDCWD, dir.c_str(), kDirFlags));
  if (!fd) {
    const int err = errno;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return make_error(fmt::format("{} is a symbolic link, which the agent does not follow; name the folder it "
                                    "points to instead, or make it a folder of its own",
                                    label));
    }
    if (err == ENOTDIR) return make_error(fmt::format("{} is not a folder", label));
    return make_error(fmt::format("{} cannot be opened: {}", label, os_error_text(err)));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return make_error(fmt::format("{} cannot be checked: {}", label, os_error_text(errno)));
  if (auto fault = owner_or_mode_fault(st, label, dir); !fault.empty()) return make_error(fault);
  if (auto r = check_folders_above(dir, what); !r) return r;

  for (const OwnEntry& entry : entries) {
    if (auto r = check_entry(fd.get(), dir / entry.name, what, entry.kind, true); !r) return r;
  }
  return {};
}

}  // namespace qn::platform
