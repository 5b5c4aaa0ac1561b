#include "platform/own_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/utf8.hpp"
#include "platform/os_error.hpp"

namespace qn::platform {

std::string account_of(std::uint32_t uid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return {};
  return fmt::format(" ({})", utf8::lossy(found->pw_name));
}

namespace fs = std::filesystem;

namespace {

std::string shown(const fs::path& p) { return utf8::lossy(p.string()); }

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

// A judge of one folder the walk passes through, or of one symbolic link
// on the way: its path and what lstat says of it.
using WayJudge = std::function<Result<void>(const fs::path&, const struct stat&)>;

// Resolves `path` one component at a time as the kernel does, following each
// symbolic link into what it points to (recursively, at most kMaxLinks):
// `link` judges each link on the way before it is followed, `folder` (when
// given) each folder the walk passes through (those above `path` as
// written, those a link leads through, and those above its resolved place).
// The place `path` resolves to, with what lstat says of it; none where the
// walk ends early because something is missing or cannot be looked at (the
// caller's open says why). `label` names `path` in messages.
Result<std::optional<std::pair<fs::path, struct stat>>> walk_way(const fs::path& path, const std::string& label,
                                                                 const WayJudge& folder, const WayJudge& link) {
  using Reached = std::optional<std::pair<fs::path, struct stat>>;
  std::vector<std::string> pending;  // components still to take, the next one last
  auto push = [&pending](const fs::path& p) {
    std::vector<std::string> parts;
    for (const auto& part : p.relative_path()) parts.push_back(part.string());
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
  };
  push(path);
  fs::path at = "/";
  struct stat at_st {};
  if (::lstat("/", &at_st) != 0) return Reached{};
  int links = 0;
  while (!pending.empty()) {
    const std::string part = std::move(pending.back());
    pending.pop_back();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      at = at.parent_path();
      if (::lstat(at.c_str(), &at_st) != 0) return Reached{};
      continue;
    }
    if (folder && S_ISDIR(at_st.st_mode)) {
      if (auto r = folder(at, at_st); !r) return r.error();
    }
    const fs::path next = at / part;
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) return Reached{};
    if (!S_ISLNK(st.st_mode)) {
      at = next;
      at_st = st;
      continue;
    }
    if (auto r = link(next, st); !r) return r.error();
    if (++links > kMaxLinks) {
      return make_error(fmt::format("{} cannot be checked: {}", label, os_error_text(ELOOP)));
    }
    const auto target = link_target(next);
    if (!target) return Reached{};
    const fs::path to(*target);
    if (to.is_absolute()) {
      at = "/";
      if (::lstat("/", &at_st) != 0) return Reached{};
    }
    push(to);
  }
  return Reached{std::pair<fs::path, struct stat>(at, at_st)};
}

// The way to `dir`: every link on it must be owned by root or this user:
// whoever owns a link decides where it leads, at any time (a link of another
// user in a sticky folder such as /tmp is still that user's to replace).
// This is the rule of the kernel's protected_symlinks, made stricter: a link
// is followed only when root or this user could have made it, wherever it
// lies and whatever the folder's owner. With `folders`, every folder the
// walk passes through must pass check_above. What is missing or cannot be
// looked at ends the walk quietly: opening `dir` says why. `label` names
// `dir` in messages ("state folder /x").
Result<void> check_path(const fs::path& dir, std::string_view what, const std::string& label, bool folders) {
  const uid_t me = ::geteuid();
  WayJudge folder;
  if (folders) {
    folder = [&](const fs::path& at, const struct stat& st) { return check_above(at, st, dir, what); };
  }
  const WayJudge link = [&](const fs::path& next, const struct stat& st) -> Result<void> {
    if (st.st_uid == 0 || st.st_uid == me) return {};
    return make_error(fmt::format("{} is reached through the symbolic link {}, which is owned by uid {}{}, neither "
                                  "root nor this user ({}), so its owner decides where it leads; name the folder "
                                  "itself, on a path without links of other users",
                                  label, shown(next), st.st_uid, account_of(st.st_uid), me));
  };
  auto walked = walk_way(dir, label, folder, link);
  if (!walked) return walked.error();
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
  UniqueFd sub = open_fd(dirfd, name.c_str(), kDirFlags);
  if (!sub) {
    if (errno == ELOOP || errno == ENOTDIR) return make_error(link_fault(label, path, true));
    return make_error(fmt::format("{} cannot be opened: {}", label, os_error_text(errno)));
  }
  if (::fstat(sub.get(), &st) != 0) return make_error(fmt::format("{} cannot be checked: {}", label, os_error_text(errno)));
  if (auto fault = owner_or_mode_fault(st, label, path); !fault.empty()) return make_error(fault);
  auto names = entry_names(sub.get());
  if (!names) return make_error(fmt::format("{} cannot be read: {}", label, names.error().message));
  for (const std::string& n : *names) {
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

namespace {

// Makes the folder `path` with exactly `mode` (whatever the umask); one that
// is there already is left as it is.
Result<void> make_folder(const fs::path& path, std::uint32_t mode) {
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    if (errno == EEXIST) return {};
    return last_os_error();
  }
  UniqueFd made = open_fd(AT_FDCWD, path.c_str(), kDirFlags);
  if (!made || ::fchmod(made.get(), static_cast<mode_t>(mode)) != 0) return last_os_error();
  return {};
}

}  // namespace

Result<void> make_private_dir(const fs::path& dir, std::uint32_t parents_mode) {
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
    if (auto made = make_folder(walked, parents_mode); !made) return made;
  }
  return make_folder(dir, 0700);
}

namespace {

// The folder a caller names, as an absolute path by its own last name:
// "out/", "out/." or "link/.." would have a link in the folder's place
// followed before that name is looked at.
Result<fs::path> folder_path(const fs::path& given, std::string_view what) {
  std::error_code ec;
  fs::path dir = given.is_absolute() ? given : fs::absolute(given, ec);
  if (ec) return make_error(fmt::format("{} {} cannot be checked: {}", what, shown(given), ec.message()));
  dir = dir.lexically_normal();
  if (!dir.has_filename() && dir.has_relative_path()) dir = dir.parent_path();
  return Result<fs::path>(boost::system::in_place_value, std::move(dir));
}

// The folder `dir` (absolute, its way checked), opened without following a
// link in its place and judged by its descriptor: this user's, writable by
// no one else. `label` names it in messages ("state folder /x").
Result<UniqueFd> open_judged(const fs::path& dir, const std::string& label) {
  UniqueFd fd = open_fd(AT_FDCWD, dir.c_str(), kDirFlags);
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
  return fd;
}

}  // namespace

Result<void> check_own_folder(const fs::path& given, std::string_view what, std::span<const OwnEntry> entries) {
  auto named = folder_path(given, what);
  if (!named) return named.error();
  const fs::path& dir = *named;
  const std::string label = fmt::format("{} {}", what, shown(dir));

  // The way to the folder first: the links it is reached through and the
  // folders it passes, before anything is opened through them.
  if (auto r = check_path(dir, what, label, true); !r) return r;

  auto fd = open_judged(dir, label);
  if (!fd) return fd.error();
  for (const OwnEntry& entry : entries) {
    if (auto r = check_entry(fd->get(), dir / entry.name, what, entry.kind, true); !r) return r;
  }
  return {};
}

Result<void> check_way_to_file(const fs::path& path, std::string_view what) {
  std::error_code ec;
  const fs::path whole = path.is_absolute() ? path : fs::absolute(path, ec);
  if (ec) return make_error(fmt::format("{} {} cannot be checked: {}", what, shown(path), ec.message()));
  return check_path(whole, what, fmt::format("{} {}", what, shown(whole)), true);
}

namespace {

// "writable by others (mode 1777)" or "writable by its group (mode 0775)";
// empty when neither may write.
std::string writable_by(const struct stat& st) {
  if ((st.st_mode & 022) == 0) return {};
  return fmt::format("writable by {} (mode {:04o})", (st.st_mode & 002) != 0 ? "others" : "its group",
                     st.st_mode & 07777);
}

}  // namespace

Result<void> check_folder_way(const fs::path& given, std::string_view what) {
  auto named = folder_path(given, what);
  if (!named) return named.error();
  const fs::path& dir = *named;
  const std::string label = fmt::format("{} {}", what, shown(dir));
  if (auto r = check_path(dir, what, label, true); !r) return r;
  // The folder itself, where the way led (a link in its place was judged
  // and followed).
  std::error_code ec;
  const fs::path resolved = fs::canonical(dir, ec);
  if (ec) return make_error(fmt::format("{} cannot be checked: {}", label, os_error_text(ec.value())));
  struct stat st {};
  if (::stat(resolved.c_str(), &st) != 0) {
    return make_error(fmt::format("{} cannot be checked: {}", label, os_error_text(errno)));
  }
  if (!S_ISDIR(st.st_mode)) return make_error(fmt::format("{} is not a folder", label));
  const std::string where = resolved == dir ? label : fmt::format("{} (the folder {} it leads to)", label, shown(resolved));
  const uid_t me = ::geteuid();
  if (st.st_uid != 0 && st.st_uid != me) {
    return make_error(fmt::format("{} is owned by uid {}{}, neither root nor this user ({}), so its owner could "
                                  "replace what is made in it; choose a {} elsewhere",
                                  where, st.st_uid, account_of(st.st_uid), me, what));
  }
  if ((st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return make_error(fmt::format("{} is {} and not sticky, so others could replace what is made in it; choose a {} "
                                  "elsewhere",
                                  where, writable_by(st), what));
  }
  return {};
}

namespace {

// check_root_program's rule for `path`, which must lead to a folder
// (`folder_wanted`) or a regular file; `why` ends each refusal, `decides`
// says what the owner of a link on the way decides ("what runs").
Result<void> check_roots_alone(const fs::path& path, std::string_view what, bool folder_wanted, std::string_view why,
                               std::string_view decides) {
  std::error_code ec;
  const fs::path whole = path.is_absolute() ? path : fs::absolute(path, ec);
  if (ec) return make_error(fmt::format("{} {} cannot be checked: {}", what, shown(path), ec.message()));
  const std::string label = fmt::format("{} {}", what, shown(whole));
  const WayJudge folder = [&](const fs::path& at, const struct stat& st) -> Result<void> {
    if (st.st_uid != 0) {
      return make_error(fmt::format("{} is refused: the folder {} on its way is owned by uid {}{}, not by root, so "
                                    "its owner could replace it; {}",
                                    label, shown(at), st.st_uid, account_of(st.st_uid), why));
    }
    // A sticky folder counts as any other: whoever may add to it may put a
    // file of their own under a name root looks for.
    if (auto writable = writable_by(st); !writable.empty()) {
      return make_error(fmt::format("{} is refused: the folder {} on its way is {}, so others could replace it; {}",
                                    label, shown(at), writable, why));
    }
    return {};
  };
  const WayJudge link = [&](const fs::path& at, const struct stat& st) -> Result<void> {
    if (st.st_uid == 0) return {};
    return make_error(fmt::format("{} is refused: it is reached through the symbolic link {}, which is owned by uid "
                                  "{}{}, not by root, so its owner decides {}; {}",
                                  label, shown(at), st.st_uid, account_of(st.st_uid), decides, why));
  };
  auto walked = walk_way(whole, label, folder, link);
  if (!walked) return walked.error();
  if (!*walked) {
    struct stat st {};
    const int err = ::stat(whole.c_str(), &st) != 0 ? errno : ENOENT;
    return make_error(fmt::format("{} cannot be checked: {}", label, os_error_text(err)));
  }
  const auto& [place, st] = **walked;
  if (folder_wanted ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
    return make_error(fmt::format("{} is refused: {} is not a {}", label, shown(place),
                                  folder_wanted ? "folder" : "regular file"));
  }
  const std::string self = place == whole ? std::string("it")
                                          : fmt::format("the {} {} it leads to", folder_wanted ? "folder" : "file",
                                                        shown(place));
  if (st.st_uid != 0) {
    return make_error(fmt::format("{} is refused: {} is owned by uid {}{}, not by root; {}", label, self, st.st_uid,
                                  account_of(st.st_uid), why));
  }
  if (auto writable = writable_by(st); !writable.empty()) {
    return make_error(fmt::format("{} is refused: {} is {}; {}", label, self, writable, why));
  }
  return {};
}

}  // namespace

Result<void> check_root_program(const fs::path& program, std::string_view what) {
  return check_roots_alone(program, what, false, "root runs only a program that nobody else may change", "what runs");
}

Result<void> check_root_folder(const fs::path& dir, std::string_view what, std::string_view why) {
  return check_roots_alone(dir, what, true, why, "what is in it");
}

Result<void> check_root_file(const fs::path& file, std::string_view what, std::string_view why) {
  return check_roots_alone(file, what, false, why, "what it holds");
}

Result<UniqueFd> open_checked_folder(const fs::path& given, std::string_view what, std::uint32_t parents_mode) {
  auto named = folder_path(given, what);
  if (!named) return named.error();
  const fs::path& dir = *named;
  const std::string label = fmt::format("{} {}", what, shown(dir));

  // A link in the folder's place is refused whoever made it (and before
  // the way is judged, so that the message says what is there).
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return make_error(fmt::format("{} is a symbolic link, which the agent does not follow; name a folder of this "
                                  "user's own instead",
                                  label));
  }
  // The way as far as it goes: nothing is made where the folder would be
  // refused.
  if (auto r = check_path(dir, what, label, true); !r) return r.error();

  // The names on the way, and how many of them are there already.
  std::vector<std::string> parts;
  for (const auto& part : dir.relative_path()) {
    if (!part.empty()) parts.push_back(part.string());
  }
  std::size_t present = parts.size();
  for (; present > 0; --present) {
    fs::path prefix = dir.root_path();
    for (std::size_t i = 0; i < present; ++i) prefix /= parts[i];
    if (::lstat(prefix.c_str(), &st) == 0) break;
  }
  if (present == parts.size()) return open_judged(dir, label);

  // The missing folders, each made in its parent's descriptor and opened
  // from it without following a link, so that one put in place meanwhile
  // (another user's folder or link in a sticky folder such as /tmp) is
  // refused rather than used.
  fs::path at = dir.root_path();
  for (std::size_t i = 0; i < present; ++i) at /= parts[i];
  UniqueFd parent = open_fd(AT_FDCWD, at.c_str(), O_RDONLY | O_DIRECTORY);
  if (!parent) return make_error(fmt::format("{} cannot be made: {}: {}", label, shown(at), os_error_text(errno)));
  for (std::size_t i = present; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    const auto mode = static_cast<mode_t>(last ? 0700 : parents_mode);
    at /= parts[i];
    const bool made = ::mkdirat(parent.get(), parts[i].c_str(), mode) == 0;
    if (!made && errno != EEXIST) {
      return make_error(fmt::format("{} cannot be made: {}: {}", label, shown(at), os_error_text(errno)));
    }
    UniqueFd next = open_fd(parent.get(), parts[i].c_str(), kDirFlags);
    if (!next) {
      const int err = errno;
      if (err == ELOOP) return make_error(link_fault(last ? label : shown(at), at, true));
      if (err == ENOTDIR) return make_error(fmt::format("{} is not a folder", last ? label : shown(at)));
      return make_error(fmt::format("{} cannot be made: {}: {}", label, shown(at), os_error_text(err)));
    }
    if (::fstat(next.get(), &st) != 0) {
      return make_error(fmt::format("{} cannot be checked: {}: {}", label, shown(at), os_error_text(errno)));
    }
    // What was made here gets its mode whatever the umask; what another
    // made meanwhile is judged as what is there.
    if (made && st.st_uid == ::geteuid() && (st.st_mode & 07777) != mode) {
      if (::fchmod(next.get(), mode) != 0) {
        return make_error(fmt::format("{} cannot be made: {}: {}", label, shown(at), os_error_text(errno)));
      }
      st.st_mode = (st.st_mode & ~07777) | mode;
    }
    if (last) {
      if (auto fault = owner_or_mode_fault(st, label, dir); !fault.empty()) return make_error(fault);
    } else if (auto r = check_above(at, st, dir, what); !r) {
      return r.error();
    }
    parent = std::move(next);
  }
  return parent;
}

Result<void> write_checked_file(const fs::path& given, std::string_view what, std::string_view bytes, bool durable) {
  std::error_code ec;
  fs::path path = given.is_absolute() ? given : fs::absolute(given, ec);
  if (ec) return make_error(fmt::format("{} {} cannot be checked: {}", what, shown(given), ec.message()));
  path = path.lexically_normal();
  const std::string label = fmt::format("{} {}", what, shown(path));
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return make_error(fmt::format("{} is not a file name", label));
  const fs::path folder = path.parent_path();

  // A link in the file's place is refused whoever made it (and before the
  // way is judged, so that the message says what is there).
  const auto link_there = [&] {
    return make_error(fmt::format("{} is a symbolic link, which the agent does not follow; remove it (rm {}) or name "
                                  "another file",
                                  label, shown(path)));
  };
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return link_there();
  // The way to the file, its own folder included.
  if (auto r = check_path(path, what, label, true); !r) return r.error();

  // The folder, judged by what was opened; links on the way to it passed
  // the check above.
  UniqueFd dir = open_fd(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (!dir) {
    return make_error(fmt::format("{} cannot be written: folder {} cannot be opened: {}", label, shown(folder),
                                  os_error_text(errno)));
  }
  if (::fstat(dir.get(), &st) != 0) {
    return make_error(fmt::format("{} cannot be written: folder {} cannot be checked: {}", label, shown(folder),
                                  os_error_text(errno)));
  }
  if (auto r = check_above(folder, st, path, what); !r) return r.error();

  // What has the name now: nothing, or this user's own regular file.
  bool there = true;
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return make_error(fmt::format("{} cannot be checked: {}", label, os_error_text(errno)));
    there = false;
  } else if (S_ISLNK(st.st_mode)) {
    return link_there();
  } else if (!S_ISREG(st.st_mode)) {
    return make_error(fmt::format("{} is not a regular file; name another file", label));
  } else if (st.st_uid != ::geteuid()) {
    return make_error(fmt::format("{} is owned by uid {}{}, not by this user ({}), and is left as it is; name another "
                                  "file",
                                  label, st.st_uid, account_of(st.st_uid), ::geteuid()));
  }
  // Once the folder passed, only this user (and root) can replace a file of
  // this user's in it: the one replaced is the one judged.
  WriteOptions options;
  options.mode = 0600;
  options.durable = durable;
  options.replace = there;
  return write_atomic_at(dir.get(), folder, name, bytes, options);
}

namespace {

std::string not_this_user(uid_t owner) {
  return fmt::format("owned by uid {}, not by this user ({})", owner, ::geteuid());
}

// What is wrong with a file opened as one of this user's own; empty when
// nothing is.
std::string own_file_fault(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (st.st_uid != ::geteuid()) return not_this_user(st.st_uid);
  return {};
}

constexpr int kOwnFileFlags = O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;

}  // namespace

Result<UniqueFd> open_own_folder(const fs::path& dir, std::uint32_t mode) {
  const auto failed = [&dir](int err) { return make_error(fmt::format("{}: {}", shown(dir), os_error_text(err))); };
  if (auto made = make_private_dir(dir); !made) return make_error(fmt::format("{}: {}", shown(dir), made.error().message));
  UniqueFd fd = open_fd(AT_FDCWD, dir.c_str(), kDirFlags);
  if (!fd) {
    const int err = errno;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return make_error(fmt::format("{} is a symbolic link, which is not followed", shown(dir)));
    }
    if (err == ENOTDIR) return make_error(fmt::format("{} is not a folder", shown(dir)));
    return failed(err);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failed(errno);
  if (st.st_uid != ::geteuid()) return make_error(fmt::format("{} is {}", shown(dir), not_this_user(st.st_uid)));
  if ((st.st_mode & 07777) != mode && ::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return failed(errno);
  return fd;
}

Result<void> make_own_folder_at(int dirfd, std::string_view name, const std::optional<FileOwner>& owner) {
  const std::string entry(name);
  if (::mkdirat(dirfd, entry.c_str(), 0700) != 0) return last_os_error();
  // Opened, never followed: what is given its owner and mode is the folder made.
  UniqueFd fd = open_fd(dirfd, entry.c_str(), kDirFlags);
  if (!fd) return last_os_error();
  if (owner && ::fchown(fd.get(), owner->uid, owner->gid) != 0) return last_os_error();
  if (::fchmod(fd.get(), 0700) != 0) return last_os_error();
  return {};
}

Result<std::optional<UniqueFd>> open_own_file(int dirfd, const fs::path& path) {
  UniqueFd fd = open_fd(dirfd, path.c_str(), O_RDONLY | kOwnFileFlags);
  if (!fd) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return std::optional<UniqueFd>();
    if (err == ELOOP) return make_error("a symbolic link, which is not followed");
    return os_error(err);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return last_os_error();
  if (auto fault = own_file_fault(st); !fault.empty()) return make_error(fault);
  return std::optional<UniqueFd>(std::move(fd));
}

Result<std::optional<std::string>> read_own_file(int dirfd, const fs::path& path) {
  auto opened = open_own_file(dirfd, path);
  if (!opened) return opened.error();
  if (!*opened) return std::optional<std::string>();
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read((*opened)->get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(out));
}

Result<UniqueFd> append_own_file(int dirfd, const fs::path& path) {
  UniqueFd fd = open_fd(dirfd, path.c_str(), O_WRONLY | O_APPEND | O_CREAT | kOwnFileFlags, 0600);
  if (!fd) {
    if (errno == ELOOP) return make_error("a symbolic link, which is not followed");
    return last_os_error();
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return last_os_error();
  if (auto fault = own_file_fault(st); !fault.empty()) return make_error(fault);
  // One that others may write, someone else may hold open to write or read
  // what is appended; a mode changed now would not take that back.
  if (auto writable = writable_by(st); !writable.empty()) return make_error(writable);
  if ((st.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0) return last_os_error();
  // Writes wait for room as usual.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return last_os_error();
  return fd;
}

Result<UniqueFd> create_own_file(int dirfd, const fs::path& path) {
  UniqueFd fd = open_fd(dirfd, path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY, 0600);
  if (!fd) return last_os_error();
  if (::fchmod(fd.get(), 0600) != 0) return last_os_error();
  return fd;
}

namespace {

// remove_tree_at's walk: 0 or the first error.
int remove_entry_at(int parent, const char* name, int depth) {
  if (::unlinkat(parent, name, 0) == 0 || errno == ENOENT) return 0;
  const int unlinked = errno;  // EISDIR for a folder (EPERM where POSIX says so)
  if (unlinked != EISDIR && unlinked != EPERM) return unlinked;
  if (depth > 256) return ELOOP;
  UniqueFd fd = open_fd(parent, name, kDirFlags);
  if (!fd) {
    if (errno == ENOENT) return 0;
    return errno == ENOTDIR || errno == ELOOP ? unlinked : errno;  // not a folder: the unlink's own error
  }
  auto names = entry_names(fd.get());
  if (!names) return EIO;
  int first = 0;
  for (const auto& entry : *names) {
    const int e = remove_entry_at(fd.get(), entry.c_str(), depth + 1);
    if (first == 0) first = e;
  }
  if (::unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT && first == 0) first = errno;
  return first;
}

}  // namespace

Result<void> remove_tree_at(int dirfd, std::string_view name) {
  const std::string entry(name);
  if (const int e = remove_entry_at(dirfd, entry.c_str(), 0); e != 0) return os_error(e);
  return {};
}

Result<void> remove_tree(const fs::path& path) {
  const fs::path parent = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  UniqueFd dir = open_fd(AT_FDCWD, parent.c_str(), O_RDONLY | O_DIRECTORY);
  if (!dir) {
    if (errno == ENOENT) return {};
    return last_os_error();
  }
  return remove_tree_at(dir.get(), path.filename().string());
}

}  // namespace qn::platform
