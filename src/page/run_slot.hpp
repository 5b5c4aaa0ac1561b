#pragma once
// The run a page serves, shared by its event loop and its guard proxy.
#include <memory>
#include <mutex>

#include "run/control.hpp"

namespace qn::page {

// The run a page's host guard serves: where refused hosts and failures go. A
// page opened for a run has its run from the start; a spare page (made ahead
// of the next run) gets it when a run takes it, and until then its guard lets
// nothing through and reports nothing.
class RunSlot {
 public:
  // Serves no run yet.
  RunSlot() = default;
  // Serves `run` (a page without a run control records nothing).
  explicit RunSlot(std::shared_ptr<run::RunControl> run) : run_(std::move(run)), bound_(true) {}
  RunSlot(const RunSlot&) = delete;
  RunSlot& operator=(const RunSlot&) = delete;

  bool bound() const {
    std::lock_guard lock(mu_);
    return bound_;
  }
  std::shared_ptr<run::RunControl> get() const {
    std::lock_guard lock(mu_);
    return run_;
  }
  void bind(std::shared_ptr<run::RunControl> run) {
    std::lock_guard lock(mu_);
    run_ = std::move(run);
    bound_ = true;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<run::RunControl> run_;
  bool bound_ = false;
};

}  // namespace qn::page
