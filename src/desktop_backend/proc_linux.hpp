#pragma once
// What /proc says of one process: the fields of its stat the worker reads,
// and who runs it.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace qn::desktop_backend {

// The fields of /proc/<pid>/stat the worker reads.
struct ProcStat {
  char state = 0;            // 'R', 'S', 'Z' (ended, not yet collected) ...
  std::uint32_t parent = 0;
  std::uint32_t group = 0;   // the process group
  std::uint64_t start = 0;   // field 22: clock ticks after boot; 0 when the text ends before it
};
std::optional<ProcStat> parse_proc_stat(std::string_view stat);

// A running process now; nothing once it has ended (a zombie included) or
// when it cannot be read.
struct ProcessNow {
  std::uint64_t start = 0;
  std::uint32_t group = 0;
  std::uint32_t parent = 0;
  uid_t uid = 0;  // the real user
};
std::optional<ProcessNow> process_now(std::uint32_t pid);

// The real user of a process; nothing when it cannot be read.
std::optional<uid_t> process_user(std::uint32_t pid);

}  // namespace qn::desktop_backend
