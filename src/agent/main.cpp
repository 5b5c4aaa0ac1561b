// quarnel-agent: the program. A desktop worker takes the X11 desktop of its
// session from the desktop's module beside this executable.
#include "agent/cli.hpp"
#include "agent/desktop_module.hpp"
#include "agent/program.hpp"

// The first code of this executable that a process runs, before any library
// is set up: the enrollment token and the pairing code leave the command
// line that every local user can read before a thread exists to be seen.
[[gnu::used, gnu::section(".preinit_array")]] static void (*preinit)(int, char**, char**) =
    [](int argc, char** argv, char**) { qn::agent::move_secret_arguments(argc, argv); };

int main(int argc, char** argv) {
  qn::agent::run_program(argc, argv,
                         qn::agent::desktop_module_opener(qn::agent::desktop_module_beside_agent(), QN_BUILD_ID));
}
