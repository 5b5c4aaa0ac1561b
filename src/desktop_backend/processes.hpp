#pragma once
// The processes of the computer: which run, in which session, from which
// image; starting an app and ending a process.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_backend/common.hpp"

namespace qn::desktop_backend {

// One running process.
struct ProcessFacts {
  std::uint32_t pid = 0;
  std::uint32_t parent = 0;  // the process that started it (or adopted it when that one ended); 0 when unknown
  std::uint32_t session = 0;
  std::optional<std::string> image_path;  // absent when it cannot be read
};

// How an app is started.
struct Launch {
  std::string path;                        // an executable file
  std::vector<std::string> args;           // each one argument
  std::optional<std::string> working_dir;  // the started process's folder
  std::vector<std::string> environment;    // "NAME=value", the whole environment
};

class Processes {
 public:
  virtual ~Processes() = default;
  virtual std::vector<ProcessFacts> processes() = 0;
  // The worker's own process. What it starts are its children, and a
  // process whose parent ends before it is handed to the worker, so every
  // descendant of a started app stays a descendant of the worker.
  virtual std::uint32_t own_pid() = 0;
  virtual void terminate(std::uint32_t pid) = 0;
  virtual Result<std::uint32_t, Fault> launch(const Launch& l) = 0;
  virtual Result<std::uint32_t, Fault> activate_packaged(std::string_view app_id) = 0;
};

}  // namespace qn::desktop_backend
