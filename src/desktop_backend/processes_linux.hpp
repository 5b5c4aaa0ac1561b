#pragma once
// The processes of a Linux computer as the session of one X display sees
// them: read from /proc, a process belonging to the session when it is the
// session user's and runs on the display; apps started as children of the
// worker, which end with it.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "desktop_backend/app_record_linux.hpp"
#include "desktop_backend/proc_linux.hpp"
#include "desktop_backend/processes.hpp"
#include "platform/process.hpp"

namespace qn::desktop_backend {

// The worker becomes the subreaper of what it starts: orphans of its apps
// are handed to it, and it collects them when they end. The apps end with
// the worker however it ends: it ends them on its orderly end; each app's
// first process gets the parent-death signal (SIGKILL) for an end without
// one; and the processes of the apps (those in their process groups, and
// the ones the worker adopted) are kept in the worker's record (see
// app_record_linux.hpp), from which the next worker ends what is left.
class LinuxProcesses : public Processes {
 public:
  // `session`: the session's id; `display`: the number of its display. The
  // record is kept in default_record_folder().
  LinuxProcesses(std::uint32_t session, std::uint32_t display);
  // The same with the record in `record_folder` (none: no record). What the
  // records there of workers that are gone name is ended first.
  LinuxProcesses(std::uint32_t session, std::uint32_t display, std::optional<std::filesystem::path> record_folder);
  // Apps the worker started and did not close end with it.
  ~LinuxProcesses() override;
  LinuxProcesses(const LinuxProcesses&) = delete;
  LinuxProcesses& operator=(const LinuxProcesses&) = delete;

  std::vector<ProcessFacts> processes() override;
  std::uint32_t own_pid() override;
  void terminate(std::uint32_t pid) override;
  Result<std::uint32_t, Fault> launch(const Launch& l) override;
  Result<std::uint32_t, Fault> activate_packaged(std::string_view app_id) override;

 private:
  void reap_children(const std::set<std::uint32_t>& running_groups);
  // This session's id for a process of the session's user on this
  // session's display (or one the worker started), another one for any
  // other process.
  std::uint32_t process_session(std::uint32_t pid);

  std::uint32_t session_;
  std::uint32_t display_;
  std::uint32_t self_;
  uid_t user_;  // the session's user, whom the worker runs as
  std::map<std::uint32_t, qn::platform::Process> children_;
  std::optional<AppRecord> record_;
};

}  // namespace qn::desktop_backend
