// DevTools messages: the fast road for long strings gives exactly what the
// JSON reader gives, for any bytes (with a small threshold so that short
// inputs take the fast road too).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "browser/cdp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto expected = nlohmann::json::parse(input.begin(), input.end(), nullptr, false);
  for (std::size_t threshold : {std::size_t{1}, std::size_t{4}, std::size_t{64 * 1024}}) {
    const auto got = qn::browser::cdp::parse_message(input, threshold);
    if (got.is_discarded() != expected.is_discarded()) std::abort();
    if (!expected.is_discarded() && !(got == expected)) std::abort();
  }
  return 0;
}
