#include <cstdio>
#include <exception>

#include "agent/dispatch.hpp"
#include "core/async/runtime.hpp"
#include "core/memory.hpp"
#include "platform/process.hpp"

int main(int argc, char** argv) {
  // Before the run time makes its threads.
  qn::memory::tune_allocator();
  qn::platform::ignore_sigpipe();
  try {
    qn::async::Runtime runtime;
    return runtime.run(agent::async_main(argc, argv));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    std::fflush(stderr);
    return 101;
  }
}
