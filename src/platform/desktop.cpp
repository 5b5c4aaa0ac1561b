#include "platform/desktop.hpp"

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "platform/desktop_linux.hpp"
#include "platform/desktop_model.hpp"

namespace qn::platform::desktop {

void throw_exception_from_error(const Fault& f, const boost::source_location&) { throw std::runtime_error(f.text); }

namespace {

class SteadyClock : public Clock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep(std::chrono::milliseconds d) override {
    if (d.count() > 0) std::this_thread::sleep_for(d);
  }
};

}  // namespace

Clock& system_clock() {
  static SteadyClock clock;
  return clock;
}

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
