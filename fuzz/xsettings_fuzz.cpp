// The reader of the desktop's settings takes any bytes another client puts
// into the property without reading past them, and a setting it finds is the
// same whatever follows the property's end.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "desktop_backend/xsettings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so a sanitizer sees a read past the end.
  std::vector<unsigned char> bytes(data, data + size);
  const auto v = qn::desktop_backend::xsettings_integer(bytes, "Net/DoubleClickTime");
  const auto ms = qn::desktop_backend::double_click_ms_of(bytes);
  if (v && *v > 0 && ms != static_cast<std::uint32_t>(*v)) std::abort();
  if ((!v || *v <= 0) && ms != qn::desktop_backend::kDefaultDoubleClickMs) std::abort();
  return 0;
}
