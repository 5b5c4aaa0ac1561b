#pragma once
// The options of `install`, as its command line gives them.
#include <filesystem>
#include <optional>
#include <string>

namespace qn::host {

struct InstallRequest {
  std::string server_url;
  std::optional<std::filesystem::path> enrollment_token_file;
  std::optional<std::string> desktop_user;
  std::optional<std::string> desktop_apps;  // as typed: comma-separated names or "*"
  bool autologon = false;
  bool explore = false;
  std::optional<std::filesystem::path> ca_cert;
  std::optional<std::filesystem::path> client_cert;
  std::optional<std::filesystem::path> client_key;
  bool force = false;
  friend bool operator==(const InstallRequest&, const InstallRequest&) = default;
};

}  // namespace qn::host
