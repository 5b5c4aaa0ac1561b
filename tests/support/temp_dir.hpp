#pragma once
// A fresh folder under the system's temp folder, removed with everything in it
// when the object goes.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace qn::testing {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "qn-test") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Writes `bytes` to `name` inside the folder (making its parent folders)
  // and returns the file's path.
  std::filesystem::path write(const std::string& name, const std::string& bytes) const {
    std::filesystem::path p = path_ / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  const std::filesystem::path& path() const { return path_; }

  // A folder inside this one for a program's temporary files (its TMPDIR),
  // made with the folders between it and this one, all of which other users
  // may pass through but not list or change. An agent running as root where
  // Chromium's account exists (install makes it) gives the account a profile
  // folder in its temporary folder, and the account must reach it from /:
  // this folder is made 0711 (mkdtemp makes it 0700), the others 0755.
  std::filesystem::path passable_folder(const std::string& name = "tmp") const {
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                            std::filesystem::perms::others_exec);
    std::filesystem::create_directories(path_ / name);
    return path_ / name;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace qn::testing
