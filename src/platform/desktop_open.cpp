// The choice of this system's desktop: the scripted model when a test names
// a fixture, the session's own desktop otherwise. Kept apart from the
// interface's shared code, which needs no backend.
#include "platform/desktop.hpp"

#include <cstdlib>

#include "platform/desktop_linux.hpp"
#include "platform/desktop_model.hpp"

namespace qn::platform::desktop {

boost::system::result<std::unique_ptr<Desktop>, std::string> open_desktop() {
  const char* fixture = std::getenv("QUARNEL_DESKTOP_FIXTURE");
  if (fixture != nullptr && *fixture != '\0') {
    auto model = ModelDesktop::from_file(fixture);
    if (!model) return model.error();
    return std::unique_ptr<Desktop>(std::move(*model));
  }
  return linux_desktop::open();
}

}  // namespace qn::platform::desktop
