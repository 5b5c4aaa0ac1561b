#include "platform/own_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <optional>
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

// How many links a path may pass through, as the kernel allows (MAXSYMLINKS).
constexpr int kMaxLinks = 40;

// The account name of a user id, for messages: " (name)", or nothing.
std::string account_of(uid_t uid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return {};
  return fmt::format(" ({})", utf8::lossy(found->pw_name));
}

// The text a link leads to; none when it cannot be read.
std::optional<std::string> link_target(const fs::path& link) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    if (target.size() >= (1u << 16)) return std::nullopt;
    target.resize(target.size() * 2);
  }
}

// Resolves `dir` one component at a time as the kernel does, following each
// symbolic link into what it points to (recursively, at most kMaxLinks).
// Every link on the way must be owned by root or this user: whoever owns a
// link decides where it leads, at any time (a link of another user in a
// sticky folder such as /tmp is still that user's to replace). This is the
// rule of the kernel's protected_symlinks, made stricter: a link is followed
// only when root or this user could have made it, wherever it lies and
// whatever the folder's owner. With `folders`, every folder the walk passes
// through (those above `dir` as written, those a link leads through, and
// those above its resolved place) must pass check_above. What is missing
// or cannot be looked at ends the walk quietly: opening `dir` says why.
// `label` names `dir` in messages ("state folder /x").
Result<void> check_path(const fs::path& dir, std::string_view what, const std::string& label, bool folders) {
  const uid_t me = ::geteuid();
  std::vector<std::string> pending;  // components still to take, the next one last
  auto push = [&pending](const fs::path& p) {
    std::vector<std::string> parts;
    for (const auto& part : p.relative_path()) parts.push_back(part.string());
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
  };
  push(dir);
  fs::path at = "/";
  struct stat at_st {};
  if (::lstat("/", &at_st) != 0) return {};
  int links = 0;
  while (!pending.empty()) {
    const std::string part = std::move(pending.back());
    pending.pop_back();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      at = at.parent_path();
      if (::lstat(at.c_str(), &at_st) != 0) return {};
      continue;
    }
    if (folders && S_ISDIR(at_st.st_mode)) {
      if (auto r = check_above(at, at_st, dir, what); !r) return r;
    }
    const fs::path next = at / part;
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) return {};
    if (!S_ISLNK(st.st_mode)) {
      at = next;
      at_st = st;
      continue;
    }
    if (st.st_uid != 0 && st.st_uid != me) {
      return make_error(fmt::format("{} is reached through the symbolic link {}, which is owned by uid {}{}, neither "
                                    "root nor this user ({}), so its owner decides where it leads; name the folder "
                                    "itself, on a path without links of other users",
                                    label, shown(next), st.st_uid, account_of(st.st_uid), me));
    }
    if (++links > kMaxLinks) {
      return make_error(fmt::format("{} cannot be checked: {}", label, os_error_text(ELOOP)));
    }
    const auto target = link_target(next);
    if (!target) return {};
    const fs::path to(*target);
    if (to.is_absolute()) {
      at = "/";
      if (::lstat("/", &at_st) != 0) return {};
    }
    push(to);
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
  // Nothing is made through a link another user could point elsewhere.
  std::error_code ec;
  const fs::path whole = dir.is_absolute() ? dir : fs::absolute(dir, ec);
  if (ec) return make_error(fmt::format("{} cannot be checked: {}", shown(dir), ec.message()));
  if (auto r = check_path(whole, "folder", shown(whole), false); !r) return r;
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

  // The way to the folder first: the links it is reached through and the
  // folders it passes, before anything is opened through them.
  if (auto r = check_path(dir, what, label, true); !r) return r;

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

  for (const OwnEntry& entry : entries) {
    if (auto r = check_entry(fd.get(), dir / entry.name, what, entry.kind, true); !r) return r;
  }
  return {};
}

}  // namespace qn::platform
