#pragma once
// The accessibility tree of the session's apps through the accessibility bus
// (libatspi): a window of the display is found as the accessible of its
// process with the window's title (else its size).
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/result.hpp>

#include "desktop_backend/accessibility.hpp"
#include "desktop_backend/windows.hpp"

namespace qn::desktop_backend {

class AtspiAccessibility : public Accessibility {
 public:
  // Connects to the accessibility bus; an error text when it does not answer.
  static boost::system::result<std::unique_ptr<AtspiAccessibility>, std::string> open(Windows& windows);
  ~AtspiAccessibility() override;
  AtspiAccessibility(const AtspiAccessibility&) = delete;
  AtspiAccessibility& operator=(const AtspiAccessibility&) = delete;

  Result<std::vector<ElementPtr>, Fault> find_all(WindowId w, const Condition& c) override;
  Result<ElementPtr, Fault> subtree(WindowId w) override;
  Result<std::size_t, Fault> descendant_count(WindowId w) override;

  struct Impl;

 private:
  AtspiAccessibility(Windows& windows, std::unique_ptr<Impl> impl);
  Windows& windows_;
  std::unique_ptr<Impl> impl_;
};

// The desktop role of an accessibility role (the AtspiRole number); empty
// when none fits (the element reads as "unknown").
std::string_view desktop_role_of(int atspi_role);
// The accessibility roles a desktop role stands for (for searches).
std::vector<int> atspi_roles_of(std::string_view desktop_role);

}  // namespace qn::desktop_backend
