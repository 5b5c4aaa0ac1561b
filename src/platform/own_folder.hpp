#pragma once
// A folder of the agent's own (its state folder) and the files it reads from
// it. Whoever can write such a folder or a file in it decides what the agent
// does: an identity, a configuration, reports to upload. So before the agent
// uses one, the folder, the folders above it and the entries it reads must be
// such that only the agent's own user (the effective uid) can have written
// them; a link where one of them belongs is refused, never followed. The
// checks work on opened descriptors (open, then fstat; entries through
// fstatat on the folder's descriptor), so what is checked is what is there.
//
// Once the folder itself is owned by this user and writable by no one else,
// and no folder above it lets anyone else replace it, nobody but this user
// (and root) can add, swap or rename an entry in it afterwards: later reads
// by name find what was checked.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "core/error.hpp"

namespace qn::platform {

struct OwnEntry {
  enum class Kind : std::uint8_t {
    file,    // a regular file
    folder,  // a folder; every entry in it is checked too (one level)
  };
  std::string_view name;
  Kind kind = Kind::file;
};

// Makes `dir` when nothing is there: the missing folders above it with mode
// 0755, the folder itself with 0700 (both less the umask). Anything already
// in its place, a link included, is left as it is for the check to judge.
// Nothing is made when the way to `dir` passes through a symbolic link owned
// by another user than root or this one (the error names the link and its
// owner).
Result<void> make_private_dir(const std::filesystem::path& dir);

// Checks `dir` (named `what` in messages, for example "state folder"), the
// folders above it and the listed entries of it that exist. The error says
// which path is wrong and how to mend it, for example
//   "state folder /var/lib/x is writable by others (mode 0777); make it
//    owner-only: chmod 700 /var/lib/x".
// The rules:
// - `dir` and each entry: not a link, of the right kind, owned by this user,
//   not writable by group or others;
// - each symbolic link on the way to `dir` (the path is resolved one
//   component at a time, into what each link points to, recursively):
//   owned by root or this user, since a link's owner decides where it leads
//   (a stricter form of the kernel's protected_symlinks, which would follow
//   another user's link in a sticky folder that user owns);
// - each folder the way passes through (above `dir` as given, through a
//   link's target, above its resolved place): owned by root or this user,
//   and not writable by group or others unless its sticky bit is set (as
//   /tmp), since whoever may write a folder may rename or replace what is
//   in it.
Result<void> check_own_folder(const std::filesystem::path& dir, std::string_view what,
                              std::span<const OwnEntry> entries);

}  // namespace qn::platform
