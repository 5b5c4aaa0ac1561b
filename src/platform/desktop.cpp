/*
 * Gives callers one shared clock that really sleeps, and turns a Fault into a std::runtime_error
 * carrying its text but not its code.
 */
#include "platform/desktop.hpp"

#include <stdexcept>
#include <thread>

namespace qn::platform::desktop {

void throw_exception_from_error(const Fault& f, const boost::source_location&) { throw std::runtime_error(f.text); }

namespace {

class SteadyClock : public Clock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep(std::chrono::milliseconds d) override {
    // A zero or negative wait returns at once.
    if (d.count() > 0) std::this_thread::sleep_for(d);
  }
};

}  // namespace

Clock& system_clock() {
  static SteadyClock clock;
  return clock;
}

}  // namespace qn::platform::desktop
