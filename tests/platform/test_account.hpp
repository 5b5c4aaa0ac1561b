#pragma once
// An account of a test's own, made with useradd (no home folder, no login
// shell, a group of its own) and removed with userdel when the object goes.
// Both tools lock /etc/passwd and fail while another test holds the lock, so
// each is retried for a few seconds. An account of the same name left by a
// test that was killed is removed first. Root only.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace qn::testing {

class TestAccount {
 public:
  // `name`: "qnt" and a few letters of the test, at most 31 characters.
  explicit TestAccount(std::string name) : name_(std::move(name)) {
    if (exists()) remove();
    for (int attempt = 0; attempt < 100 && ::getgrnam(name_.c_str()) != nullptr; ++attempt) {
      if (run({"/usr/sbin/groupdel", name_}) == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (int attempt = 0; attempt < 100 && !exists(); ++attempt) {
      if (run({"/usr/sbin/useradd", "-M", "-U", "-s", "/usr/sbin/nologin", name_}) == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (const passwd* pw = ::getpwnam(name_.c_str())) {
      uid_ = pw->pw_uid;
      gid_ = pw->pw_gid;
      made_ = true;
    }
  }
  ~TestAccount() {
    if (made_) remove();
  }
  TestAccount(const TestAccount&) = delete;
  TestAccount& operator=(const TestAccount&) = delete;

  // False when the account could not be made (the test should fail then).
  explicit operator bool() const { return made_; }
  const std::string& name() const { return name_; }
  std::uint32_t uid() const { return uid_; }
  std::uint32_t gid() const { return gid_; }

 private:
  bool exists() const { return ::getpwnam(name_.c_str()) != nullptr; }

  void remove() const {
    for (int attempt = 0; attempt < 100 && exists(); ++attempt) {
      if (run({"/usr/sbin/userdel", name_}) == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // Runs a tool with its output thrown away; its exit code, -1 when it did
  // not run or was killed.
  static int run(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      if (null >= 0) {
        ::dup2(null, 1);
        ::dup2(null, 2);
      }
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string name_;
  std::uint32_t uid_ = 0;
  std::uint32_t gid_ = 0;
  bool made_ = false;
};

}  // namespace qn::testing
