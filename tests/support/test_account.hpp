#pragma once
// An account of one test's own, for tests that need a second local user:
// made with useradd (a system account, no home, no login shell) and removed
// with userdel when the object goes, on every path. Both are retried for a
// few seconds, since another test may hold the lock of /etc/passwd. Only
// root can make one: a test checks made() and skips otherwise.
#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"

namespace qn::testing {

class TestAccount {
 public:
  // `name`: "qnt" and a few letters of the test, at most 31 characters.
  explicit TestAccount(std::string name) : name_(std::move(name)) {
    if (::geteuid() != 0) return;
    retried({"/usr/sbin/useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", name_});
    if (const passwd* pw = ::getpwnam(name_.c_str())) {
      uid_ = pw->pw_uid;
      gid_ = pw->pw_gid;
    }
  }
  ~TestAccount() {
    if (uid_ != 0) retried({"/usr/sbin/userdel", name_});
  }
  TestAccount(const TestAccount&) = delete;
  TestAccount& operator=(const TestAccount&) = delete;

  bool made() const { return uid_ != 0; }
  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

 private:
  static void retried(const std::vector<std::string>& argv) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      ChildOptions options;
      options.argv = argv;
      if (run_child(std::move(options)).code == 0 || std::chrono::steady_clock::now() > until) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }

  std::string name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

}  // namespace qn::testing
