// quarnel-agent: the program over the X11 desktop of this session.
#include "agent/program.hpp"
#include "desktop_backend/x11.hpp"

int main(int argc, char** argv) { return qn::agent::run_program(argc, argv, qn::desktop_backend::open_x11); }
