#include "platform/accounts.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/os_error.hpp"
#include "platform/session.hpp"

namespace qn::platform {

namespace {

bool same_name_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

class LinuxAccounts final : public Accounts {
 public:
  bool is_elevated() override { return ::geteuid() == 0; }

  Result<std::string> lookup(std::string_view name) override {
    const std::string computer = session::computer_name();
    std::string_view account = name;
    if (const auto slash = name.rfind('\\'); slash != std::string_view::npos) {
      const std::string_view domain = name.substr(0, slash);
      account = name.substr(slash + 1);
      if (domain != "." && !same_name_ignoring_case(domain, computer)) {
        return qn::make_error("no such account on this computer");
      }
    }
    if (account.empty()) return qn::make_error("no such account on this computer");
    const std::string wanted(account);
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    const int rc = ::getpwnam_r(wanted.c_str(), &pw, buf.data(), buf.size(), &found);
    if (rc != 0) return os_error(rc);
    if (found == nullptr) return qn::make_error("no such account on this computer");
    return Result<std::string>(boost::system::in_place_value, computer);
  }

  Result<void> check_logon(std::string_view, std::string_view, std::string_view) override {
    return qn::make_error("a logon check is not available on this system");
  }
};

}  // namespace

std::unique_ptr<Accounts> system_accounts() { return std::make_unique<LinuxAccounts>(); }

}  // namespace qn::platform
