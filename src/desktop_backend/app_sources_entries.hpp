#pragma once
// The startable apps of a Linux desktop: the freedesktop desktop entries
// (entries.hpp); no registered or packaged apps, no environment references
// in paths.
#include <set>
#include <string>

#include "desktop_backend/app_sources.hpp"

namespace qn::desktop_backend {

class EntryAppSources : public AppSources {
 public:
  std::vector<ShortcutEntry> shortcuts() override;
  std::vector<RegisteredApp> registered_apps() override { return {}; }
  std::vector<PackagedApp> packaged_apps() override { return {}; }
  std::string expand_env(std::string_view text) override { return std::string(text); }
  bool is_executable_file(std::string_view path) override;
  bool is_directory(std::string_view path) override;

 private:
  // The folders of entries not read that were said already.
  std::set<std::string> warned_;
};

}  // namespace qn::desktop_backend
