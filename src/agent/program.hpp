#pragma once
// The whole program, over the desktop its desktop worker drives: the
// product's main hands in the X11 desktop of this session, a test program
// another desktop.
#include "desktop_backend/parts.hpp"

namespace qn::agent {

// Runs quarnel-agent with its command line and ends the process with its
// exit code (end_process: it never returns to main, whose return would run
// the exit handlers under threads still at work). `open_desktop` opens the
// desktop of `desktop-worker`.
[[noreturn]] void run_program(int argc, char** argv, qn::desktop_backend::Opener open_desktop);

}  // namespace qn::agent
