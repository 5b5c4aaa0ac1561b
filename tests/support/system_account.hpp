#pragma once
// A system account that one test makes and removes (root only), through the
// agent's own account functions: made at construction (those left by killed
// runs of the same test are removed first), removed on every path once none
// of its processes is left (userdel refuses an account that still runs one).
// Its name is the test's ("qnt" and a few letters of the test) with the test
// process's id (support/account_name.hpp).
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/accounts.hpp"
#include "support/account_name.hpp"
#include "support/proc.hpp"

namespace qn::testing {

// The live processes whose real user id is `uid`.
inline std::vector<pid_t> processes_of_user(std::uint32_t uid) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (const dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::istringstream status(read_proc_file("/proc/" + name + "/status"));
    bool zombie = false;
    std::optional<std::uint32_t> real;
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("State:", 0) == 0) zombie = line.find('Z') != std::string::npos;
      if (line.rfind("Uid:", 0) == 0) real = static_cast<std::uint32_t>(std::stoul(line.substr(4)));
    }
    if (real && *real == uid && !zombie) found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  ::closedir(proc);
  return found;
}

class ScopedSystemAccount {
 public:
  explicit ScopedSystemAccount(const std::string& base)
      : name_(run_account_name(base)), accounts_(platform::system_accounts()) {
    for (const std::string& left : left_accounts(base)) (void)accounts_->remove_system_account(left);
    (void)accounts_->remove_system_account(name_);
    auto made = accounts_->create_system_account(name_);
    if (!made) {
      error_ = made.error().message;
      return;
    }
    auto found = platform::find_account(name_);
    if (!found || !*found) {
      error_ = "made, but not found";
      return;
    }
    ids_ = **found;
  }
  ScopedSystemAccount(const ScopedSystemAccount&) = delete;
  ScopedSystemAccount& operator=(const ScopedSystemAccount&) = delete;
  ~ScopedSystemAccount() {
    if (!ids_) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      const bool idle = processes_of_user(ids_->uid).empty();
      if (idle && accounts_->remove_system_account(name_)) return;
      if (std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    (void)accounts_->remove_system_account(name_);
  }

  // Empty when the account was made.
  const std::string& error() const { return error_; }
  bool made() const { return ids_.has_value(); }
  const std::string& name() const { return name_; }
  platform::AccountIds ids() const { return ids_.value_or(platform::AccountIds{}); }

 private:
  std::string name_;
  std::unique_ptr<platform::Accounts> accounts_;
  std::optional<platform::AccountIds> ids_;
  std::string error_;
};

}  // namespace qn::testing
