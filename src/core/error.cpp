/*
 * Throws an Error's text as an ErrorException, ignoring the source location.
 */
#include "core/error.hpp"

namespace qn {

void throw_exception_from_error(const Error& e, const boost::source_location&) {
  throw ErrorException(e.message);
}

}  // namespace qn
