/*
 * Trims line ends from the back of a string, keeping inner ones.
 */
#include "platform/console.hpp"

namespace qn::platform {

std::string strip_line_end(std::string line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

}  // namespace qn::platform
