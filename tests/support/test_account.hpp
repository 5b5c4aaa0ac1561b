#pragma once
// An account of one test's own, for tests that need a second local user: a
// system account with no home folder, no login shell and a group of its own,
// made with useradd and removed with userdel (and its group) when the object
// goes, on every path. Its name carries the test process's id
// (support/account_name.hpp); the accounts that killed runs of the test left
// are removed first. useradd and userdel lock /etc/passwd and fail while another
// test holds the lock, so each is retried for a few seconds. Only root can
// make one: a test checks made() and skips or fails with error().
#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/account_name.hpp"
#include "support/child_process.hpp"

namespace qn::testing {

class TestAccount {
 public:
  // `base`: "qnt" and a few letters of the test, at most 23 characters.
  explicit TestAccount(const std::string& base) : name_(run_account_name(base)) {
    if (::geteuid() != 0) {
      error_ = "making the account " + name_ + " needs root";
      return;
    }
    for (const std::string& left : left_accounts(base)) remove(left);
    remove(name_);
    const bool added = retried({"/usr/sbin/useradd", "--system", "--no-create-home", "--user-group", "--shell",
                                "/usr/sbin/nologin", name_},
                               [&] { return exists(); });
    const passwd* pw = ::getpwnam(name_.c_str());
    if (!added || pw == nullptr) {
      error_ = "useradd " + name_ + " made no account";
      return;
    }
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
  }
  ~TestAccount() {
    if (made()) remove(name_);
  }
  TestAccount(const TestAccount&) = delete;
  TestAccount& operator=(const TestAccount&) = delete;

  bool made() const { return error_.empty(); }
  bool ok() const { return made(); }
  explicit operator bool() const { return made(); }
  // Why the account is not there ("" once made).
  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

 private:
  static bool exists(const std::string& name) { return ::getpwnam(name.c_str()) != nullptr; }
  static bool group_exists(const std::string& name) { return ::getgrnam(name.c_str()) != nullptr; }
  bool exists() const { return exists(name_); }

  // The account, then its group (userdel leaves it when a killed run made it
  // another account's primary group, or never got to it).
  static void remove(const std::string& name) {
    if (exists(name)) retried({"/usr/sbin/userdel", name}, [&] { return !exists(name); });
    if (group_exists(name)) retried({"/usr/sbin/groupdel", name}, [&] { return !group_exists(name); });
  }

  // Runs the tool until `done` holds, for at most 10 s; whether it holds.
  template <class Done>
  static bool retried(const std::vector<std::string>& argv, Done done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      ChildOptions options;
      options.argv = argv;
      (void)run_child(std::move(options));
      if (done()) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  std::string name_;
  std::string error_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

}  // namespace qn::testing
