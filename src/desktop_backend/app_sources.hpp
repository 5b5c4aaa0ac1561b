#pragma once
// The sources of startable apps (start-menu shortcuts, registered
// executables, packaged apps) and the checks of the paths they name.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qn::desktop_backend {

struct ShortcutEntry {  // a start-menu shortcut
  std::string name;      // the shortcut's name without extension
  std::string target;    // raw, with environment references unexpanded
  std::string arguments;                               // one text, split by the Windows rules
  std::string working_dir;
  bool listed = true;  // shown in the menus (false: startable, but kept out of the menus)
  std::optional<std::vector<std::string>> argument_list;  // already split (desktop entries): used instead
};
struct RegisteredApp {  // a registered executable path
  std::string key;          // the registration's name ("chrome.exe")
  std::string value;        // the path, as stored
  std::string description;  // the executable's file description, empty when none
};
struct PackagedApp {
  std::string display_name;
  std::string parsing_name;  // the app identity ("Family_pub!App")
};

class AppSources {
 public:
  virtual ~AppSources() = default;
  virtual std::vector<ShortcutEntry> shortcuts() = 0;
  virtual std::vector<RegisteredApp> registered_apps() = 0;
  virtual std::vector<PackagedApp> packaged_apps() = 0;
  virtual std::string expand_env(std::string_view text) = 0;
  virtual bool is_executable_file(std::string_view path) = 0;  // absolute, an existing executable
  virtual bool is_directory(std::string_view path) = 0;
};

}  // namespace qn::desktop_backend
