#pragma once
// Accounts of this computer, as the installer needs them: whether this
// process may change the system, the lookup of an account name, and a check
// of an account's password. On Linux elevation is an effective user id of 0,
// a lookup is getpwnam on the account part of "DOMAIN\name" (the domain, when
// given, must be this computer), and a password check is not available.
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace qn::platform {

class Accounts {
 public:
  virtual ~Accounts() = default;
  virtual bool is_elevated() = 0;
  // The domain the account belongs to (this computer's name for a local
  // account), or the system's error.
  virtual Result<std::string> lookup(std::string_view name) = 0;
  // An interactive logon of the account with `password`; nothing is kept.
  virtual Result<void> check_logon(std::string_view account, std::string_view domain,
                                   std::string_view password) = 0;
};

std::unique_ptr<Accounts> system_accounts();

}  // namespace qn::platform
