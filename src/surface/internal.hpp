#pragma once
// What is inside a LocatedElement, for the surface implementations (and
// their tests) alone.
#include <variant>

#include "surface/surface.hpp"

namespace qn::surface::detail {

struct ElementAccess {
  // The page element, or null for an element of an app.
  static const page::PageElement* page(const LocatedElement& element) noexcept {
    return std::get_if<page::PageElement>(&element.value_);
  }
  // The worker's element record, or null for an element of a page.
  static const desktop::Element* app(const LocatedElement& element) noexcept {
    return std::get_if<desktop::Element>(&element.value_);
  }
};

// Error "element of another target".
inline run::OpError another_target() { return run::OpError::error("element of another target"); }

}  // namespace qn::surface::detail
