/*
 * Supplies a stateless store whose two writing calls fail with one shared message, so a caller
 * that skips available() still gets an error.
 */
#include "platform/secret_store.hpp"

namespace qn::platform {

namespace {

// Linux keeps no autologon password and no Winlogon values.
class NoAutologon final : public AutologonStore {
 public:
  bool available() override { return false; }
  Result<void> store_password(const std::optional<std::string>&) override {
    return qn::make_error(std::string(kAutologonNotAvailable));
  }
  // Returns void, so unlike the writing calls it cannot report the refusal.
  void delete_plain_password() override {}
  Result<void> set_value(std::string_view, std::string_view) override {
    return qn::make_error(std::string(kAutologonNotAvailable));
  }
};

}  // namespace

std::unique_ptr<AutologonStore> system_autologon_store() { return std::make_unique<NoAutologon>(); }

}  // namespace qn::platform
