#pragma once
// What is the agent's own: its state folder, its result queue, its logs,
// Chromium's profile folders, the result folder of a local run. The rule,
// written here once: folders 0700 and this user's (the effective uid), files
// 0600 and this user's, and a symbolic link in place of either is never
// followed. How a file is replaced is write_atomic's.
//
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
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "platform/unique_fd.hpp"
#include "platform/write_atomic.hpp"

namespace qn::platform {

// The account name of a user id, for messages: " (name)", or nothing.
std::string account_of(std::uint32_t uid);

struct OwnEntry {
  enum class Kind : std::uint8_t {
    file,    // a regular file
    folder,  // a folder; every entry in it is checked too (one level)
  };
  std::string_view name;
  Kind kind = Kind::file;
};

// Makes `dir` when nothing is there: the missing folders above it with mode
// `parents_mode` (0755 by default: 0700 where the folders above are the
// agent's own too), the folder itself with 0700, whatever the umask.
// Anything already in its place, a link included, is left as it is for the
// check to judge. Nothing is made when the way to `dir` passes through a
// symbolic link owned by another user than root or this one (the error
// names the link and its owner).
Result<void> make_private_dir(const std::filesystem::path& dir, std::uint32_t parents_mode = 0755);

// Checks `dir` (named `what` in messages, for example "state folder"), the
// folders above it and the listed entries of it that exist. The path is
// taken by its own last name, made absolute ("dir/" and "dir/." are "dir",
// so a link in its place is refused however it is written). The error says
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

// Checks the way to the file `path` as check_own_folder checks the way to a
// folder: each symbolic link on it owned by root or this user, each folder
// it passes owned by root or this user and writable by no one else unless
// it is sticky. The file itself is not judged. `what` names the file in
// messages ("configuration file"). What is missing ends the check quietly:
// opening the file says why.
Result<void> check_way_to_file(const std::filesystem::path& path, std::string_view what);

// Checks the way to the folder `dir` (named `what` in messages, for example
// "temporary folder") as check_own_folder checks the way to a folder, and
// the folder it leads to by the same rule as the folders above: owned by
// root or this user, and not writable by group or others unless its sticky
// bit is set (as /tmp). Such a folder takes folders of this user's own, made
// exclusively: nobody else can rename, replace or reuse what is made there.
// check_own_folder's errors; besides "{what} {dir} is not a folder" and
// "{what} {dir} cannot be checked: {system's text}".
Result<void> check_folder_way(const std::filesystem::path& dir, std::string_view what);

// Checks that the program at `program` (named `what` in messages, for
// example "chromium") is one that only root can have changed, or made what
// its path leads to, as a program that root runs (as itself or as another
// account) must be: its path is resolved one component at a time, each
// symbolic link into what it points to, and every link on the way, every
// folder the way passes through (the folders that hold the links included)
// and the file it leads to must be owned by root and writable by neither
// group nor others; a sticky folder (as /tmp) is refused too, since whoever
// may add to it may put a program there. The file must be a regular one.
// Blocking. The error names the file, link or folder at fault and its
// owner, for example
//   "chromium /home/a/chromium is refused: it is owned by uid 1000 (a), not
//    by root; root runs only a program that nobody else may change".
Result<void> check_root_program(const std::filesystem::path& program, std::string_view what);

// Checks the folder `dir` (named `what` in messages, for example "desktop
// entries' folder") by check_root_program's rule: the folder it leads to,
// every folder on the way (a sticky one included) and every link on it
// owned by root and writable by neither group nor others, so that only root
// can have put what is in it. `why` ends a refusal ("root reads only ...").
// Blocking. The error names the folder or link at fault and its owner.
Result<void> check_root_folder(const std::filesystem::path& dir, std::string_view what, std::string_view why);

// The same for a regular file that root reads and trusts (a desktop entry
// whose program root starts).
Result<void> check_root_file(const std::filesystem::path& file, std::string_view what, std::string_view why);

// Opens `dir` (named `what` in messages, for example "result folder") as
// check_own_folder judges a folder, making it first when nothing is there:
// the way to it is checked as far as it goes before anything is made, so
// nothing is made where the folder would be refused; each missing folder is
// then made in its parent's descriptor (those above with `parents_mode`, the
// folder itself 0700, whatever the umask) and opened from it without
// following a link, so that a folder or link another user put in its place
// meanwhile is judged (and refused) rather than used. The path is taken as
// check_own_folder takes it. A folder that was there keeps its mode. The
// folder's descriptor, for its entries to be made through it (openat): what
// was checked is what is written. check_own_folder's errors; besides
//   "{what} {dir} is a symbolic link, which the agent does not follow; ..."
// for a link in its place, whoever owns it.
Result<UniqueFd> open_checked_folder(const std::filesystem::path& dir, std::string_view what,
                                     std::uint32_t parents_mode = 0755);

// Writes `bytes` as the file `path` that a user named (`what` in messages,
// for example "screenshot"), by the rule of the folders above: the way to
// its folder is checked as check_own_folder checks the way to a folder (no
// link of another user, each folder root's or this user's and writable by
// no one else unless sticky), and so is the folder itself, opened once; the
// file is then written through that descriptor. What is at the file's name
// must be nothing, or a regular file of this user's, which is replaced
// whole (write_atomic_at); a link there is refused whoever made it, never
// followed, and another user's file (in a sticky folder as /tmp) is left
// as it is. A new file takes its name only while nothing has it, so one
// that another user puts there meanwhile is never replaced. Either way the
// file is owner-only (0600, whatever the umask and the mode it replaces).
// `durable` as WriteOptions has it. The path is taken as written, made
// absolute. Errors name the file, for example
//   "screenshot /tmp/s.png is a symbolic link, which the agent does not
//    follow; remove it (rm /tmp/s.png) or name another file"
//   "folder /srv/x above the screenshot /srv/x/s.png is writable by others
//    (mode 0777), so anyone could replace the screenshot; ..."
Result<void> write_checked_file(const std::filesystem::path& path, std::string_view what, std::string_view bytes,
                                bool durable = false);

// Opens `dir` as a folder of this user's own, making it first when nothing
// is there (make_private_dir): never through a link in its place, a folder,
// this user's; any mode but `mode` is made `mode`. That is 0700, or 0711
// for a folder that another account must pass through to a folder of its
// own in it (no mode that lets others write or list it). The folder's
// descriptor, for the entries to be made and read through it. Errors (the
// path first):
//   "{dir} is a symbolic link, which is not followed"
//   "{dir} is not a folder"
//   "{dir} is owned by uid {n}, not by this user ({m})"
//   "{dir}: {system's text}" (it cannot be made, opened or given its mode)
Result<UniqueFd> open_own_folder(const std::filesystem::path& dir, std::uint32_t mode = 0700);

// Makes the new folder `name` in the open folder `dirfd` with mode 0700
// (whatever the umask), never one that is there already and never through
// a link; given to `owner` when one is named. The system's text on failure.
Result<void> make_own_folder_at(int dirfd, std::string_view name,
                                const std::optional<FileOwner>& owner = std::nullopt);

// Opens the file `path` (relative to the open folder `dirfd`, or AT_FDCWD)
// as a file of this user's own, to read: never through a link, a regular
// file, this user's. None when nothing is there. Errors (without the path,
// which the caller names):
//   "a symbolic link, which is not followed"
//   "not a regular file"
//   "owned by uid {n}, not by this user ({m})"
//   the system's text
Result<std::optional<UniqueFd>> open_own_file(int dirfd, const std::filesystem::path& path);

// The whole of such a file (open_own_file, then read to its end).
Result<std::optional<std::string>> read_own_file(int dirfd, const std::filesystem::path& path);

// Opens such a file to append to it, making it (0600) when nothing is
// there: an existing one must be a regular file of this user's that its
// group and others may not write (someone may hold such a file open), and
// any other mode but 0600 is made 0600. Errors as open_own_file's, and
// "writable by others (mode 0666)" (or "by its group").
Result<UniqueFd> append_own_file(int dirfd, const std::filesystem::path& path);

// Makes the new file `path` (0600, whatever the umask), exclusively: never
// one that is there already, never through a link. The system's text on
// failure.
Result<UniqueFd> create_own_file(int dirfd, const std::filesystem::path& path);

// Removes `name` in the open folder `dirfd`, and for a folder everything in
// it, through descriptors: each folder is opened from its parent's without
// following a link, so a link put in place of a folder meanwhile is removed
// as a link, never followed out of the tree. Nothing there counts as done.
// The system's text of the first failure; the rest is still removed.
Result<void> remove_tree_at(int dirfd, std::string_view name);

// The same for a path: its folder is opened, then remove_tree_at.
Result<void> remove_tree(const std::filesystem::path& path);

}  // namespace qn::platform
