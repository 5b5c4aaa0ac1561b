// Fuzzes the masking of secret values: the input holds a few values and a
// text; the masking must give what a search of each value on its own over
// the whole text gives (the search of the past, kept with the tests), unless
// that search gave up and masked what it could not decide.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/mask.hpp"
#include "support/mask_reference.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first byte says how many values follow, each ended by a zero byte;
  // the rest is the text.
  const std::size_t count = data[0] % 6 + 1;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  qn::SecretValues values;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t end = rest.find('\0');
    if (end == std::string_view::npos) return 0;
    values["s" + std::to_string(i)] = std::string(rest.substr(0, end));
    rest.remove_prefix(end + 1);
  }
  if (rest.size() > 4096) return 0;
  bool gave_up = false;
  const std::string want = qn::test::mask_reference::mask(values, rest, &gave_up);
  const std::string got = qn::mask_secrets(values, rest);
  if (!gave_up && got != want) std::abort();
  // Masking is a fixed point: a masked text masks to itself.
  if (!gave_up && qn::mask_secrets(values, got) != qn::test::mask_reference::mask(values, got)) std::abort();
  return 0;
}
