#pragma once
// A console command's stop on a stop signal and what the command writes as
// its outcome. The stop ends what the command drives (Chromium, the desktop
// worker) before the process ends; the command's own thread, still at work
// meanwhile, would take what that makes of its run (an error: the browser
// connection closed) for the run's outcome and write it. So once the stop
// has begun, nothing is written as an outcome, and an outcome being written
// as it begins is written whole first (it was made before anything was
// ended under it).
//
//   if (OutcomePass pass; pass) write(...);   // the stop waits for the write
//   begin_stop();                             // then no pass is given
#include <mutex>

namespace qn::agent {

// Leave to write an outcome, held for the life of the object: a stop that
// begins meanwhile waits for it. Given (true) only while no stop has begun.
// Hold one only across work that does not wait on the run time.
class OutcomePass {
 public:
  OutcomePass();
  OutcomePass(const OutcomePass&) = delete;
  OutcomePass& operator=(const OutcomePass&) = delete;
  explicit operator bool() const noexcept { return given_; }

 private:
  std::unique_lock<std::mutex> lock_;
  bool given_ = false;
};

// Begins the stop: waits for an outcome being written, and from then on no
// pass is given.
void begin_stop() noexcept;

}  // namespace qn::agent
