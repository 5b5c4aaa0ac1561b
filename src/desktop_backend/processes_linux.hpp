#pragma once
// The processes of a Linux computer as the session of one X display sees
// them: read from /proc, a process belonging to the session when it runs on
// the display; apps started as children of the worker, which end with it.
#include <cstdint>
#include <map>

#include "desktop_backend/processes.hpp"
#include "platform/process.hpp"

namespace qn::desktop_backend {

class LinuxProcesses : public Processes {
 public:
  // `session`: the session's id; `display`: the number of its display.
  LinuxProcesses(std::uint32_t session, std::uint32_t display) : session_(session), display_(display) {}
  // Apps the worker started and did not close end with it.
  ~LinuxProcesses() override;
  LinuxProcesses(const LinuxProcesses&) = delete;
  LinuxProcesses& operator=(const LinuxProcesses&) = delete;

  std::vector<ProcessFacts> processes() override;
  std::uint32_t process_session(std::uint32_t pid) override;
  std::optional<std::string> process_path(std::uint32_t pid) override;
  void terminate(std::uint32_t pid) override;
  DResult<std::uint32_t> launch(const Launch& l) override;
  DResult<std::uint32_t> activate_packaged(std::string_view app_id) override;

 private:
  void reap_children();

  std::uint32_t session_;
  std::uint32_t display_;
  std::map<std::uint32_t, qn::platform::Process> children_;
};

}  // namespace qn::desktop_backend
