/*
 * Serves the worker's waits from the steady clock with real sleeps, through one object shared by
 * every caller.
 */
#include "desktop_backend/clock.hpp"

#include <thread>

namespace qn::desktop_backend {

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

}  // namespace qn::desktop_backend
