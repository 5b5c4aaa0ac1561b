#pragma once
// A fresh folder for programs that a test has root run, removed with
// everything in it when the object goes. Root runs only a program whose way
// from / nobody else may change (platform::check_root_program): not one in
// the temporary folder, whose /tmp anyone may add to. So the folder is made
// in the build folder (QN_BINARY_DIR) where its way is root's alone, and
// else, as for a checkout under /tmp, in /run (root's, and gone at the next
// boot where it is a tmpfs); where neither will do (not root, a folder
// mounted noexec), why_not() says why and the test skips.
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace qn::testing {

class RootProgramDir {
 public:
  explicit RootProgramDir(const std::string& prefix = "qn-programs") {
    for (const std::filesystem::path& base : {std::filesystem::path(QN_BINARY_DIR), std::filesystem::path("/run")}) {
      std::string why = refused(base);
      if (why.empty()) {
        std::string tmpl = (base / (prefix + "-XXXXXX")).string();
        if (::mkdtemp(tmpl.data()) != nullptr) {
          path_ = tmpl;
          // Others (Chromium's account) may pass through to a program in it.
          ::chmod(path_.c_str(), 0755);
          why_not_.clear();
          return;
        }
        why = "no folder can be made in " + base.string();
      }
      why_not_ += (why_not_.empty() ? "" : "; ") + why;
    }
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
  // Why root may not run programs from a folder in `base` ("" when it may).
  static std::string refused(const std::filesystem::path& base) {
    for (std::filesystem::path at = base;; at = at.parent_path()) {
      struct stat st {};
      if (::lstat(at.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0) {
        return "the way to " + base.string() + " is not root's alone at " + at.string();
      }
      if (at == at.parent_path()) break;
    }
    struct statvfs fs {};
    if (::statvfs(base.c_str(), &fs) == 0 && (fs.f_flag & ST_NOEXEC) != 0) return base.string() + " is mounted noexec";
    return "";
  }

  std::filesystem::path path_;
  std::string why_not_;
};

}  // namespace qn::testing
