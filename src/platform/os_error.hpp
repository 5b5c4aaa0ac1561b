#pragma once
// Operating-system errors as texts: the system's own message followed by the
// number, "No such file or directory (os error 2)".
#include <string>

#include "core/error.hpp"

namespace qn::platform {

// "{message} (os error {code})" for an errno value.
std::string os_error_text(int code);

// The same text as a qn::Error.
qn::Error os_error(int code);

// os_error(errno).
qn::Error last_os_error();

}  // namespace qn::platform
