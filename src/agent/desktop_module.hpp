#pragma once
// Loading the X11 desktop's module (desktop_backend/module.hpp): the opener
// a desktop worker is given.
#include <filesystem>
#include <string>

#include "desktop_backend/module.hpp"

namespace qn::agent {

// The module's file beside the running executable.
std::filesystem::path desktop_module_beside_agent();

// An opener that loads `file` when it is first called (and keeps it loaded:
// the backend's code lives in it), refuses a module whose build is not
// `build`, and opens its desktop. Every refusal is a "desktop automation is
// not available on this system (...)" text that names the file.
desktop_backend::Opener desktop_module_opener(std::filesystem::path file, std::string build);

}  // namespace qn::agent
