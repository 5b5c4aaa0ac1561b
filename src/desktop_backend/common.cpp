/*
 * Makes a Fault throwable as std::runtime_error; only its text survives, not its code.
 */
#include "desktop_backend/common.hpp"

#include <stdexcept>

namespace qn::desktop_backend {

void throw_exception_from_error(const Fault& f, const boost::source_location&) { throw std::runtime_error(f.text); }

}  // namespace qn::desktop_backend
