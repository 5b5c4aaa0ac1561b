#pragma once
// Where the system keeps the autologon settings: the private data
// "DefaultPassword" of the local security authority and the Winlogon values.
// Linux has no counterpart: every call there answers "autologon is not
// available on this system" and available() is false, so the installer can
// refuse the option before it changes anything.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace qn::platform {

inline constexpr std::string_view kAutologonNotAvailable = "autologon is not available on this system";

class AutologonStore {
 public:
  virtual ~AutologonStore() = default;
  virtual bool available() = 0;
  // Stores the password as the private data "DefaultPassword", or deletes
  // it when none is given. The password goes nowhere else.
  virtual Result<void> store_password(const std::optional<std::string>& password) = 0;
  // Deletes a plain "DefaultPassword" value; the outcome is not looked at.
  virtual void delete_plain_password() = 0;
  // Writes one Winlogon value (DefaultUserName, DefaultDomainName, AutoAdminLogon).
  virtual Result<void> set_value(std::string_view name, std::string_view text) = 0;
};

std::unique_ptr<AutologonStore> system_autologon_store();

}  // namespace qn::platform
