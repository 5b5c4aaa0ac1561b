#include "agent/stop_gate.hpp"

namespace qn::agent {

namespace {

struct Gate {
  std::mutex mu;
  bool stopping = false;  // under mu
};

Gate& gate() {
  static auto* g = new Gate;  // never destroyed: used up to the process's end
  return *g;
}

}  // namespace

OutcomePass::OutcomePass() : lock_(gate().mu), given_(!gate().stopping) {
  if (!given_) lock_.unlock();
}

void begin_stop() noexcept {
  Gate& g = gate();
  std::lock_guard lock(g.mu);
  g.stopping = true;
}

}  // namespace qn::agent
