// The URL parser takes any bytes without crashing, and what it serializes
// parses again to the same text and host.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto url = qn::url::parse(input);
  if (!url) return 0;
  auto href = url->href();
  auto again = qn::url::parse(href);
  if (!again || again->href() != href || again->hostname() != url->hostname()) std::abort();
  auto base = qn::url::parse("https://example.com/a/b?q#f");
  if (base) (void)qn::url::parse(input, *base);
  return 0;
}
