/*
 * Proves at compile time that the operation table follows the order of Op and repeats no name,
 * which the lookups by index and by name rely on, and searches it by name.
 */
#include "api/operations.hpp"

#include <algorithm>

namespace qn::api {
namespace {

// operation() indexes the table by Op.
constexpr bool in_order() {
  for (std::size_t i = 0; i < kOperations.size(); ++i)
    if (static_cast<std::size_t>(kOperations[i].op) != i) return false;
  return true;
}
static_assert(in_order(), "kOperations lists the operations in the order of Op");

// find_operation() takes the first of a name.
constexpr bool names_unique() {
  for (std::size_t i = 0; i < kOperations.size(); ++i)
    for (std::size_t j = i + 1; j < kOperations.size(); ++j)
      if (kOperations[i].name == kOperations[j].name) return false;
  return true;
}
static_assert(names_unique(), "every operation has a name of its own");

}  // namespace

const Operation* find_operation(std::string_view name) noexcept {
  const auto it =
      std::find_if(kOperations.begin(), kOperations.end(), [name](const Operation& o) { return o.name == name; });
  // Points into the constant table, so it stays valid for the whole program and the caller does
  // not own it.
  return it == kOperations.end() ? nullptr : &*it;
}

}  // namespace qn::api
