#pragma once
// The processes of a Linux computer as the session of one X display sees
// them: read from /proc, a process belonging to the session when it runs on
// the display; apps started as children of the worker, which end with it.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "desktop_backend/processes.hpp"
#include "platform/process.hpp"

namespace qn::desktop_backend {

// The fields of /proc/<pid>/stat the worker reads.
struct ProcStat {
  char state = 0;            // 'R', 'S', 'Z' (ended, not yet collected) ...
  std::uint32_t parent = 0;
  std::uint32_t group = 0;   // the process group
};
std::optional<ProcStat> parse_proc_stat(std::string_view stat);

// The worker becomes the subreaper of what it starts: orphans of its apps
// are handed to it, and it collects them when they end.
class LinuxProcesses : public Processes {
 public:
  // `session`: the session's id; `display`: the number of its display.
  LinuxProcesses(std::uint32_t session, std::uint32_t display);
  // Apps the worker started and did not close end with it.
  ~LinuxProcesses() override;
  LinuxProcesses(const LinuxProcesses&) = delete;
  LinuxProcesses& operator=(const LinuxProcesses&) = delete;

  std::vector<ProcessFacts> processes() override;
  std::uint32_t own_pid() override;
  std::uint32_t process_session(std::uint32_t pid) override;
  std::optional<std::string> process_path(std::uint32_t pid) override;
  void terminate(std::uint32_t pid) override;
  Result<std::uint32_t, Fault> launch(const Launch& l) override;
  Result<std::uint32_t, Fault> activate_packaged(std::string_view app_id) override;

 private:
  void reap_children(const std::set<std::uint32_t>& running_groups);

  std::uint32_t session_;
  std::uint32_t display_;
  std::uint32_t self_;
  std::map<std::uint32_t, qn::platform::Process> children_;
};

}  // namespace qn::desktop_backend
