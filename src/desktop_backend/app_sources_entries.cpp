#include "desktop_backend/app_sources_entries.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/utf8.hpp"

#include "desktop_backend/entries.hpp"
#include "desktop_backend/session_linux.hpp"

namespace qn::desktop_backend {

std::vector<ShortcutEntry> EntryAppSources::shortcuts() {
  const auto dirs = data_dirs(process_env("XDG_DATA_HOME"), process_env("XDG_DATA_DIRS"), process_env("HOME"));
  // As root, the worker starts what an entry names with the entry's
  // arguments: an entry counts only where nobody else may change it.
  const bool roots_only = ::geteuid() == 0;
  std::vector<SkippedFolder> skipped;
  const auto entries = read_entries(dirs, roots_only, &skipped);
  for (const auto& s : skipped) {
    // Once a folder for the worker's life, however often the apps are listed.
    if (!warned_.insert(s.folder).second) continue;
    log::warn("desktop", fmt::format("the desktop entries in {} are not read: {}", utf8::lossy(s.folder), s.why));
  }
  const auto apps = startable_apps(entries, process_env("PATH").value_or(""));
  std::vector<ShortcutEntry> out;
  for (const auto& a : apps) {
    ShortcutEntry s;
    s.name = a.name;
    s.target = a.program;
    s.working_dir = a.working_dir;
    s.listed = a.listed;
    s.argument_list = a.args;
    out.push_back(std::move(s));
  }
  return out;
}

bool EntryAppSources::is_executable_file(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  const std::string p(path);
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

bool EntryAppSources::is_directory(std::string_view path) {
  std::error_code ec;
  return !path.empty() && path.front() == '/' && std::filesystem::is_directory(std::string(path), ec);
}

}  // namespace qn::desktop_backend
