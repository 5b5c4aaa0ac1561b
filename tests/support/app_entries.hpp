#pragma once
// Where a desktop test lays the desktop entries of its own apps so that the
// worker finds them. A worker that runs as root reads root's data folders
// only (its environment is root's own: ~root/.local/share, /usr/local/share
// and /usr/share), and there only what nobody but root may have put: so,
// for root, the entries go in a folder of root's alone (RootProgramDir)
// that is laid over /usr/local/share for the worker (binds(), in the
// worker's own mount namespace: the computer's folder is not touched). For
// any other user they go in the session's data home (XDG_DATA_HOME). Where
// root has no folder of its own alone, why_not() says why and the test skips.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/root_program_dir.hpp"
#include "support/x11_session.hpp"

namespace qn::testing {

class AppEntries {
 public:
  // Where a worker running as root finds the data folder.
  static constexpr const char* kRootsDataFolder = "/usr/local/share";

  explicit AppEntries(const X11Session& session) {
    if (::geteuid() != 0) {
      data_ = session.home() / "data";
      std::filesystem::create_directories(data_ / "applications");
      return;
    }
    place_ = std::make_unique<RootProgramDir>("qn-app-entries");
    if (!place_->why_not().empty()) return;
    data_ = place_->path() / "share";
    std::filesystem::create_directories(data_ / "applications");
    // Root's and writable by nobody else, whatever the umask.
    for (const auto& p : {data_, data_ / "applications"}) ::chmod(p.c_str(), 0755);
  }

  const std::string& why_not() const {
    static const std::string none;
    return place_ ? place_->why_not() : none;
  }
  // The folder the entries go in.
  std::filesystem::path applications() const { return data_ / "applications"; }
  // The data folder as the test sees it (applications/ in it).
  const std::filesystem::path& data() const { return data_; }

  // Writes the entry `name` (".desktop" added), root's and 0644.
  std::filesystem::path write(const std::string& name, const std::string& text) const {
    const auto p = applications() / (name + ".desktop");
    std::ofstream(p, std::ios::binary) << text;
    ::chmod(p.c_str(), 0644);
    return p;
  }

  // The binds a worker (or an agent) started by the test takes.
  std::vector<ChildOptions::Bind> binds() const {
    if (!place_) return {};
    return {{data_, kRootsDataFolder}};
  }

 private:
  std::unique_ptr<RootProgramDir> place_;
  std::filesystem::path data_;
};

}  // namespace qn::testing
