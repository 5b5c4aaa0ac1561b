#pragma once
// The files the installer handles, and their protection: a protected folder
// and everything in it are given to the owner the installer runs as (root),
// with folders 0700 and files 0600, and links are never followed.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace qn::platform {

struct Ownership {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint32_t mode = 0;  // permission bits
  friend bool operator==(const Ownership&, const Ownership&) = default;
};

// A place the installer would take over that another user may have written,
// or may still hold open: found by Files::foreign_place.
struct ForeignPlace {
  std::filesystem::path path;
  Ownership ownership;
  bool link = false;
};

class Files {
 public:
  virtual ~Files() = default;
  // Creates the folder with its missing parents, each given its mode
  // whatever the umask: the folder `mode`, the parents 0755. Folders that
  // are there keep theirs.
  virtual Result<void> create_dirs(const std::filesystem::path& dir, std::uint32_t mode = 0755) = 0;
  // Restricts the folder and everything in it to the system's administrators.
  virtual Result<void> protect_dir(const std::filesystem::path& dir) = 0;
  // Owner and mode of a file or folder (not following a link); nullopt when
  // it does not exist.
  virtual Result<std::optional<Ownership>> ownership(const std::filesystem::path& path) = 0;
  // True when a file with this ownership can only have been written by the
  // administrators (Linux: owned by the installer's owner, not writable by
  // group or others).
  virtual bool is_trusted(const Ownership& ownership) = 0;
  // The first place at `path` or in it (a folder is walked whole, a link is
  // never followed) that does not belong to the owner, or that its group or
  // others may write (the mode of a link does not count); none when every
  // one passes or nothing is there. Such a place is never taken over: its
  // owner may hold it open, and a change of owner or mode would not take
  // back what she holds.
  virtual Result<std::optional<ForeignPlace>> foreign_place(const std::filesystem::path& path) = 0;
  // True when a file's metadata can be read.
  virtual bool exists(const std::filesystem::path& path) = 0;
  virtual Result<std::string> read(const std::filesystem::path& path) = 0;
  // Writes the file new, readable by the administrators only (0600), and
  // renames it into place (write_atomic): a file there is replaced, never
  // truncated or written through, so a descriptor someone holds on it never
  // sees the new bytes. A link at `path` is refused.
  virtual Result<void> write_private(const std::filesystem::path& path, std::string_view bytes) = 0;
  // Copies a program (or a file it loads) over `to` with the permission
  // bits `mode`, replacing it even while it runs.
  virtual Result<void> copy_program(const std::filesystem::path& from, const std::filesystem::path& to,
                                    std::uint32_t mode) = 0;
  // The same from the running program itself: its bytes are read through a
  // descriptor of the file this process runs (/proc/self/exe opened, never
  // the name it reads, which may lead elsewhere by now).
  virtual Result<void> copy_running_program(const std::filesystem::path& to, std::uint32_t mode) = 0;
  // Refuses a program (or a module it loads) that root would run from the
  // installed copy unless nobody but root may have changed it
  // (check_root_program), naming it (`what`) and its owner. For the running
  // program, the file at its name must also be the file that runs.
  virtual Result<void> check_program(const std::filesystem::path& program, std::string_view what,
                                     bool running) = 0;
  // True when both resolve and are the same file.
  virtual bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) = 0;
  // The path of the running executable.
  virtual Result<std::filesystem::path> running_program() = 0;
  virtual Result<void> remove_file(const std::filesystem::path& path) = 0;
  // Removes an empty folder; any failure is ignored.
  virtual void remove_dir_if_empty(const std::filesystem::path& dir) = 0;
  // Removes the folder and everything in it.
  virtual Result<void> remove_all(const std::filesystem::path& dir) = 0;
};

// The files of this system. `owner_uid`/`owner_gid` are who protected files
// belong to (root by default).
class SystemFiles : public Files {
 public:
  SystemFiles(std::uint32_t owner_uid = 0, std::uint32_t owner_gid = 0) : uid_(owner_uid), gid_(owner_gid) {}
  Result<void> create_dirs(const std::filesystem::path& dir, std::uint32_t mode = 0755) override;
  Result<void> protect_dir(const std::filesystem::path& dir) override;
  Result<std::optional<Ownership>> ownership(const std::filesystem::path& path) override;
  bool is_trusted(const Ownership& ownership) override;
  Result<std::optional<ForeignPlace>> foreign_place(const std::filesystem::path& path) override;
  bool exists(const std::filesystem::path& path) override;
  Result<std::string> read(const std::filesystem::path& path) override;
  Result<void> write_private(const std::filesystem::path& path, std::string_view bytes) override;
  Result<void> copy_program(const std::filesystem::path& from, const std::filesystem::path& to,
                            std::uint32_t mode) override;
  Result<void> copy_running_program(const std::filesystem::path& to, std::uint32_t mode) override;
  Result<void> check_program(const std::filesystem::path& program, std::string_view what, bool running) override;
  bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) override;
  Result<std::filesystem::path> running_program() override;
  Result<void> remove_file(const std::filesystem::path& path) override;
  void remove_dir_if_empty(const std::filesystem::path& dir) override;
  Result<void> remove_all(const std::filesystem::path& dir) override;

  std::uint32_t owner_uid() const { return uid_; }
  std::uint32_t owner_gid() const { return gid_; }

 private:
  std::uint32_t uid_;
  std::uint32_t gid_;
};

}  // namespace qn::platform
