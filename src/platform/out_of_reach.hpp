#pragma once
// Programs that root starts as another account, out of that account's reach.
// The account may run anything besides, and each of its processes may trace
// a process of the same account, read its memory and take its descriptors
// (ptrace, /proc/<pid>/mem, pidfd_getfd) unless the kernel keeps that
// process "not dumpable". A process whose user changed is not dumpable (with
// fs.suid_dumpable 0 or 2); its exec of a program its user may read makes it
// dumpable again, its exec of one its user may not read keeps it so, from
// the exec on. So a program started as another account runs from a file
// that account may execute but not read, and the started process is looked
// at from outside before it is trusted:
//
//   auto program = program_out_of_reach(current_program(), default_private_copies(), beside);
//   ... start *program as the account ...
//   if (auto checked = check_out_of_reach(pid, uid); !checked) ... end it, refuse it
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "core/error.hpp"

namespace qn::platform {

// Where the private copies of programs are kept: /var/cache/quarnel-agent/programs.
std::filesystem::path default_private_copies();

// The program to start as another account so that the process is out of that
// account's reach from its exec on. Root only.
//
// `program` itself serves when nobody but root may have written it or may
// read it: a regular file owned by root with no bits for its group and
// others but execute (an installed program is 0711), in a folder that passes
// check_own_folder. Otherwise a private copy does: in `copies` (made when
// missing, root's, 0711), one folder for each program path (by a digest of
// it), and in it one folder for each state of the program: the program as
// 0711 and each file named in `beside` that lies beside the program (a
// module it loads from its own folder) as 0644, all root's. A copy is made
// once (in a folder of its own, renamed into place whole) and used while the
// program and those files are unchanged (the same files, sizes and change
// times); the copies of earlier states of the same program are removed.
Result<std::filesystem::path> program_out_of_reach(const std::filesystem::path& program,
                                                   const std::filesystem::path& copies,
                                                   std::span<const std::string> beside);

// Refuses a system whose kernel leaves every process that changed its user
// dumpable (fs.suid_dumpable 1, read from `setting`): its account could
// trace it from its start, whatever the program. An unreadable setting
// passes.
Result<void> check_trace_setting(const std::filesystem::path& setting = "/proc/sys/fs/suid_dumpable");

// Whether process `pid`, started as account `uid`, is out of the reach of
// that account's other processes now: not dumpable (the kernel then gives
// its /proc files to root) and traced by no one. An exec still under way is
// waited for first. A process of root (`uid` 0) is out of any other
// account's reach. Errors: "it is open to its user's other programs (the
// kernel lets them trace it)", "it is traced by process N", "cannot look at
// it: {}".
Result<void> check_out_of_reach(std::int64_t pid, std::uint32_t uid);

}  // namespace qn::platform
