#pragma once
// Names of the accounts tests make: the test's own name ("qnt" and a few
// letters of the test) and the id of the test process, so that two runs of
// the tests on one computer at once (two builds' suites, say) never make,
// use or remove each other's account. An account that a killed run left
// carries the id of a process that is gone; the next test of that name
// removes it.
#include <pwd.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace qn::testing {

// `base` with this process's id: at most 31 characters for a base of up to 23.
inline std::string run_account_name(const std::string& base) { return base + "_" + std::to_string(::getpid()); }

// The accounts named `base`_<id> whose process is gone (left by a killed
// run of the test).
inline std::vector<std::string> left_accounts(const std::string& base) {
  std::vector<std::string> left;
  const std::string prefix = base + "_";
  ::setpwent();
  while (const passwd* pw = ::getpwent()) {
    const std::string name = pw->pw_name;
    if (name.rfind(prefix, 0) != 0) continue;
    const std::string id = name.substr(prefix.size());
    if (id.empty() || id.size() > 9 || id.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<pid_t>(std::stol(id));
    if (pid == ::getpid()) continue;
    if (::kill(pid, 0) != 0 && errno == ESRCH) left.push_back(name);
  }
  ::endpwent();
  return left;
}

}  // namespace qn::testing
