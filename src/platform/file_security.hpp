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

class Files {
 public:
  virtual ~Files() = default;
  // Creates the folder with its missing parents.
  virtual Result<void> create_dirs(const std::filesystem::path& dir) = 0;
  // Restricts the folder and everything in it to the system's administrators.
  virtual Result<void> protect_dir(const std::filesystem::path& dir) = 0;
  // Owner and mode of a file or folder (not following a link); nullopt when
  // it does not exist.
  virtual Result<std::optional<Ownership>> ownership(const std::filesystem::path& path) = 0;
  // True when a file with this ownership can only have been written by the
  // administrators (Linux: owned by the installer's owner, not writable by
  // group or others).
  virtual bool is_trusted(const Ownership& ownership) = 0;
  // True when a file's metadata can be read.
  virtual bool exists(const std::filesystem::path& path) = 0;
  virtual Result<std::string> read(const std::filesystem::path& path) = 0;
  // Creates or truncates the file, readable by the administrators only.
  virtual Result<void> write_private(const std::filesystem::path& path, std::string_view bytes) = 0;
  // Copies a program (or a file it loads) over `to` with the permission
  // bits `mode`, replacing it even while it runs.
  virtual Result<void> copy_program(const std::filesystem::path& from, const std::filesystem::path& to,
                                    std::uint32_t mode) = 0;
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
  Result<void> create_dirs(const std::filesystem::path& dir) override;
  Result<void> protect_dir(const std::filesystem::path& dir) override;
  Result<std::optional<Ownership>> ownership(const std::filesystem::path& path) override;
  bool is_trusted(const Ownership& ownership) override;
  bool exists(const std::filesystem::path& path) override;
  Result<std::string> read(const std::filesystem::path& path) override;
  Result<void> write_private(const std::filesystem::path& path, std::string_view bytes) override;
  Result<void> copy_program(const std::filesystem::path& from, const std::filesystem::path& to,
                            std::uint32_t mode) override;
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
