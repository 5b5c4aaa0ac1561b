#pragma once
// Operating-system errors as texts: the system's own message followed by the
// number, "No such file or directory (os error 2)".
#include <string>

#include "core/error.hpp"

namespace qn::platform {

// "{message} (os error {code})" for an errno value (a Windows error code on Windows).
std::string os_error_text(int code);

// The same text as a qn::Error.
qn::Error os_error(int code);

// os_error(errno) / os_error(GetLastError()).
qn::Error last_os_error();

}  // namespace qn::platform
