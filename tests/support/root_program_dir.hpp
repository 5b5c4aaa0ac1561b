#pragma once
// A fresh folder for programs that a test has root run, removed with
// everything in it when the object goes. Root runs only a program whose way
// from / nobody else may change (platform::check_root_program): not one in
// the temporary folder, whose /tmp anyone may add to. So the folder is made
// in the build folder (QN_BINARY_DIR), whose way is root's alone where the
// tests run as root; where it is not (a build folder of another user's),
// why_not() says so and the test skips.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace qn::testing {

class RootProgramDir {
 public:
  explicit RootProgramDir(const std::string& prefix = "qn-programs") {
    const std::filesystem::path base = std::filesystem::path(QN_BINARY_DIR);
    for (std::filesystem::path at = base;; at = at.parent_path()) {
      struct stat st {};
      if (::lstat(at.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0) {
        why_not_ = "the way to the build folder " + base.string() + " is not root's alone at " + at.string();
        return;
      }
      if (at == at.parent_path()) break;
    }
    std::string tmpl = (base / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      why_not_ = "no folder can be made in the build folder " + base.string();
      return;
    }
    path_ = tmpl;
    // Others (Chromium's account) may pass through to a program in it.
    ::chmod(path_.c_str(), 0755);
  }
  ~RootProgramDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  RootProgramDir(const RootProgramDir&) = delete;
  RootProgramDir& operator=(const RootProgramDir&) = delete;

  // Why root cannot run programs from here ("" when it can).
  const std::string& why_not() const { return why_not_; }
  const std::filesystem::path& path() const { return path_; }

  // Writes the program `name` (0755) and returns its path.
  std::filesystem::path program(const std::string& name, const std::string& text) const {
    const std::filesystem::path p = path_ / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    ::chmod(p.c_str(), 0755);
    return p;
  }

 private:
  std::filesystem::path path_;
  std::string why_not_;
};

}  // namespace qn::testing
