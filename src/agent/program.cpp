#include "agent/program.hpp"

#include <cstdio>
#include <exception>

#include "agent/dispatch.hpp"
#include "core/async/runtime.hpp"
#include "core/memory.hpp"
#include "platform/descriptor_limit.hpp"
#include "platform/process.hpp"

namespace qn::agent {

void run_program(int argc, char** argv, qn::desktop_backend::Opener open_desktop) {
  // Before the run time makes its threads.
  qn::memory::tune_allocator();
  qn::platform::ignore_sigpipe();
  (void)qn::platform::raise_descriptor_limit();  // a limit that stays is no reason not to run
  int code = kFailedCode;
  try {
    qn::async::Runtime runtime;
    code = runtime.run(async_main(argc, argv, std::move(open_desktop)));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
  }
  end_process(code);
}

}  // namespace qn::agent
