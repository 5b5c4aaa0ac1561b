#pragma once
// Time, for the worker's waits; the model desktop's clock runs on its own.
#include <chrono>

namespace qn::desktop_backend {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void sleep(std::chrono::milliseconds d) = 0;
};

// The steady clock with real sleeps.
Clock& system_clock();

}  // namespace qn::desktop_backend
