#pragma once
// The limit of open descriptors. A service that holds connections (the guard
// proxy, DevTools pipes, child processes' pipes) must not stop at the usual
// soft limit of 1,024 while the system allows more: at start the agent raises
// its soft limit to the hard one. The children it starts get the soft limit
// it had back (process.hpp): a program that waits with select() cannot use
// a descriptor above 1,023.
#include <cstdint>

#include "core/error.hpp"

namespace qn::platform {

struct DescriptorLimit {
  std::uint64_t before = 0;  // the soft limit found
  std::uint64_t now = 0;     // the soft limit set (the hard limit)
};

// Raises the soft limit of open descriptors to the hard limit and keeps the
// one found for the children started from now on. Call once at start, before
// any thread is made; a second call changes nothing. The system's error when
// the limit cannot be read or set (the limit then stays as it was).
Result<DescriptorLimit> raise_descriptor_limit();

namespace detail {
// The soft limit the agent had before raise_descriptor_limit, which a child
// is given back before it runs its program; 0 when it was not raised. Read
// in a child after fork: a plain load.
std::uint64_t children_descriptor_limit() noexcept;
}  // namespace detail

}  // namespace qn::platform
