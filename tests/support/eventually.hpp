#pragma once
// Waiting, from a plain thread, for something a test started to come about.
#include <chrono>
#include <functional>
#include <thread>

namespace qn::testing {

// Polls `done` until it holds or `limit` passes, and asks once more at the
// limit: true when it held.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

}  // namespace qn::testing
