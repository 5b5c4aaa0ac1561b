/*
 * Looks up secrets by name in two separate containers; value() does not consult withheld, and an
 * unknown name gives nullopt.
 */
#include "run/plan.hpp"

#include <utility>

namespace qn::run {

bool JourneySecrets::is_withheld(std::string_view name) const { return withheld.find(std::string(name)) != withheld.end(); }

std::optional<std::string> JourneySecrets::value(std::string_view name) const {
  auto it = values.find(std::string(name));
  if (it == values.end()) return std::nullopt;
  return it->second;
}

}  // namespace qn::run
