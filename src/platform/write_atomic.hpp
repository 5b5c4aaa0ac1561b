#pragma once
// How every file the agent replaces is written: whole or not at all. A new
// file is made beside the target under a unique temporary name, created
// exclusively and owner-only (0600) and never through a link, written, given
// its owner and mode, flushed to disk, renamed over the target (a link or
// file in the target's place is replaced, never written through), and the
// folder is flushed after it. A reader finds the old file or the new one,
// and after a power loss so does the next start.
//
// A write that fails before the rename removes its temporary file and leaves
// the target as it was. One that fails after it (the folder could not be
// flushed) reports the error with the new file in place. A write that never
// ended (the process died) leaves its temporary file; the next write of the
// same target removes it. One writer per target at a time: a second writer
// of the same name may remove the first one's temporary file.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "core/error.hpp"

namespace qn::platform {

// Steps of a write, for tests that stop one as a crash would.
enum class WriteStep : std::uint8_t { created, written, synced, renamed };
// Called after each step with the temporary file's path; returning false
// ends the write there as a crash would: nothing more is done, nothing is
// cleaned up, and the write fails with "write interrupted".
using WriteProbe = std::function<bool(WriteStep, const std::filesystem::path& temp)>;

struct FileOwner {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};

struct WriteOptions {
  // The permission bits of the new file; it has them before it takes the
  // target's name (until then it is owner-only).
  std::uint32_t mode = 0600;
  // Given to the new file before it takes the target's name; none leaves it
  // the writer's.
  std::optional<FileOwner> owner;
  // Whether the file, and then its folder, are flushed to disk. False for
  // files that a power loss may take back at no cost (a local run's result
  // folder, which the command writes again): still whole or not at all for
  // every reader, without the two flushes a file.
  bool durable = true;
  // Whether a file already at the target's name is replaced. False for a
  // file that must be new: the name is taken only while nothing has it
  // (renameat2's RENAME_NOREPLACE, else a hard link), so a file another
  // user put there meanwhile stays as it was and the write fails with
  // "File exists".
  bool replace = true;
  WriteProbe probe;
};

// Replaces `target` with `bytes`. The folder is found by the target's path
// as given; the error names the target ("replacing {target}: writing: No
// space left on device (os error 28)").
Result<void> write_atomic(const std::filesystem::path& target, std::string_view bytes,
                          const WriteOptions& options = {});

// The same in an open folder: `name` (one path component) relative to
// `dirfd`, so that a folder checked once is the folder written. `folder` is
// the folder's path, for messages and the probe.
Result<void> write_atomic_at(int dirfd, const std::filesystem::path& folder, std::string_view name,
                             std::string_view bytes, const WriteOptions& options = {});

// True for the name of a temporary file of write_atomic: "." + the target's
// name + "." + 16 hexadecimal digits + ".tmp".
bool is_write_temp(std::string_view name);

}  // namespace qn::platform
