/*
 * Gives the installer its file operations on Linux: checking who may have changed a place, taking
 * a folder over, and writing or copying files into place. Two recursive walks do the tree work,
 * one that only looks for a foreign owner or mode and one that sets both; they go from open folder
 * to open folder by descriptor, so a renamed parent can't lead them elsewhere. SystemFiles holds
 * only the owner's uid and gid, which the checks compare against and the writers hand on. Program
 * copies are read whole into memory and then, like private files, go through write_atomic. System
 * call failures come back as errors in Result, except in the plain yes-or-no queries and the
 * folder removal that ignores them.
 */
#include "platform/file_security.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <functional>
#include <vector>
#include <cstring>
#include <string>
#include <system_error>

#include "platform/os_error.hpp"
#include "platform/own_folder.hpp"
#include "platform/unique_fd.hpp"
#include "platform/write_atomic.hpp"

namespace qn::platform {

namespace {

// Reads from the descriptor's current position to its end, in pieces of up to 8192 bytes; the
// caller keeps ownership of `fd`. A read cut short by a signal is tried again, and a failure drops
// what was read so far.
Result<std::string> read_fd(int fd) {
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return Result<std::string>(boost::system::in_place_value, std::move(out));
}

Ownership ownership_of(const struct stat& st) {
  // The mask drops the file type and keeps the permission, set-id and sticky bits: 0100644 becomes
  // 0644.
  return Ownership{st.st_uid, st.st_gid, static_cast<std::uint32_t>(st.st_mode & 07777)};
}

// foreign_place's walk of the open folder `dirfd` (at `dir`).
Result<std::optional<ForeignPlace>> foreign_in(int dirfd, const std::filesystem::path& dir,
                                              const std::function<bool(const struct stat&)>& passes, int depth) {
  // Each level of folders keeps a descriptor and a stack frame, so the depth is bounded; ELOOP
  // reports a tree that is too deep, not a link.
  if (depth > 256) return os_error(ELOOP);
  const auto names = entry_names(dirfd);
  if (!names) return names.error();
  for (const std::string& name : *names) {
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // The entry was removed after the names were listed, so there is nothing left to judge.
      if (errno == ENOENT) continue;
      return last_os_error();
    }
    if (!passes(st)) return std::optional<ForeignPlace>(ForeignPlace{dir / name, ownership_of(st), S_ISLNK(st.st_mode)});
    if (S_ISDIR(st.st_mode)) {
      // The entry may have been swapped since fstatat: with O_NOFOLLOW a link put in its place
      // makes the open fail instead of leading the walk out of the tree.
      UniqueFd sub = open_fd(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
      if (!sub) return last_os_error();
      auto found = foreign_in(sub.get(), dir / name, passes, depth + 1);
      // Both an error and a found place end the whole walk; only an empty result goes on to the
      // next name.
      if (!found || *found) return found;
    }
  }
  return std::optional<ForeignPlace>();
}

// Gives the open folder and everything below it to uid:gid, folders 0700,
// files 0600; links are given to the owner but never followed.
Result<void> protect_fd(int dirfd, std::uint32_t uid, std::uint32_t gid) {
  // The folder is closed before its names are listed, so other ordinary users can't add entries
  // behind the walk. The owner changes before the mode, since the old owner could otherwise set
  // the mode back in between.
  if (::fchown(dirfd, uid, gid) != 0 || ::fchmod(dirfd, 0700) != 0) return last_os_error();
  const auto names = entry_names(dirfd);
  if (!names) return names.error();
  for (const std::string& name : *names) {
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return last_os_error();
    }
    if (S_ISDIR(st.st_mode)) {
      UniqueFd sub = open_fd(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
      if (!sub) return last_os_error();
      if (auto r = protect_fd(sub.get(), uid, gid); !r) return r;
    } else if (S_ISREG(st.st_mode)) {
      // O_NONBLOCK keeps the open from hanging should a pipe have taken the file's place since
      // fstatat. Owner and mode are then set through the descriptor, so both reach the same file
      // whatever happens to its name.
      UniqueFd f = open_fd(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
      if (!f) return last_os_error();
      if (::fchown(f.get(), uid, gid) != 0 || ::fchmod(f.get(), 0600) != 0) return last_os_error();
    } else {
      // Links, sockets, pipes: owned by us, nothing followed or opened.
      if (::fchownat(dirfd, name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0) return last_os_error();
    }
  }
  return {};
}

}  // namespace

Result<void> SystemFiles::create_dirs(const std::filesystem::path& dir, std::uint32_t mode) {
  // Normalizing drops "." and doubled slashes, and empty parts are skipped below, so a trailing
  // slash does not count as the last folder: "/a/b/" gives the parts a and b, and b gets `mode`.
  const std::filesystem::path whole = dir.lexically_normal();
  std::filesystem::path at = whole.root_path();
  std::vector<std::filesystem::path> parts;
  for (const auto& part : whole.relative_path()) {
    if (!part.empty()) parts.push_back(part);
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    at /= parts[i];
    // Made with 0700 so that nobody else can enter before chmod gives the final mode.
    if (::mkdir(at.c_str(), 0700) != 0) {
      // EEXIST also covers a file or a link of that name. In the middle of the path a file makes
      // the next mkdir fail; at the end the check after the loop catches it.
      if (errno == EEXIST) continue;
      return last_os_error();
    }
    // Made now: its mode is set whatever the umask, as nothing is in it yet.
    if (::chmod(at.c_str(), i + 1 == parts.size() ? mode : 0755) != 0) return last_os_error();
  }
  struct stat st {};
  // stat follows links, so a link that leads to a folder is accepted here, unlike in protect_dir.
  if (::stat(whole.c_str(), &st) != 0) return last_os_error();
  if (!S_ISDIR(st.st_mode)) return os_error(ENOTDIR);
  return {};
}

Result<void> SystemFiles::protect_dir(const std::filesystem::path& dir) {
  UniqueFd fd = open_fd(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!fd) {
    // Saved first, because the lstat below, which only serves to word the message, may overwrite
    // errno.
    const int err = errno;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return qn::make_error(fmt::format("access control of {}: a link, not a folder", dir.string()));
    }
    return qn::make_error(fmt::format("access control of {}: {}", dir.string(), os_error_text(err)));
  }
  if (auto r = protect_fd(fd.get(), uid_, gid_); !r) {
    return qn::make_error(fmt::format("access control of {}: {}", dir.string(), r.error().message));
  }
  return {};
}

Result<std::optional<Ownership>> SystemFiles::ownership(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<Ownership>();
    return last_os_error();
  }
  return std::optional<Ownership>(Ownership{st.st_uid, st.st_gid, static_cast<std::uint32_t>(st.st_mode & 07777)});
}

// 022 are the write bits of group and others: 0644 passes, 0664 leaves 020 and fails. The group
// itself is not compared.
bool SystemFiles::is_trusted(const Ownership& o) { return o.uid == uid_ && (o.mode & 022) == 0; }

Result<std::optional<ForeignPlace>> SystemFiles::foreign_place(const std::filesystem::path& path) {
  // One rule for the place itself and for everything below it; foreign_in gets it as a parameter.
  const auto passes = [this](const struct stat& st) {
    // A link's mode says nothing: its owner alone decides where it leads.
    if (S_ISLNK(st.st_mode)) return st.st_uid == uid_;
    return is_trusted(ownership_of(st));
  };
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<ForeignPlace>();
    return last_os_error();
  }
  // The place is judged before it is opened, so a foreign folder is reported itself and its
  // content is never walked.
  if (!passes(st)) return std::optional<ForeignPlace>(ForeignPlace{path, ownership_of(st), S_ISLNK(st.st_mode)});
  if (!S_ISDIR(st.st_mode)) return std::optional<ForeignPlace>();
  UniqueFd fd = open_fd(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!fd) return last_os_error();
  return foreign_in(fd.get(), path, passes, 0);
}

bool SystemFiles::exists(const std::filesystem::path& path) {
  struct stat st {};
  // Follows links, so a link that leads nowhere counts as absent, while ownership() would still
  // describe the link.
  return ::stat(path.c_str(), &st) == 0;
}

Result<std::string> SystemFiles::read(const std::filesystem::path& path) {
  UniqueFd fd = open_fd(AT_FDCWD, path.c_str(), O_RDONLY | O_NOCTTY);
  if (!fd) return last_os_error();
  return read_fd(fd.get());
}

Result<void> SystemFiles::write_private(const std::filesystem::path& path, std::string_view bytes) {
  struct stat st {};
  // The name itself is looked at, not what it leads to; a missing file is the ordinary case and
  // goes straight on to the write.
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return os_error(ELOOP);
    if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
  }
  WriteOptions options;
  options.mode = 0600;
  options.owner = FileOwner{uid_, gid_};
  return write_atomic(path, bytes, options);
}

Result<void> SystemFiles::copy_program(const std::filesystem::path& from, const std::filesystem::path& to,
                                       std::uint32_t mode) {
  // The source is read to its end before anything is written, so a failed read leaves `to` as it
  // was.
  auto bytes = read(from);
  if (!bytes) return bytes.error();
  // A new file renamed over the old one: the old program may still run.
  WriteOptions options;
  options.mode = mode;
  options.owner = FileOwner{uid_, gid_};
  return write_atomic(to, *bytes, options);
}

Result<void> SystemFiles::copy_running_program(const std::filesystem::path& to, std::uint32_t mode) {
  // The file this process runs, whatever its name leads to now.
  UniqueFd fd = open_fd(AT_FDCWD, "/proc/self/exe", O_RDONLY | O_NOCTTY);
  if (!fd) return last_os_error();
  auto bytes = read_fd(fd.get());
  if (!bytes) return bytes.error();
  WriteOptions options;
  options.mode = mode;
  options.owner = FileOwner{uid_, gid_};
  return write_atomic(to, *bytes, options);
}

Result<void> SystemFiles::check_program(const std::filesystem::path& program, std::string_view what, bool running) {
  if (auto r = check_root_program(program, what); !r) return r;
  if (!running) return {};
  struct stat runs {}, named {};
  if (::stat("/proc/self/exe", &runs) != 0) return last_os_error();
  // Device and inode together identify a file. A program replaced by a rename keeps its name but
  // has another inode, so it is refused, as is a name that can no longer be looked up.
  if (::stat(program.c_str(), &named) != 0 || runs.st_dev != named.st_dev || runs.st_ino != named.st_ino) {
    return qn::make_error(fmt::format("{} {} is refused: it is not the file this process runs, which was replaced "
                                      "since it started; run install again from the program itself",
                                      what, program.string()));
  }
  return {};
}

bool SystemFiles::same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Compares the files after following links, so two hard links to one file are the same too; if
  // either can't be looked up the answer is false.
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

Result<std::filesystem::path> SystemFiles::running_program() {
  std::error_code ec;
  // This is only the name the kernel reports, and it ends in " (deleted)" once the file is
  // unlinked; to get at the bytes, open the link itself as copy_running_program does.
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return os_error(ec.value());
  return Result<std::filesystem::path>(boost::system::in_place_value, std::move(p));
}

Result<void> SystemFiles::remove_file(const std::filesystem::path& path) {
  // Removes a link itself, not its target; a file that is already gone is an error here.
  if (::unlink(path.c_str()) != 0) return last_os_error();
  return {};
}

// rmdir refuses a folder with entries, so it is itself the test for emptiness and no separate
// check can go stale.
void SystemFiles::remove_dir_if_empty(const std::filesystem::path& dir) { (void)::rmdir(dir.c_str()); }

Result<void> SystemFiles::remove_all(const std::filesystem::path& dir) {
  std::error_code ec;
  // A folder that isn't there is no error, and links inside are removed without being followed.
  std::filesystem::remove_all(dir, ec);
  if (ec) return os_error(ec.value());
  return {};
}

}  // namespace qn::platform
