// quarnel-agent: the program. A desktop worker takes the X11 desktop of its
// session from the desktop's module beside this executable.
#include "agent/desktop_module.hpp"
#include "agent/program.hpp"

int main(int argc, char** argv) {
  return qn::agent::run_program(argc, argv,
                                qn::agent::desktop_module_opener(qn::agent::desktop_module_beside_agent(), QN_BUILD_ID));
}
