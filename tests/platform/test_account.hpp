#pragma once
// An account made for one test (useradd) and removed with it (userdel), on
// every path. Root only. Another test may hold the lock of /etc/passwd for
// a moment: both commands are retried for a few seconds.
#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace qn::testing {

class TestAccount {
 public:
  // `name`: "qnt" and a few letters of the test, at most 31 characters.
  explicit TestAccount(std::string name) : name_(std::move(name)) {
    remove();  // left over by a run that was killed
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);;) {
      const int status = run("useradd -M -U -s /usr/sbin/nologin " + name_);
      if (status == 0) break;
      if (std::chrono::steady_clock::now() > until) {
        error_ = "useradd " + name_ + " failed with exit code " + std::to_string(status);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const passwd* pw = ::getpwnam(name_.c_str());
    if (pw == nullptr) {
      error_ = "useradd " + name_ + " made no account";
      return;
    }
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
  }
  // Whatever useradd left, also after a failure.
  ~TestAccount() { remove(); }
  TestAccount(const TestAccount&) = delete;
  TestAccount& operator=(const TestAccount&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

 private:
  static int run(const std::string& command) {
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The account, then its group (userdel leaves it when it is another
  // account's primary group, or when the run that made it was killed).
  void remove() {
    retry([&] { return ::getpwnam(name_.c_str()) == nullptr; }, "userdel " + name_);
    retry([&] { return ::getgrnam(name_.c_str()) == nullptr; }, "groupdel " + name_);
  }

  template <class Gone>
  static void retry(Gone gone, const std::string& command) {
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);;) {
      if (gone()) return;
      (void)run(command);
      if (gone() || std::chrono::steady_clock::now() > until) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  std::string name_;
  std::string error_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

}  // namespace qn::testing
